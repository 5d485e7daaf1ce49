// Clock, last error, local time, module directory, the log file, sockets and
// the fault switches.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "os/port.h"
#include "os/posix/posix_faults.h"

namespace plx::os {

struct FileObject {
  int fd = -1;
};

namespace {

std::atomic<TickSource> tickSource{nullptr};  // null: the system clock

constexpr uint32_t kErrorPathNotFound = 3;  // ERROR_PATH_NOT_FOUND
constexpr uint32_t kErrorAccessDenied = 5;  // ERROR_ACCESS_DENIED

thread_local uint32_t tLastError = 0;

std::mutex gFaultsMutex;
Faults gFaults;  // guarded by gFaultsMutex

// The path of the object file that holds this code: the shared library, or
// the executable when the library is linked in statically.
std::string ModulePath() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&ModuleDirectory), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return {};
  }
  char resolved[PATH_MAX];
  if (map->l_name == nullptr || map->l_name[0] == '\0') {  // the executable itself
    const ssize_t length = readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
    if (length <= 0) return {};
    return std::string(resolved, static_cast<std::size_t>(length));
  }
  if (realpath(map->l_name, resolved) == nullptr) return map->l_name;
  return resolved;
}

// The error CreateFileA gives for what open(2) reported.
uint32_t OpenError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kErrorAccessDenied;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    default:
      return kErrorInvalidHandle;
  }
}

}  // namespace

uint32_t SystemTickCount() {
  const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count());
}

uint32_t TickCount() {
  const TickSource source = tickSource.load(std::memory_order_acquire);
  return source != nullptr ? source() : SystemTickCount();
}

void SetTickSource(TickSource source) { tickSource.store(source, std::memory_order_release); }

uint32_t LastError() { return tLastError; }

void SetLastError(uint32_t code) { tLastError = code; }

// localtime_r takes the C library's one time-zone lock: every log line of
// every phone's thread would queue on it. A thread keeps the second it
// last converted.
TimeOfDay LocalTimeOfDay() {
  thread_local std::time_t convertedSecond = -1;
  thread_local TimeOfDay converted;
  const std::time_t now = std::time(nullptr);
  if (now == convertedSecond) return converted;
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return {};
  convertedSecond = now;
  converted = TimeOfDay{local.tm_hour, local.tm_min, local.tm_sec};
  return converted;
}

std::string ModuleDirectory() {
  const std::string path = ModulePath();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

FileHandle OpenSharedAppendFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastError(OpenError(errno));
    return nullptr;
  }
  return new FileObject{fd};
}

bool AppendAndFlush(FileHandle file, const char* data, std::size_t size) {
  if (file == nullptr || (data == nullptr && size > 0)) return false;
  const Faults faults = CurrentFaults();
  if (faults.fileWriteFails) {
    SetLastError(kErrorDiskFull);
    return false;
  }
  // O_APPEND puts every write at the end, also with other writers.
  while (size > 0) {
    const ssize_t written = ::write(file->fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  if (faults.fileFlushFails) {
    SetLastError(kErrorIoDevice);
    return false;
  }
  return ::fdatasync(file->fd) == 0;
}

void CloseFile(FileHandle file) {
  if (file == nullptr) return;
  ::close(file->fd);
  delete file;
}

// BSD sockets need no start-up; only the fault switch can refuse it. Every
// version asked for is granted, as ws2_32 grants 1.1 to 2.2.
bool StartSockets(uint16_t version, uint16_t* granted) {
  if (posix::SocketStartupRefused()) return false;
  if (granted != nullptr) *granted = version;
  return true;
}

void CleanupSockets() {}

void SetFaults(const Faults& faults) {
  std::lock_guard lock(gFaultsMutex);
  gFaults = faults;
}

Faults CurrentFaults() {
  std::lock_guard lock(gFaultsMutex);
  return gFaults;
}

namespace posix {

bool TakeThreadStartPermit() {
  std::lock_guard lock(gFaultsMutex);
  if (gFaults.threadStartsBeforeFailure == 0) return false;
  if (gFaults.threadStartsBeforeFailure > 0) --gFaults.threadStartsBeforeFailure;
  return true;
}

bool WindowCreationRefused() { return CurrentFaults().windowCreationFails; }

bool SocketStartupRefused() { return CurrentFaults().socketStartupFails; }

}  // namespace posix

// No other runtime's exceptions to catch here: a C++ exception passes on to
// the caller.
bool CallGuarded(GuardedCall call, void* context, uint32_t* exceptionCode) {
  if (exceptionCode != nullptr) *exceptionCode = 0;
  call(context);
  return true;
}

}  // namespace plx::os
