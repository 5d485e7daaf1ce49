// Phones of the virtual lab for the interface tests, and interface objects
// attached to their device interfaces as the USB session attaches them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "discovery/device_block.h"
#include "interface/c_usb_interface.h"
#include "library_fixture.h"
#include "plx/plx_lab.h"
#include "session/device_event.h"

namespace plx::test {

// Ports of the lab machine (see kLabText).
inline constexpr char kPhonePort[] = "0.1";   // P1: diag, AT modem, diag without text
inline constexpr char kSwitchPort[] = "0.2";  // S1: one function with the switch driver
inline constexpr char kFilterPort[] = "0.3";  // M1: AT modem under the modem filter driver

inline constexpr uint16_t kTestDeviceId = 7;

class LabPhoneTest : public LibraryTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The lower-case device path of the first present interface of the class
  // whose path contains `part` ("pid_61fe&mi_00"); empty when none.
  static std::string FindPath(const os::Guid& interfaceClass, const std::string& part);
  static bool Present(const os::Guid& interfaceClass, const std::string& part);
  // iInterface of the interface at `path`, as the phone's configuration gives it.
  static uint8_t StringIndexOf(const std::string& path);

  // Attaches `object` to the interface at `path` as the session does: the
  // event, the interface descriptor from the phone's configuration, the PID.
  void AttachTo(CUSBInterface& object, const std::string& path, const os::Guid& interfaceClass);

  template <typename T>
  std::shared_ptr<T> Attached(const os::Guid& interfaceClass, const std::string& part) {
    auto object = std::make_shared<T>();
    AttachTo(*object, FindPath(interfaceClass, part), interfaceClass);
    return object;
  }

 private:
  std::vector<std::unique_ptr<DeviceBlock>> blocks_;  // the descriptors objects point into
};

// A USB interface with the base class's behaviour and no transfers of its own.
class PlainUsbInterface : public CUSBInterface {
 public:
  uint32_t WriteData(uint32_t, const uint8_t*, uint32_t*, uint32_t) override {
    return kInterfaceNotAvailable;
  }
  uint32_t ReadData(uint32_t, uint8_t*, uint32_t*, uint32_t) override {
    return kInterfaceNotAvailable;
  }
  bool Open(uint32_t) override { return false; }
  void Close(uint32_t) override {}
};

}  // namespace plx::test
