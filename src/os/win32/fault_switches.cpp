#include "os/win32/fault_switches.h"

#include <mutex>

namespace plx::os {
namespace win32 {
namespace {

constexpr int kNoThreadStartFailure = -1;

std::mutex& FaultLock() {
  static std::mutex lock;
  return lock;
}

Faults& FaultState() {
  static Faults faults;
  return faults;
}

}  // namespace

void FaultSwitches::Set(const Faults& faults) {
  std::lock_guard<std::mutex> guard(FaultLock());
  FaultState() = faults;
}

Faults FaultSwitches::Current() {
  std::lock_guard<std::mutex> guard(FaultLock());
  return FaultState();
}

bool FaultSwitches::TakeThreadStart() {
  std::lock_guard<std::mutex> guard(FaultLock());
  int& remaining = FaultState().threadStartsBeforeFailure;
  if (remaining <= kNoThreadStartFailure) return true;
  if (remaining == 0) return false;
  --remaining;
  return true;
}

}  // namespace win32

void SetFaults(const Faults& faults) { win32::FaultSwitches::Set(faults); }

Faults CurrentFaults() { return win32::FaultSwitches::Current(); }

}  // namespace plx::os
