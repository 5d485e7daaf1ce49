#include "lab/drivers/r3x_driver.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace plx::lab {
namespace {

constexpr uint8_t kPipeId = 0x02;
constexpr uint32_t kBulkHeader = 5;  // pipe byte and 4-byte length
constexpr uint32_t kSetupSize = 8;
constexpr uint32_t kCountSize = 4;
constexpr uint8_t kVendorIn = 0xC1;   // device to host, vendor, interface
constexpr uint8_t kVendorOut = 0x41;  // host to device, vendor, interface
constexpr uint8_t kStatusRequest = 0;
constexpr uint8_t kReplyRequest = 1;
constexpr uint8_t kCommandRequest = 2;

// What the phone does with a control request it does not serve.
IoOutcome Stall() { return IoOutcome::Fail(os::kErrorGenFailure); }

// The IN data after the count, cut to what the phone may send and what fits.
IoOutcome CountedIn(const Bytes& data, uint16_t wLength, const IoRequest& request) {
  const uint32_t room = request.outSize - kCountSize;
  const auto size = static_cast<uint32_t>(std::min<size_t>({data.size(), wLength, room}));
  PutLe32(request.out, size);
  std::memcpy(request.out + kCountSize, data.data(), size);
  return IoOutcome::Done(kCountSize + size);
}

}  // namespace

R3xDriver::R3xDriver(uint8_t interfaceNumber, bool bulkPipes,
                     std::unique_ptr<TestCommandResponder> firmware)
    : interfaceNumber_(interfaceNumber), bulkPipes_(bulkPipes), firmware_(std::move(firmware)) {}

bool R3xDriver::IsTransfer(uint32_t code) const {
  return code == kIoctlControl || code == kIoctlBulkWrite || code == kIoctlBulkRead;
}

IoOutcome R3xDriver::IoControl(const IoRequest& request, WaitContext&) {
  if (Gone()) return IoOutcome::Fail(os::kErrorDeviceNotConnected);
  switch (request.code) {
    case kIoctlControl:
      return Control(request);
    case kIoctlBulkWrite:
      return BulkWrite(request);
    case kIoctlBulkRead:
      return BulkRead(request);
    default:
      return IoOutcome::Fail(os::kErrorInvalidFunction);
  }
}

IoOutcome R3xDriver::BulkWrite(const IoRequest& request) {
  if (!bulkPipes_) return IoOutcome::Fail(os::kErrorInvalidFunction);
  if (request.inSize < kBulkHeader || request.in[0] != kPipeId)
    return IoOutcome::Fail(os::kErrorInvalidParameter);
  const uint32_t length = GetLe32(request.in + 1);
  if (length > request.inSize - kBulkHeader) return IoOutcome::Fail(os::kErrorInvalidParameter);
  firmware_->OnRequest(request.in + kBulkHeader, length);
  return IoOutcome::Done(0);
}

// A read with no reply waiting stays with the driver until it is cancelled.
IoOutcome R3xDriver::BulkRead(const IoRequest& request) {
  if (!bulkPipes_) return IoOutcome::Fail(os::kErrorInvalidFunction);
  if (request.inSize < kBulkHeader || request.in[0] != kPipeId)
    return IoOutcome::Fail(os::kErrorInvalidParameter);
  if (request.outSize < kCountSize) return IoOutcome::Fail(os::kErrorInsufficientBuffer);
  if (!firmware_->HasReply()) return IoOutcome::Pending();
  const uint32_t wanted = std::min(GetLe32(request.in + 1), request.outSize - kCountSize);
  const auto taken = static_cast<uint32_t>(firmware_->TakeBytes(request.out + kCountSize, wanted));
  PutLe32(request.out, taken);
  return IoOutcome::Done(kCountSize + taken);
}

IoOutcome R3xDriver::Control(const IoRequest& request) {
  if (request.inSize < kSetupSize) return IoOutcome::Fail(os::kErrorInvalidParameter);
  if (request.outSize < kCountSize) return IoOutcome::Fail(os::kErrorInsufficientBuffer);
  const uint8_t* in = request.in;
  const Setup setup{in[0], in[1], GetLe16(in + 2), GetLe16(in + 4), GetLe16(in + 6)};
  if (setup.index != interfaceNumber_) return Stall();
  if (setup.requestType == kVendorIn) return ControlIn(setup, request);
  if (setup.requestType == kVendorOut && setup.request == kCommandRequest)
    return CommandWrite(setup, request);
  return Stall();
}

IoOutcome R3xDriver::ControlIn(const Setup& setup, const IoRequest& request) {
  if (setup.request == kStatusRequest) return CountedIn(firmware_->Status(), setup.length, request);
  if (setup.request != kReplyRequest) return Stall();
  std::optional<Bytes> records = firmware_->TakeRecords(setup.value);
  if (!records) return Stall();
  return CountedIn(*records, setup.length, request);
}

IoOutcome R3xDriver::CommandWrite(const Setup& setup, const IoRequest& request) {
  if (setup.length > request.inSize - kSetupSize)
    return IoOutcome::Fail(os::kErrorInvalidParameter);
  firmware_->OnRequest(request.in + kSetupSize, setup.length);
  PutLe32(request.out, setup.length);
  return IoOutcome::Done(kCountSize);
}

}  // namespace plx::lab
