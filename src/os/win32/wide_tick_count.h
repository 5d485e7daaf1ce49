// GetTickCount64 (Vista on) for every system: the threading runtime linked
// into the DLL calls it for its timed waits, and the DLL must load on XP and
// Server 2003, where kernel32 lacks it.
#pragma once

#include <atomic>
#include <cstdint>

#include "os/win32/windows_api.h"

namespace plx::os::win32 {

class WideTickCount {
 public:
  // The system's GetTickCount64 where it exists, else GetTickCount widened
  // by the wraps seen (one call in 49.7 days is enough to see each).
  static ULONGLONG WINAPI Now();

  // `tick` widened against `state` (the wraps seen in the high half, the
  // latest tick in the low half), which it moves on. A tick read before the
  // latest one, on a thread that lost the race, is widened without moving it.
  static uint64_t Widen(std::atomic<uint64_t>& state, uint32_t tick);
};

}  // namespace plx::os::win32
