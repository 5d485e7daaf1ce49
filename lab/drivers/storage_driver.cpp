#include "lab/drivers/storage_driver.h"

#include <cstring>

namespace plx::lab {
namespace {

// SCSI_PASS_THROUGH offsets.
constexpr size_t kLength = 0;
constexpr size_t kScsiStatus = 2;
constexpr size_t kCdbLength = 6;
constexpr size_t kDataTransferLength = 12;
constexpr size_t kCdb = 28;
constexpr uint8_t kMaxCdbLength = 16;

uint32_t Word(const uint8_t* bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

uint16_t Half(const uint8_t* bytes, size_t offset) {
  uint16_t value = 0;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

}  // namespace

IoOutcome StorageDriver::IoControl(const IoRequest& request, WaitContext&) {
  if (Gone()) return IoOutcome::Fail(os::kErrorDeviceNotConnected);
  if (request.code != kIoctlScsiPassThrough) return IoOutcome::Fail(os::kErrorInvalidFunction);
  return PassThrough(request);
}

// The port driver checks the record before the device sees it: its own
// length, a CDB that fits, no data phase without a buffer, and an output
// that is either none or room for the whole record.
IoOutcome StorageDriver::PassThrough(const IoRequest& request) {
  if (request.in == nullptr || request.inSize < kPassThroughSize ||
      Half(request.in, kLength) != kPassThroughSize)
    return IoOutcome::Fail(os::kErrorInvalidParameter);
  const uint8_t cdbLength = request.in[kCdbLength];
  if (cdbLength == 0 || cdbLength > kMaxCdbLength || Word(request.in, kDataTransferLength) != 0)
    return IoOutcome::Fail(os::kErrorInvalidParameter);
  if (request.outSize != 0 && (request.out == nullptr || request.outSize < kPassThroughSize))
    return IoOutcome::Fail(os::kErrorInvalidParameter);
  const uint8_t* cdb = request.in + kCdb;
  const uint8_t status = firmware_->OnCommand(cdb, cdbLength);
  const bool switched =
      cdb[0] == MassStorageFirmware::kSwitchCommand && status == MassStorageFirmware::kGood;
  if (switched && leavesBeforeStatus_) return IoOutcome::Pending();
  if (switched || request.outSize == 0) return IoOutcome::Done(0);
  std::memcpy(request.out, request.in, kPassThroughSize);
  request.out[kScsiStatus] = status;
  return IoOutcome::Done(kPassThroughSize);
}

}  // namespace plx::lab
