#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "interface/c_usb_interface.h"

namespace plx {

// Interface types of the storage and media classes.
constexpr uint32_t kDiskType = 18;
constexpr uint32_t kF33fDeviceType = 19;
constexpr uint32_t kStillImageType = 20;
constexpr uint32_t kFf24DeviceType = 25;
constexpr uint32_t kPortableDeviceType = 29;

// From Vista on the switching service is tried before the SCSI command.
constexpr uint32_t kServiceSystemMajorVersion = 6;

struct StorageRequest;  // a SCSI or imaging request in flight

// A phone's disk, still-image or portable-media interface: no data moves
// over it; its type tells the host what it is, and it can ask the phone to
// leave this mode: through the switch driver, else the switching service and
// the vendor SCSI command (disks), or the imaging driver (still images).
class CUSBNonIOInterface : public CUSBInterface {
 public:
  CUSBNonIOInterface() = default;
  ~CUSBNonIOInterface() override;

  // Refused with 3; nothing is moved (`*length` becomes 0).
  uint32_t WriteData(uint32_t type, const uint8_t* data, uint32_t* length,
                     uint32_t timeoutMs) override;
  uint32_t ReadData(uint32_t type, uint8_t* buffer, uint32_t* length, uint32_t timeoutMs) override;
  bool Open(uint32_t type) override { return false; }
  void Close(uint32_t type) override {}
  void Attach(const uint8_t* descriptor, const DeviceEvent* event, const std::string& pidText,
              const HubLocation& location) override;
  uint32_t SwitchMode(uint32_t mode) override;

 private:
  void SetTypeFromClass();
  uint32_t SwitchDisk(uint32_t mode);
  bool ServiceSystem();
  uint32_t ScsiSwitch(uint32_t mode);
  uint32_t ImagingSwitch(uint32_t mode);
  uint32_t RunStorageRequest(uint32_t code, std::unique_ptr<StorageRequest> request,
                             const char* name);
  uint32_t AwaitStorageRequest(os::DeviceHandle device, std::unique_ptr<StorageRequest> request,
                               const char* name);
};

}  // namespace plx
