#pragma once

#include "os/win32/windows_api.h"

namespace plx::os::win32 {

// Owns one kernel HANDLE and closes it. Both null and INVALID_HANDLE_VALUE
// (what CreateFile returns on failure) count as "no handle".
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle);
  UniqueHandle(UniqueHandle&& other) noexcept;
  UniqueHandle& operator=(UniqueHandle&& other) noexcept;
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle();

  HANDLE get() const { return handle_; }
  explicit operator bool() const;
  HANDLE release();
  void reset(HANDLE handle = nullptr);

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace plx::os::win32
