// The lab's record of a request in the caller's Overlapped: its status
// (kStatusPending while it runs, else its Win32 error, 0 for success) and
// the bytes it moved, in the words the port leaves to the stack.
#pragma once

#include <cstdint>

#include "os/device_stack.h"

namespace plx::lab {

inline constexpr uintptr_t kStatusPending = 0x103;  // as STATUS_PENDING

inline uintptr_t& StatusOf(os::Overlapped* overlapped) { return overlapped->system[0]; }
inline uintptr_t& BytesOf(os::Overlapped* overlapped) { return overlapped->system[1]; }

// The request has ended: its record is written, then its event set.
inline void CompleteRecord(os::Overlapped* overlapped, uint32_t error, uint32_t bytes) {
  StatusOf(overlapped) = error;
  BytesOf(overlapped) = error == 0 ? bytes : 0;
  if (overlapped->event != nullptr) os::SetEvent(overlapped->event);
}

// A request on an Overlapped reads as running from its start, its event reset.
inline void StartRecord(os::Overlapped* overlapped) {
  StatusOf(overlapped) = kStatusPending;
  BytesOf(overlapped) = 0;
  if (overlapped->event != nullptr) os::ResetEvent(overlapped->event);
}

}  // namespace plx::lab
