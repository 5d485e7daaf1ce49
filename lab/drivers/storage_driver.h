// The storage stack below a phone's disk: IOCTL_SCSI_PASS_THROUGH (0x4D004)
// with the 32-bit SCSI_PASS_THROUGH and no data buffer; the CDB goes to the
// phone's mass-storage firmware, whose SCSI status comes back in the
// record's ScsiStatus when the caller gives the record as output too.
#pragma once

#include <memory>

#include "lab/firmware/mass_storage_firmware.h"
#include "lab/lab_driver.h"

namespace plx::lab {

class StorageDriver : public LabDriver {
 public:
  static constexpr uint32_t kIoctlScsiPassThrough = 0x4D004;
  static constexpr uint32_t kPassThroughSize = 44;  // SCSI_PASS_THROUGH of a 32-bit caller

  explicit StorageDriver(std::unique_ptr<MassStorageFirmware> firmware)
      : firmware_(std::move(firmware)) {}

  IoOutcome IoControl(const IoRequest& request, WaitContext& wait) override;

 private:
  IoOutcome PassThrough(const IoRequest& request);

  std::unique_ptr<MassStorageFirmware> firmware_;
};

}  // namespace plx::lab
