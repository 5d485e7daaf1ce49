#pragma once

#include "os/port.h"

namespace plx::os::win32 {

// The process-wide fault switches of SetFaults, read by the hooks that
// honour them.
class FaultSwitches {
 public:
  static void Set(const Faults& faults);
  static Faults Current();
  // Whether the next thread start may go ahead; counts it against
  // threadStartsBeforeFailure.
  static bool TakeThreadStart();
};

}  // namespace plx::os::win32
