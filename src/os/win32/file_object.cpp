// The library's own shared append files (the log), over kernel32.
#include <limits>
#include <memory>

#include "os/port.h"
#include "os/win32/append_lock.h"
#include "os/win32/fault_switches.h"
#include "os/win32/unique_handle.h"
#include "os/win32/windows_api.h"

namespace plx::os {

// What a FileHandle points at: the owned file HANDLE.
struct FileObject {
  win32::UniqueHandle handle;
};

namespace {

constexpr DWORD kShareWithEveryone = FILE_SHARE_READ | FILE_SHARE_WRITE;

// SetFilePointer(end) with the high word, so that files past 4 GB still
// append.
bool SeekToEnd(HANDLE file) {
  LONG high = 0;
  ::SetLastError(ERROR_SUCCESS);
  const DWORD low = ::SetFilePointer(file, 0, &high, FILE_END);
  return low != INVALID_SET_FILE_POINTER || ::GetLastError() == ERROR_SUCCESS;
}

bool WriteAll(HANDLE file, const char* data, DWORD size) {
  DWORD written = 0;
  return ::WriteFile(file, data, size, &written, nullptr) != FALSE && written == size;
}

}  // namespace

FileHandle OpenSharedAppendFile(const std::string& path) {
  auto object = std::make_unique<FileObject>();
  object->handle.reset(::CreateFileA(path.c_str(), GENERIC_WRITE, kShareWithEveryone, nullptr,
                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!object->handle) return nullptr;
  return object.release();
}

bool AppendAndFlush(FileHandle file, const char* data, std::size_t size) {
  if (file == nullptr) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (size > std::numeric_limits<DWORD>::max()) return false;
  const Faults faults = win32::FaultSwitches::Current();
  if (faults.fileWriteFails) {
    ::SetLastError(ERROR_DISK_FULL);
    return false;
  }
  HANDLE handle = file->handle.get();
  // Another process may share the file: without the lock, two writers could
  // both seek to the same end and overwrite each other's lines.
  win32::AppendLock lock(handle);
  if (!lock.held() || !SeekToEnd(handle)) return false;
  if (!WriteAll(handle, data, static_cast<DWORD>(size))) return false;
  if (faults.fileFlushFails) {
    ::SetLastError(ERROR_IO_DEVICE);
    return false;
  }
  return ::FlushFileBuffers(handle) != FALSE;
}

void CloseFile(FileHandle file) { delete file; }

}  // namespace plx::os
