// Lab machines for the discovery tests: the shared lab becomes the device
// stack, each test loads the machine it needs, and helpers name the paths
// that the machine gives its hubs and phones.
#pragma once

#include <string>
#include <vector>

#include "discovery/usb_utility.h"
#include "lab/interface_classes.h"
#include "lab/stack/device_tree.h"
#include "lab/stack/lab_device_stack.h"
#include "library_fixture.h"

namespace plx::test {

constexpr uint16_t kPhoneVendor = 0xF1B0;
constexpr uint16_t kPhoneProduct = 0x5678;

// One modem function; a phone with a usable serial gets the instance ID
// USB\VID_F1B0&PID_5678\<serial>, so its path is known in advance.
inline lab::PhoneModelSpec SinglePhone(const std::string& name = "single") {
  lab::PhoneModelSpec model;
  model.name = name;
  model.vendorId = kPhoneVendor;
  model.manufacturer = "Halvex";
  model.product = "Test Phone";
  model.serial = "SN1";
  lab::PhoneModeSpec mode;
  mode.productId = kPhoneProduct;
  lab::UsbInterfaceSpec modem;
  modem.number = 0;
  modem.interfaceClass = 0x02;
  modem.endpoints = {{0x81, 2, 512, 0}, {0x01, 2, 512, 0}};
  modem.function.driver = lab::DriverKind::kSerial;
  modem.function.service = "usbser";
  modem.function.interfaceClasses = {lab::kModemInterfaceClass};
  mode.interfaces = {modem};
  model.modes = {mode};
  return model;
}

// A composite phone: modem on interface 0, a vendor function on interface 1.
inline lab::PhoneModelSpec CompositePhone(const std::string& name = "composite") {
  lab::PhoneModelSpec model = SinglePhone(name);
  lab::UsbInterfaceSpec vendor;
  vendor.number = 1;
  vendor.interfaceClass = 0xFF;
  vendor.endpoints = {{0x82, 2, 512, 0}};
  vendor.function.interfaceClasses = {lab::kComPortInterfaceClass};
  model.modes[0].interfaces.push_back(vendor);
  return model;
}

inline lab::ControllerSpec Controller(int portCount, uint16_t deviceId = 0x293C, int slot = 29,
                                      const std::string& service = "usbehci") {
  lab::ControllerSpec controller;
  controller.portCount = portCount;
  controller.deviceId = deviceId;
  controller.slot = slot;
  controller.service = service;
  return controller;
}

inline lab::HubSpec Hub(int port, int portCount = 4) {
  lab::HubSpec hub;
  hub.port = port;
  hub.portCount = portCount;
  return hub;
}

inline lab::PlugSpec Plugged(const std::string& port, const std::string& model,
                             const std::string& serial = "") {
  lab::PlugSpec plug;
  plug.port = port;
  plug.model = model;
  plug.serial = serial;
  return plug;
}

// The modem path of a single-interface phone with a usable serial number.
inline std::string SinglePhonePath(const std::string& serial) {
  return lab::DeviceTree::InterfacePath("USB\\VID_F1B0&PID_5678\\" + serial,
                                        lab::kModemInterfaceClass);
}

// Lines since the log's mark whose text begins with `prefix`.
inline size_t CountStarting(const LogTail& log, const std::string& prefix) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) count += LineText(line).starts_with(prefix);
  return count;
}

class LabTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    os::SetDevices(&lab::SharedLab());
  }
  void TearDown() override {
    LibraryTest::TearDown();
    lab::SharedLab().Load(lab::DefaultLabSpec());
  }

  lab::LabDeviceStack& Lab() { return lab::SharedLab(); }
  void Load(const lab::LabSpec& spec) { Lab().Load(spec); }

  // Hub paths in the system's order: each root hub, then the hubs below it.
  static std::vector<std::string> HubPaths() {
    return UsbUtility::EnumerateInterfaces(os::kUsbHubInterfaceClass);
  }
  static std::vector<std::string> ModemPaths() {
    return UsbUtility::EnumerateInterfaces(lab::kModemInterfaceClass);
  }
};

}  // namespace plx::test
