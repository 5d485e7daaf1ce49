// A USB hub's driver: answers the hub I/O controls with the Windows buffer
// layouts (usbioctl.h, packed), from what the machine has on its ports.
#pragma once

#include <cstdint>
#include <string>

#include "descriptor_builder.h"
#include "lab_driver.h"

namespace plx::lab {

// Connection status of a port (USB_CONNECTION_STATUS).
enum class PortStatus : uint32_t { kNoDevice = 0, kConnected = 1 };

// What one port of a hub shows. `descriptors` stays valid while the tree lock
// is held.
struct HubPortView {
  PortStatus status = PortStatus::kNoDevice;
  bool isHub = false;
  uint8_t speed = 2;  // USB_DEVICE_SPEED: 0 low, 1 full, 2 high
  uint16_t address = 0;
  const DeviceDescriptors* descriptors = nullptr;
  std::string driverKey;  // of the device node on the port
};

// The machine's side of a hub: its ports and the faults set on them.
class HubBackplane {
 public:
  virtual int PortCount(int hub) const = 0;
  virtual HubPortView Port(int hub, int port) const = 0;
  // Win32 error that the request `code` for `port` (0 for the hub itself)
  // fails with, 0 for none.
  virtual uint32_t HubFault(int hub, int port, uint32_t code) const = 0;
  virtual bool StringMissing(int hub, int port, uint8_t index) const = 0;
  // Milliseconds the hub takes to answer a request.
  virtual uint32_t HubDelayMs(int hub) const = 0;

 protected:
  ~HubBackplane() = default;
};

class HubDriver : public LabDriver {
 public:
  // Sizes of the fixed parts of the request records.
  static constexpr uint32_t kNodeInformationSize = 76;
  static constexpr uint32_t kConnectionInformationSize = 35;
  static constexpr uint32_t kDriverKeyHeaderSize = 8;
  static constexpr uint32_t kDriverKeyRecordSize = 10;
  static constexpr uint32_t kDescriptorRequestHeaderSize = 12;
  static constexpr uint32_t kPipeInfoSize = 11;

  HubDriver(const HubBackplane& backplane, int hub, bool rootHub)
      : backplane_(backplane), hub_(hub), rootHub_(rootHub) {}

  IoOutcome IoControl(const IoRequest& request, WaitContext& wait) override;
  bool ReadsTopology() const override { return true; }

 private:
  IoOutcome NodeInformation(const IoRequest& request) const;
  IoOutcome ConnectionInformation(const IoRequest& request, bool extended) const;
  IoOutcome DriverKeyName(const IoRequest& request) const;
  IoOutcome DescriptorFromConnection(const IoRequest& request) const;
  // The port a connection request names, or the error that refuses it.
  uint32_t CheckConnectionIndex(const IoRequest& request, uint32_t minimumIn, uint32_t minimumOut,
                                int* port) const;

  const HubBackplane& backplane_;
  int hub_;
  bool rootHub_;
};

}  // namespace plx::lab
