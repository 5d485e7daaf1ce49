// The storage stack below a phone's disk: IOCTL_SCSI_PASS_THROUGH (0x4D004)
// with the 32-bit SCSI_PASS_THROUGH and no data buffer; the CDB goes to the
// phone's mass-storage firmware, whose SCSI status comes back in the
// record's ScsiStatus when the caller gives the record as output too. For a
// switch the phone took, the port returns no bytes of the record, as
// Windows may for a command without data or sense; a phone that leaves
// before the status phase leaves the request to end with its removal.
#pragma once

#include <memory>

#include "lab/firmware/mass_storage_firmware.h"
#include "lab/lab_driver.h"

namespace plx::lab {

class StorageDriver : public LabDriver {
 public:
  static constexpr uint32_t kIoctlScsiPassThrough = 0x4D004;
  static constexpr uint32_t kPassThroughSize = 44;  // SCSI_PASS_THROUGH of a 32-bit caller

  StorageDriver(std::unique_ptr<MassStorageFirmware> firmware, bool leavesBeforeStatus)
      : firmware_(std::move(firmware)), leavesBeforeStatus_(leavesBeforeStatus) {}

  IoOutcome IoControl(const IoRequest& request, WaitContext& wait) override;

 private:
  IoOutcome PassThrough(const IoRequest& request);

  std::unique_ptr<MassStorageFirmware> firmware_;
  bool leavesBeforeStatus_;
};

}  // namespace plx::lab
