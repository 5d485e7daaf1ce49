// A connection over a named pipe. Every transfer is overlapped and waited
// for together with the stop event; a transfer that the stop cuts short is
// cancelled by the thread that issued it and waited for, since its buffer
// and OVERLAPPED are on that thread's stack.
#include <windows.h>

#include "endpoint_connection.h"
#include "endpoint_handle_win32.h"

namespace plxctl {
namespace {

constexpr DWORD kReceiveChunk = 64 * 1024;

enum class Transfer { kDone, kStopped, kTimedOut, kFailed };

// Waits for the overlapped transfer that `started` began; `moved` gets its
// bytes. A transfer still going when the wait ends is cancelled.
Transfer Finish(HANDLE pipe, OVERLAPPED& overlapped, BOOL started, HANDLE stop, DWORD waitMs,
                DWORD& moved) {
  moved = 0;
  if (!started && GetLastError() != ERROR_IO_PENDING) return Transfer::kFailed;
  const HANDLE events[] = {overlapped.hEvent, stop};
  const DWORD woke = WaitForMultipleObjects(2, events, FALSE, waitMs);
  Transfer outcome = Transfer::kDone;
  if (woke != WAIT_OBJECT_0) {
    outcome = woke == WAIT_OBJECT_0 + 1 ? Transfer::kStopped : Transfer::kTimedOut;
    CancelIo(pipe);
  }
  // After a cancel the transfer may still have completed: its bytes count.
  if (GetOverlappedResult(pipe, &overlapped, &moved, TRUE)) return Transfer::kDone;
  if (GetLastError() == ERROR_OPERATION_ABORTED) return outcome;
  return outcome == Transfer::kDone ? Transfer::kFailed : outcome;
}

bool Ended(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
}

}  // namespace

std::unique_ptr<EndpointConnection::Handle> MakeEndpointHandle(HANDLE pipe) {
  auto handle = std::make_unique<EndpointConnection::Handle>();
  handle->pipe = pipe;
  handle->stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  handle->readDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  handle->writeDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (handle->stop != nullptr && handle->readDone != nullptr && handle->writeDone != nullptr) {
    return handle;
  }
  for (HANDLE event : {handle->stop, handle->readDone, handle->writeDone}) {
    if (event != nullptr) CloseHandle(event);
  }
  CloseHandle(pipe);
  return nullptr;
}

EndpointConnection::EndpointConnection(std::unique_ptr<Handle> handle)
    : handle_(std::move(handle)) {}

// Closing (not disconnecting) the server's end lets the client still read
// the records written before: DisconnectNamedPipe would throw them away.
EndpointConnection::~EndpointConnection() {
  CloseHandle(handle_->pipe);
  CloseHandle(handle_->stop);
  CloseHandle(handle_->readDone);
  CloseHandle(handle_->writeDone);
}

// A pipe has no half-closed state: the end of input is the client gone.
bool EndpointConnection::PeerClosed() { return true; }

EndpointConnection::Peek EndpointConnection::Receive(std::chrono::milliseconds wait) {
  if (stopped_) return Peek::kStopped;
  DWORD available = 0;
  if (!PeekNamedPipe(handle_->pipe, nullptr, 0, nullptr, &available, nullptr)) {
    return Ended(GetLastError()) ? Peek::kEnd : Peek::kFailed;
  }
  if (available == 0 && wait.count() == 0) return Peek::kNothing;
  const DWORD size = available > 0 && available < kReceiveChunk ? available : kReceiveChunk;
  const size_t had = buffer_.size();
  buffer_.resize(had + size);
  OVERLAPPED overlapped{};
  overlapped.hEvent = handle_->readDone;
  ResetEvent(overlapped.hEvent);
  const BOOL started = ReadFile(handle_->pipe, buffer_.data() + had, size, nullptr, &overlapped);
  if (!started && Ended(GetLastError())) {
    buffer_.resize(had);
    return Peek::kEnd;
  }
  DWORD got = 0;
  const Transfer outcome = Finish(handle_->pipe, overlapped, started, handle_->stop,
                                  static_cast<DWORD>(wait.count()), got);
  buffer_.resize(had + got);
  switch (outcome) {
    case Transfer::kDone:
      return got > 0 ? Peek::kBytes : Peek::kNothing;
    case Transfer::kStopped:
      return Peek::kStopped;
    case Transfer::kTimedOut:
      return Peek::kNothing;
    case Transfer::kFailed:
      break;
  }
  return Ended(GetLastError()) ? Peek::kEnd : Peek::kFailed;
}

bool EndpointConnection::WriteAll(std::string_view bytes) {
  std::lock_guard<std::mutex> hold(writeLock_);
  while (!bytes.empty()) {
    if (stopped_) return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = handle_->writeDone;
    ResetEvent(overlapped.hEvent);
    const BOOL started = WriteFile(handle_->pipe, bytes.data(), static_cast<DWORD>(bytes.size()),
                                   nullptr, &overlapped);
    DWORD sent = 0;
    if (Finish(handle_->pipe, overlapped, started, handle_->stop, INFINITE, sent) !=
            Transfer::kDone ||
        sent == 0) {
      return false;
    }
    bytes.remove_prefix(sent);
  }
  return true;
}

void EndpointConnection::Shutdown() {
  stopped_ = true;
  SetEvent(handle_->stop);
}

}  // namespace plxctl
