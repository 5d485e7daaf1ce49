#include "fuzz_lab.h"

#include <cstdlib>

#include "core/supervisor.h"
#include "core/thread_mgr.h"
#include "discovery/usb_utility.h"
#include "library_directory.h"
#include "plx/plx_core.h"

namespace plx::fuzz {

lab::ControllerSpec Controller(int ports) {
  lab::ControllerSpec controller;
  controller.portCount = ports;
  return controller;
}

lab::UsbInterfaceSpec Modem(uint8_t number) {
  lab::UsbInterfaceSpec modem;
  modem.number = number;
  modem.interfaceClass = 0x02;
  modem.endpoints = {{0x81, 2, 512, 0}, {0x01, 2, 512, 0}};
  modem.function.driver = lab::DriverKind::kSerial;
  modem.function.service = "usbser";
  modem.function.interfaceClasses = {lab::kModemInterfaceClass};
  return modem;
}

lab::PhoneModelSpec Phone(std::vector<lab::UsbInterfaceSpec> interfaces) {
  lab::PhoneModelSpec model;
  model.name = "phone";
  model.vendorId = kPhoneVendor;
  model.manufacturer = "Halvex";
  model.product = "Fuzz Phone";
  model.serial = "FUZZ1";
  lab::PhoneModeSpec mode;
  mode.productId = kPhoneProduct;
  mode.interfaces = std::move(interfaces);
  model.modes = {mode};
  return model;
}

lab::PlugSpec PluggedAt(const std::string& port) {
  lab::PlugSpec plug;
  plug.port = port;
  plug.model = "phone";
  return plug;
}

void Load(const lab::LabSpec& spec, lab::LabDeviceStack& stack) {
  os::SetDevices(&stack);
  stack.Load(spec);
}

namespace {

void Stop() {
  uint32_t result[4] = {};
  HVXPLX_OnCall(OP_STOP, nullptr, result);
}

}  // namespace

void StartLibrary(const std::string& settings) {
  static const bool started = [&settings] {
    LibraryDirectory::WriteFile("plx_core.ini", settings.data(), settings.size());
    StartParams params = {};
    uint32_t result[4] = {};
    if (HVXPLX_OnCall(OP_START, &params, result) != PLX_RESULT_OK) std::abort();
    std::atexit(Stop);
    return true;
  }();
  (void)started;
}

os::WindowHandle UsbWindow() {
  return Supervisor::Instance().GetThreadMgr().Find("usb")->GetWindow();
}

std::vector<std::string> Paths(const os::Guid& interfaceClass) {
  return UsbUtility::EnumerateInterfaces(interfaceClass);
}

std::vector<std::string> HubPaths() { return Paths(os::kUsbHubInterfaceClass); }

}  // namespace plx::fuzz
