#include "os/win32/unique_handle.h"

namespace plx::os::win32 {
namespace {

bool IsValid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

}  // namespace

UniqueHandle::UniqueHandle(HANDLE handle) : handle_(handle) {}

UniqueHandle::UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept {
  reset(other.release());
  return *this;
}

UniqueHandle::~UniqueHandle() { reset(); }

UniqueHandle::operator bool() const { return IsValid(handle_); }

HANDLE UniqueHandle::release() {
  HANDLE handle = handle_;
  handle_ = nullptr;
  return handle;
}

void UniqueHandle::reset(HANDLE handle) {
  if (IsValid(handle_)) ::CloseHandle(handle_);
  handle_ = handle;
}

}  // namespace plx::os::win32
