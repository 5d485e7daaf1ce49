#include "os/win32/append_lock.h"

namespace plx::os::win32 {
namespace {

// The locked byte: 0x7FFFFFFFFFFFFFFE, the highest offset Windows accepts.
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockLength = 1;
constexpr DWORD kReserved = 0;

OVERLAPPED LockPosition() {
  OVERLAPPED position{};
  position.Offset = kLockOffsetLow;
  position.OffsetHigh = kLockOffsetHigh;
  return position;
}

}  // namespace

AppendLock::AppendLock(HANDLE file) : file_(file) {
  OVERLAPPED position = LockPosition();
  held_ =
      ::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, kReserved, kLockLength, 0, &position) != FALSE;
}

AppendLock::~AppendLock() {
  if (!held_) return;
  OVERLAPPED position = LockPosition();
  ::UnlockFileEx(file_, kReserved, kLockLength, 0, &position);
}

}  // namespace plx::os::win32
