// The product runs on the system's own device stack.
#include "os/device_stack_setup.h"

#include "os/device_stack.h"
#include "os/win32/product/win32_device_stack.h"

namespace plx::os {
namespace {

// Never destroyed: destructors that run at unload may still close devices.
win32::Win32DeviceStack& SystemStack() {
  static auto* stack = new win32::Win32DeviceStack();
  return *stack;
}

}  // namespace

bool PrepareDeviceStack(const std::string&, DeviceStackReport*) {
  if (ActiveDevices() == nullptr) SetDevices(&SystemStack());
  return true;
}

}  // namespace plx::os
