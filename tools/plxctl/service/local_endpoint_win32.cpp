// The service's address on Windows: the named pipe \\.\pipe\plxctl-<hex>,
// the hex a hash of the directory's path folded as the file system folds
// it (case, separators), so that every spelling of one directory finds the
// same service. The service's first instance is made with
// FILE_FLAG_FIRST_PIPE_INSTANCE, which a second service cannot get while
// the first keeps any instance; it keeps one waiting at all times. Only
// the current user may open the pipe (its DACL names the user alone), and
// no client from another machine. A client talks only to a pipe that its
// own user (or its token's default owner) made: a pipe of the same name made
// first by someone else would get its commands.
#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "endpoint_handle_win32.h"
#include "local_endpoint.h"

#ifndef PIPE_REJECT_REMOTE_CLIENTS
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#endif

namespace plxctl {
namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr int kBusyTries = 5;
constexpr DWORD kBusyWaitMs = 2000;  // all instances taken: one is made at once
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

std::string SystemError(const std::string& what, DWORD code = GetLastError()) {
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof(text), nullptr);
  std::string message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return what + ": " + (message.empty() ? "error " + std::to_string(code) : message);
}

// The path as NTFS compares it: upper case, '\' for '/', no trailing '\'.
std::wstring Folded(const std::string& directory) {
  const int size = MultiByteToWideChar(CP_ACP, 0, directory.c_str(),
                                       static_cast<int>(directory.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_ACP, 0, directory.c_str(), static_cast<int>(directory.size()),
                        wide.data(), size);
    CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  }
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  while (wide.size() > 1 && wide.back() == L'\\' && wide[wide.size() - 2] != L':') {
    wide.pop_back();
  }
  return wide;
}

uint64_t Hash(const std::wstring& text) {
  uint64_t hash = kFnvOffset;
  for (wchar_t c : text) {
    for (int shift = 0; shift < 16; shift += 8) {
      hash ^= (static_cast<uint16_t>(c) >> shift) & 0xFFu;
      hash *= kFnvPrime;
    }
  }
  return hash;
}

// What this process's token says of `kind` (TOKEN_USER, TOKEN_OWNER).
std::vector<unsigned char> TokenInformation(TOKEN_INFORMATION_CLASS kind) {
  std::vector<unsigned char> information;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return information;
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  information.resize(size);
  if (size == 0 || !GetTokenInformation(token, kind, information.data(), size, &size)) {
    information.clear();
  }
  CloseHandle(token);
  return information;
}

// Whether the pipe's owner is this process's user or the owner its token
// gives the objects it makes (an elevated token's is the administrators').
bool MadeByThisUser(HANDLE pipe, std::string& error) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                     nullptr, nullptr, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) {
    error = SystemError("cannot read who made the service's pipe", code);
    return false;
  }
  const std::vector<unsigned char> user = TokenInformation(TokenUser);
  const std::vector<unsigned char> objects = TokenInformation(TokenOwner);
  const bool ours =
      owner != nullptr &&
      ((!user.empty() &&
        EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)) ||
       (!objects.empty() &&
        EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(objects.data())->Owner)));
  LocalFree(descriptor);
  if (!ours) error = "the service's pipe was made by another user: not used";
  return ours;
}

// A DACL that allows the current user everything and no one else anything.
class UserOnlySecurity {
 public:
  bool Make(std::string& error) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      error = SystemError("cannot read this process's user");
      return false;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool read = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!read) {
      error = SystemError("cannot read this process's user");
      return false;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
      error = SystemError("cannot make the pipe the user's own");
      return false;
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return true;
  }
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_;  // TOKEN_USER: the SID lives in it
  std::vector<unsigned char> acl_;   // DWORD-aligned by the allocator
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

struct LocalEndpoint::State {
  std::string name;  // the pipe's
  std::string directory;
  UserOnlySecurity security;
  DWORD remote = PIPE_REJECT_REMOTE_CLIENTS;  // 0 where the system lacks the flag
  HANDLE waiting = INVALID_HANDLE_VALUE;      // the instance for the next client
  HANDLE wake = nullptr;                      // manual reset, set by Wake()
  HANDLE connected = nullptr;                 // the overlapped connect's event

  // An instance of the pipe; the service's first with `first`.
  HANDLE MakeInstance(bool first) {
    for (;;) {
      const DWORD open =
          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
      const HANDLE pipe = CreateNamedPipeA(
          name.c_str(), open, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | remote,
          PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, security.Attributes());
      // Systems before Vista do not know the flag and refuse it.
      if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER &&
          remote != 0) {
        remote = 0;
        continue;
      }
      return pipe;
    }
  }
};

LocalEndpoint::LocalEndpoint() = default;

LocalEndpoint::~LocalEndpoint() { Close(); }

