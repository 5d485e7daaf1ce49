// The lab as the fuzz targets use it: the shared lab becomes the library's
// device stack, and a target loads the small machine it needs, with the
// fuzzer's bytes where a phone or a driver would put them. The lab's own
// headers are included here alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lab/interface_classes.h"
#include "lab/lab_layout.h"
#include "lab/stack/lab_device_stack.h"

namespace plx::fuzz {

constexpr uint16_t kPhoneVendor = 0xF1A0;
constexpr uint16_t kPhoneProduct = 0x61FE;

// One high-speed controller whose root hub has `ports` ports.
lab::ControllerSpec Controller(int ports);
// A phone model "phone" with one mode of the given USB interfaces.
lab::PhoneModelSpec Phone(std::vector<lab::UsbInterfaceSpec> interfaces);
// A modem function on USB interface `number`.
lab::UsbInterfaceSpec Modem(uint8_t number);
lab::PlugSpec PluggedAt(const std::string& port);

// Makes `stack` the library's device stack (the shared lab unless given)
// and loads the machine into it.
void Load(const lab::LabSpec& spec, lab::LabDeviceStack& stack = lab::SharedLab());

// Starts the library, once, on the device stack made active by Load, with
// `settings` as its plx_core.ini and no host window; it stops at exit.
// Later loads of the machine then send their arrivals and removals to its
// "usb" window before they return.
void StartLibrary(const std::string& settings);
// The "usb" window of the library StartLibrary started.
os::WindowHandle UsbWindow();

// The valid paths of the present interfaces of the class, in the system's order.
std::vector<std::string> Paths(const os::Guid& interfaceClass);
std::vector<std::string> HubPaths();

}  // namespace plx::fuzz
