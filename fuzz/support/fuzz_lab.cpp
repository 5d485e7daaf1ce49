#include "fuzz_lab.h"

#include "discovery/usb_utility.h"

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

std::vector<std::string> Paths(const os::Guid& interfaceClass) {
  return UsbUtility::EnumerateInterfaces(interfaceClass);
}

std::vector<std::string> HubPaths() { return Paths(os::kUsbHubInterfaceClass); }

}  // namespace plx::fuzz