bool LocalEndpoint::Address(const std::string& directory, std::string& address,
                            std::string& error) {
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx",
                static_cast<unsigned long long>(Hash(Folded(directory))));
  address = std::string("\\\\.\\pipe\\plxctl-") + hex;
  return true;
}

bool LocalEndpoint::Listen(const std::string& directory, std::string& error) {
  Close();
  auto state = std::make_unique<State>();
  state->directory = directory;
  if (!Address(directory, state->name, error) || !state->security.Make(error)) return false;
  // A pipe of that name answers: its service runs. Wine does not enforce
  // FILE_FLAG_FIRST_PIPE_INSTANCE, so this look is what refuses there; on
  // Windows the flag also closes the gap of two services starting at once.
  if (WaitNamedPipeA(state->name.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT) {
    error = AlreadyRuns(directory);
    return false;
  }
  state->waiting = state->MakeInstance(true);
  if (state->waiting == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    error = code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY
                ? AlreadyRuns(directory)
                : SystemError("cannot make the pipe " + state->name, code);
    return false;
  }
  state->wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  state->connected = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  state_ = std::move(state);
  if (state_->wake == nullptr || state_->connected == nullptr) {
    error = SystemError("cannot make an event");
    Close();
    return false;
  }
  return true;
}

std::unique_ptr<EndpointConnection> LocalEndpoint::Accept(std::string& error) {
  error.clear();
  if (!state_ || WaitForSingleObject(state_->wake, 0) == WAIT_OBJECT_0) return nullptr;
  if (state_->waiting == INVALID_HANDLE_VALUE) {
    state_->waiting = state_->MakeInstance(false);
    if (state_->waiting == INVALID_HANDLE_VALUE) {
      error = SystemError("cannot make an instance of the pipe");
      return nullptr;
    }
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = state_->connected;
  ResetEvent(overlapped.hEvent);
  if (!ConnectNamedPipe(state_->waiting, &overlapped)) {
    const DWORD code = GetLastError();
    if (code == ERROR_IO_PENDING) {
      const HANDLE events[] = {overlapped.hEvent, state_->wake};
      const DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (woke != WAIT_OBJECT_0) CancelIo(state_->waiting);
      DWORD unused = 0;
      if (!GetOverlappedResult(state_->waiting, &overlapped, &unused, TRUE)) {
        const DWORD failed = GetLastError();
        if (woke != WAIT_OBJECT_0) return nullptr;
        error = SystemError("cannot accept a client", failed);
        // The instance may be spoilt: the next Accept makes a fresh one.
        CloseHandle(state_->waiting);
        state_->waiting = INVALID_HANDLE_VALUE;
        return nullptr;
      }
    } else if (code != ERROR_PIPE_CONNECTED) {
      error = SystemError("cannot accept a client", code);
      CloseHandle(state_->waiting);
      state_->waiting = INVALID_HANDLE_VALUE;
      return nullptr;
    }
  }
  // The next instance before the client's goes its way, so that the pipe
  // never has none and no other service can take its name meanwhile.
  const HANDLE client = state_->waiting;
  state_->waiting = state_->MakeInstance(false);
  auto handle = MakeEndpointHandle(client);
  if (!handle) {
    error = SystemError("cannot make an event");
    return nullptr;
  }
  return std::make_unique<EndpointConnection>(std::move(handle));
}

void LocalEndpoint::Wake() {
  if (state_) SetEvent(state_->wake);
}

void LocalEndpoint::Close() {
  if (!state_) return;
  if (state_->waiting != INVALID_HANDLE_VALUE) CloseHandle(state_->waiting);
  if (state_->wake != nullptr) CloseHandle(state_->wake);
  if (state_->connected != nullptr) CloseHandle(state_->connected);
  state_.reset();
}

std::unique_ptr<EndpointConnection> LocalEndpoint::Connect(const std::string& directory,
                                                           std::string& error) {
  error.clear();
  std::string name;
  Address(directory, name, error);
  for (int tries = 0; tries < kBusyTries; ++tries) {
    // Identification only: the service learns who the client is, and
    // cannot act as the client.
    const HANDLE pipe = CreateFileA(
        name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      if (!MadeByThisUser(pipe, error)) {
        CloseHandle(pipe);
        return nullptr;
      }
      auto handle = MakeEndpointHandle(pipe);
      if (!handle) error = SystemError("cannot make an event");
      return handle ? std::make_unique<EndpointConnection>(std::move(handle)) : nullptr;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return nullptr;
    if (code != ERROR_PIPE_BUSY) {
      error = SystemError("cannot reach the service at " + name, code);
      return nullptr;
    }
    WaitNamedPipeA(name.c_str(), kBusyWaitMs);
  }
  error = "the service at " + name + " stays busy";
  return nullptr;
}

}  // namespace plxctl
