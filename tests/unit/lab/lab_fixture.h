// A small machine for the lab's tests: one high-speed controller with a
// 4-port root hub and an external hub on port 2, and one phone model with a
// composite mode (modem, diagnostic port, switch driver, disk) and a
// one-interface mode.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lab/interface_classes.h"
#include "lab/lab_file_parser.h"
#include "lab/stack/lab_device_stack.h"

namespace plx::lab::testing {

// Parses a JSON description of controllers and phone models, loads it into a device stack before
// each test, and finds and opens the stack's devices the way a Windows program would. SetUp leaves
// the hubs in place but plugs no phone, so a test calls Plug on `lab` with a model name and a mode
// number first. Paths then lists what is present, and a path from it goes to Open. Handles from
// Open belong to the caller, as nothing here closes them.
inline constexpr const char* kTestLab = R"({
  "programFiles": "C:\\Program Files",
  "controllers": [ { "vendorId": "f1c0", "deviceId": "293c", "subsystem": "20f017aa",
                     "revision": "02", "slot": 29, "function": 7, "service": "usbehci",
                     "ports": 4, "hubs": [ { "port": 2, "ports": 4 } ] } ],
  "models": [ {
    "name": "H100", "vendorId": "f1a0", "manufacturer": "Halvex", "product": "H100 Phone",
    "serial": "SN0001", "switchDelayMs": 10,
    "modes": [
      { "mode": 2, "productId": "61fe",
        "deviceFunction": { "driver": "switch", "service": "hvxswitch", "classes": ["switch"] },
        "interfaces": [
        { "number": 0, "class": "02", "text": "Halvex Modem", "driver": "serial",
          "service": "HvxModem", "lowerFilters": ["DevArada", "other"], "classes": ["modem"],
          "endpoints": [ { "address": "81" }, { "address": "02" } ] },
        { "number": 1, "class": "ff", "text": "Diag", "driver": "diag", "service": "hvxser",
          "classes": ["comport"], "endpoints": [ { "address": "83" }, { "address": "04" } ] },
        { "number": 2, "class": "ff", "text": "Vendor" },
        { "number": 3, "class": "08", "subclass": "06", "protocol": "50", "driver": "disk",
          "endpoints": [ { "address": "85" }, { "address": "06" } ] } ] },
      { "mode": 5, "productId": "6200", "interfaces": [
        { "number": 0, "class": "ff", "text": "Flash", "driver": "diag", "service": "hvxser",
          "classes": ["comport"] } ] } ] } ]
})";

inline constexpr os::Guid kModemClass = lab::kModemInterfaceClass;
inline constexpr os::Guid kComPortClass = lab::kComPortInterfaceClass;
inline constexpr os::Guid kSwitchClass = lab::kSwitchInterfaceClass;
inline constexpr os::Guid kDiskClass = lab::kDiskInterfaceClass;

// A lab loaded with kTestLab.
class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto spec = LabFileParser::ParseText(kTestLab, &error);
    // A failed parse ends SetUp before the spec is dereferenced, and GoogleTest then skips the
    // test's body.
    ASSERT_TRUE(spec) << error;
    lab.Load(*spec);
  }

  // Paths of the present interfaces of a class, through SetupDi as the
  // library reads them.
  std::vector<std::string> Paths(const os::Guid& interfaceClass, const char* enumerator = nullptr) {
    std::vector<std::string> paths;
    os::DeviceInfoSet set = lab.GetClassDevs(&interfaceClass, enumerator, 0,
                                             os::kDigcfPresent | os::kDigcfDeviceInterface);
    if (set == nullptr) return paths;
    os::DeviceInterfaceData data;
    for (uint32_t i = 0; lab.EnumDeviceInterfaces(set, interfaceClass, i, &data); ++i) {
      uint32_t size = 0;
      // Asked with no buffer, the call only reports the size needed; the call below fills a buffer
      // of that size.
      lab.GetDeviceInterfaceDetail(set, data, nullptr, 0, &size);
      std::vector<uint8_t> detail(size, 0);
      uint32_t cbSize = os::kInterfaceDetailCbSize;
      // As in SetupAPI, the caller states the fixed size of the detail structure in its first
      // field before the path is fetched. It is not the size of the whole buffer.
      std::memcpy(detail.data(), &cbSize, sizeof(cbSize));
      if (lab.GetDeviceInterfaceDetail(set, data, detail.data(), size, nullptr))
        paths.emplace_back(reinterpret_cast<char*>(detail.data()) + os::kInterfaceDetailPathOffset);
    }
    lab.DestroyDeviceInfoList(set);
    return paths;
  }

  // Gives an empty string both for no path and for several, so a test that expects exactly one
  // interface doesn't quietly get the first of two.
  std::string OnePath(const os::Guid& interfaceClass) {
    auto paths = Paths(interfaceClass);
    return paths.size() == 1 ? paths[0] : std::string();
  }

  // Without flags the handle is for blocking calls; pass os::kFileFlagOverlapped for requests that
  // may stay pending.
  os::DeviceHandle Open(const std::string& path, uint32_t flags = 0) {
    return lab.OpenDevice(path.c_str(), os::kGenericRead | os::kGenericWrite,
                          os::kFileShareRead | os::kFileShareWrite, os::kOpenExisting, flags);
  }

  // Takes the first hub listed, though kTestLab has two. With no hub, at() throws and the test
  // fails.
  std::string RootHubPath() { return Paths(os::kUsbHubInterfaceClass).at(0); }

  LabDeviceStack lab;
};

}  // namespace plx::lab::testing
