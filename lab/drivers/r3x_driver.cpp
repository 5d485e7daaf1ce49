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
constexpr uint8_t kDirectionIn = 0x80;  // bmRequestType: device to host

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

void R3xDriver::Send(const Bytes& answer) { played_.push_back(answer); }

bool R3xDriver::HasPlayed() const { return !played_.empty(); }

// One answer is one transfer on the bus, ended by its short packet: a read
// takes at most the rest of the front answer, never the start of the next.
size_t R3xDriver::TakePlayedBytes(uint8_t* out, size_t capacity) {
  if (played_.empty()) return 0;
  Bytes& front = played_.front();
  const size_t part = std::min(capacity, front.size());
  std::copy_n(front.begin(), part, out);
  front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(part));
  if (front.empty()) played_.pop_front();
  return part;
}

IoOutcome R3xDriver::BulkWrite(const IoRequest& request) {
  if (!bulkPipes_) return IoOutcome::Fail(os::kErrorInvalidFunction);
  if (request.inSize < kBulkHeader || request.in[0] != kPipeId)
    return IoOutcome::Fail(os::kErrorInvalidParameter);
  const uint32_t length = GetLe32(request.in + 1);
  if (length > request.inSize - kBulkHeader) return IoOutcome::Fail(os::kErrorInvalidParameter);
  if (!FromHost(request.in + kBulkHeader, length) && firmware_)
    firmware_->OnRequest(request.in + kBulkHeader, length);
  return IoOutcome::Done(0);
}

// A read with no reply waiting stays at the device until the phone answers
// or it is cancelled; the player's answers come before the firmware's.
IoOutcome R3xDriver::BulkRead(const IoRequest& request) {
  if (!bulkPipes_) return IoOutcome::Fail(os::kErrorInvalidFunction);
  if (request.inSize < kBulkHeader || request.in[0] != kPipeId)
    return IoOutcome::Fail(os::kErrorInvalidParameter);
  if (request.outSize < kCountSize) return IoOutcome::Fail(os::kErrorInsufficientBuffer);
  const bool played = HasPlayed();
  if (!played && !(firmware_ && firmware_->HasReply())) return IoOutcome::AwaitPhone();
  const uint32_t wanted = std::min(GetLe32(request.in + 1), request.outSize - kCountSize);
  uint8_t* data = request.out + kCountSize;
  const auto taken = static_cast<uint32_t>(played ? TakePlayedBytes(data, wanted)
                                                  : firmware_->TakeBytes(data, wanted));
  PutLe32(request.out, taken);
  return IoOutcome::Done(kCountSize + taken);
}

IoOutcome R3xDriver::Control(const IoRequest& request) {
  if (request.inSize < kSetupSize) return IoOutcome::Fail(os::kErrorInvalidParameter);
  if (request.outSize < kCountSize) return IoOutcome::Fail(os::kErrorInsufficientBuffer);
  const uint8_t* in = request.in;
  const Setup setup{in[0], in[1], GetLe16(in + 2), GetLe16(in + 4), GetLe16(in + 6)};
  const bool toDevice = (setup.requestType & kDirectionIn) == 0;
  if (toDevice && setup.length > request.inSize - kSetupSize)
    return IoOutcome::Fail(os::kErrorInvalidParameter);
  // On the wire: the setup packet, then an OUT transfer's data.
  const bool scripted = !request.again && FromHost(in, kSetupSize + (toDevice ? setup.length : 0));
  if (!toDevice && HasPlayed()) {
    const Bytes answer = std::move(played_.front());
    played_.pop_front();
    return CountedIn(answer, setup.length, request);
  }
  if (!firmware_) return toDevice ? OtherOut(setup, request) : IoOutcome::AwaitPhone();
  if (toDevice && scripted) return OtherOut(setup, request);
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
  firmware_->OnRequest(request.in + kSetupSize, setup.length);
  return OtherOut(setup, request);
}

// An OUT transfer the phone takes whole, its firmware aside.
IoOutcome R3xDriver::OtherOut(const Setup& setup, const IoRequest& request) {
  PutLe32(request.out, setup.length);
  return IoOutcome::Done(kCountSize);
}

}  // namespace plx::lab
