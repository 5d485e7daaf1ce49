// The lab's record of a request in the caller's Overlapped: its status
// (kStatusPending while it runs, else its Win32 error, 0 for success) and
// the bytes it moved, in the words the port leaves to the stack. The words
// are written under the lock of the request's driver and may be read without
// it (a request that outlived its handle), so they are accessed atomically:
// the status last on writing, first on reading.
#pragma once

#include <atomic>
#include <cstdint>

#include "os/device_stack.h"

namespace plx::lab {

inline constexpr uintptr_t kStatusPending = 0x103;  // as STATUS_PENDING

inline uintptr_t StatusOf(os::Overlapped* overlapped) {
  return std::atomic_ref<uintptr_t>(overlapped->system[0]).load(std::memory_order_acquire);
}
inline uintptr_t BytesOf(os::Overlapped* overlapped) {
  return std::atomic_ref<uintptr_t>(overlapped->system[1]).load(std::memory_order_relaxed);
}

inline void WriteRecord(os::Overlapped* overlapped, uintptr_t status, uintptr_t bytes) {
  std::atomic_ref<uintptr_t>(overlapped->system[1]).store(bytes, std::memory_order_relaxed);
  std::atomic_ref<uintptr_t>(overlapped->system[0]).store(status, std::memory_order_release);
}

// The request has ended: its record is written, then its event set.
inline void CompleteRecord(os::Overlapped* overlapped, uint32_t error, uint32_t bytes) {
  WriteRecord(overlapped, error, error == 0 ? bytes : 0);
  if (overlapped->event != nullptr) os::SetEvent(overlapped->event);
}

// A request on an Overlapped reads as running from its start, its event reset.
inline void StartRecord(os::Overlapped* overlapped) {
  WriteRecord(overlapped, kStatusPending, 0);
  if (overlapped->event != nullptr) os::ResetEvent(overlapped->event);
}

}  // namespace plx::lab
