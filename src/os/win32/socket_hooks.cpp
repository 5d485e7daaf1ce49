// The socket library, over ws2_32.
#include "os/port.h"
#include "os/win32/fault_switches.h"
#include "os/win32/windows_api.h"

namespace plx::os {

bool StartSockets(uint16_t version) {
  if (win32::FaultSwitches::Current().socketStartupFails) return false;
  WSADATA data{};
  return ::WSAStartup(version, &data) == 0;
}

void CleanupSockets() { ::WSACleanup(); }

}  // namespace plx::os
