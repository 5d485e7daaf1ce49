#include "interface/c_usb_r3x_interface.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/settings.h"
#include "core/supervisor.h"
#include "os/device_stack.h"
#include "os/port.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "usb_r3x";
constexpr char kProtocolSection[] = "TC_PROTOCOL";

constexpr uint32_t kReadWrite = os::kGenericRead | os::kGenericWrite;
constexpr uint32_t kShareReadWrite = os::kFileShareRead | os::kFileShareWrite;

// Offsets in the standard 9-byte USB interface descriptor.
constexpr size_t kDescriptorEndpoints = 4;  // bNumEndpoints
constexpr size_t kDescriptorSubClass = 6;   // bInterfaceSubClass
constexpr size_t kDescriptorProtocol = 7;   // bInterfaceProtocol

constexpr uint8_t kControlSubClass = 3;  // the one subclass whose phones take control writes
constexpr uint8_t kProtocolR3x = 0;
constexpr uint8_t kProtocolDadu = 1;
constexpr uint8_t kProtocolVendor = 0xFF;

// Bulk requests: the pipe byte and a 4-byte length, and for a write one
// byte after the data.
constexpr uint8_t kPipeId = 0x02;
constexpr uint32_t kBulkHeader = 5;
constexpr uint32_t kBulkWriteExtra = 6;
constexpr uint32_t kCountSize = 4;  // the count that starts a driver's answer
// The most data one bulk read returns: what follows the count in the
// exchange buffer, whatever the caller's capacity.
constexpr uint32_t kLargestBulkRead = kR3xExchangeSize - kCountSize;
// What a reply left on the pipe, or with the phone, is there already: a
// short wait finds it, and a few reads of the whole data capacity take any
// bulk tail a station meets.
constexpr uint32_t kDropWaitMs = 20;
constexpr int kDropReads = 4;

// Control requests: the setup packet, then a write's data.
constexpr uint32_t kSetupSize = 8;
constexpr uint32_t kControlInSize = 9;  // the polls and the reply read
constexpr uint8_t kVendorIn = 0xC1;
constexpr uint8_t kVendorOut = 0x41;
constexpr uint8_t kStatusRequest = 0;
constexpr uint8_t kReplyRequest = 1;
constexpr uint8_t kCommandRequest = 2;
constexpr uint16_t kStatusLength = 8;
constexpr uint32_t kControlWriteLimit = kR3xExchangeSize - kSetupSize;
// The largest reply that one reply read through the exchange buffer takes.
constexpr uint32_t kLargestControlReply = kR3xExchangeSize - kCountSize -
                                          R3XControlRecords::kReadHeader -
                                          R3XControlRecords::kRecordHeader;
constexpr uint32_t kMaxControlLength = 0xFFFF;  // wLength
constexpr uint32_t kControlWriteSettleMs = 10;
// A phone that has nothing yet is asked again after this pause, not at once:
// a silent wait would otherwise spin for its whole time-out.
constexpr uint32_t kEmptyPollPauseMs = 10;
// A phone keeps at most 255 replies, and each round of a drop takes one or
// more of them off.
constexpr int kMaxDropRounds = 256;

void PutLe16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
void PutLe32(uint8_t* at, uint32_t value) {
  PutLe16(at, value);
  PutLe16(at + 2, value >> 16);
}
uint32_t GetLe32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

}  // namespace

CUSBR3XInterface::~CUSBR3XInterface() { Close(0); }

bool CUSBR3XInterface::Open(uint32_t type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!file_) {
    file_.reset(os::Devices().OpenDevice(devicePath_.c_str(), kReadWrite, kShareReadWrite,
                                         os::kOpenExisting, os::kFileFlagOverlapped));
  }
  if (file_ && !transfer_) transfer_.reset(new (std::nothrow) R3XTransfer);
  if (file_ && transfer_) return true;
  Close(type);
  return false;
}

// Closing the handle ends its requests; none refers to transfer_ then (see
// GiveUp), so the buffer goes with it.
void CUSBR3XInterface::Close(uint32_t type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  file_.reset();
  transfer_.reset();
}

bool CUSBR3XInterface::HasEndpoints() const {
  return descriptor_ != nullptr && descriptor_[kDescriptorEndpoints] != 0;
}

uint32_t CUSBR3XInterface::GetProtocolId(uint32_t type) {
  if (type != kTestCommandInterfaceType || descriptor_ == nullptr) return 0;
  switch (descriptor_[kDescriptorProtocol]) {
    case kProtocolR3x:
    case kProtocolVendor:
      return kR3xProtocolId;
    case kProtocolDadu:
      return kDaduProtocolId;
    default:
      break;
  }
  int32_t protocol = 0;
  if (Supervisor::Instance().GetSettings().GetInt(kProtocolSection, m_strPID, protocol) != kOk)
    return 0;
  return static_cast<uint32_t>(protocol);
}

// --- Transfers ---------------------------------------------------------------

bool CUSBR3XInterface::StartTransfer() {
  transfer_->done.reset(os::CreateEvent(true, false));
  if (!transfer_->done) {
    PLX_LOG_ERROR_LAST(deviceId_, "Failed to create overlapped event");
    return false;
  }
  transfer_->overlapped.event = transfer_->done.get();
  return true;
}

void CUSBR3XInterface::EndTransfer() {
  if (!transfer_) return;  // given to HeldRequests with its event
  transfer_->overlapped.event = nullptr;
  transfer_->done.reset();
  transfer_->returned = 0;
}

// A request that the driver fails at once sets no event: its own result
// tells it, and nothing waits for it. A stop of the library cancels the
// request, and the wait ends with the driver's abort.
bool CUSBR3XInterface::Transfer(uint32_t code, uint32_t inSize, uint8_t* out, uint32_t outSize,
                                uint32_t timeoutMs) {
  const RunningTransfers::Entry running(transfers_, file_.get());
  if (!running) return Refused();
  R3XTransfer& transfer = *transfer_;
  if (!os::Devices().IoControl(file_.get(), code, transfer.exchange, inSize, out, outSize,
                               &transfer.returned, &transfer.overlapped) &&
      os::LastError() != os::kErrorIoPending) {
    PLX_LOG_ERROR_LAST(deviceId_, "Overlapped result");
    return false;
  }
  return Wait(timeoutMs);
}

// A stop of the library has retired the interface: the transfer does not
// start.
bool CUSBR3XInterface::Refused() {
  PLX_LOG_ERROR(deviceId_, "Transfer cancelled: the library stops");
  return false;
}

bool CUSBR3XInterface::Wait(uint32_t timeoutMs) {
  R3XTransfer& transfer = *transfer_;
  if (os::WaitForEvent(transfer.done.get(), timeoutMs) != os::WaitResult::kSignaled) {
    PLX_LOG_ERROR_LAST(deviceId_, "Overlapped timeout");
    GiveUp();
    return false;
  }
  if (!os::Devices().GetOverlappedResult(file_.get(), &transfer.overlapped, &transfer.returned,
                                         false)) {
    PLX_LOG_ERROR_LAST(deviceId_, "Overlapped result");
    return false;
  }
  return true;
}

// A request left running would write the exchange buffer while the next
// transfer uses it, and a read left with the driver would take the next
// reply: it is cancelled now. One that the driver still holds keeps its
// memory until it ends.
void CUSBR3XInterface::GiveUp() {
  os::Devices().CancelIo(file_.get());
  if (!HeldRequests::StillRunning(file_.get(), *transfer_)) return;
  PLX_LOG_ERROR(deviceId_, "Transfer still held by the driver");
  HeldRequests::Instance().Keep(std::move(transfer_));
}

void CUSBR3XInterface::PutSetup(uint8_t requestType, uint8_t request, uint16_t value,
                                uint16_t length) {
  uint8_t* setup = transfer_->exchange;
  setup[0] = requestType;
  setup[1] = request;
  PutLe16(setup + 2, value);
  PutLe16(setup + 4, GetInterfaceNumber());
  PutLe16(setup + 6, length);
}

uint32_t CUSBR3XInterface::ReadData(uint32_t type, uint8_t* buffer, uint32_t* length,
                                    uint32_t timeoutMs) {
  PLX_ASSERT(length != nullptr);
  if (length == nullptr) return kInterfaceReadFailed;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!Open(type)) return kInterfaceConnectFailed;
  if (!StartTransfer()) return kInterfaceNoHandle;
  const bool read =
      HasEndpoints() ? BulkRead(buffer, length, timeoutMs) : ControlRead(buffer, length, timeoutMs);
  EndTransfer();
  return read ? kInterfaceOk : kInterfaceReadFailed;
}

uint32_t CUSBR3XInterface::WriteData(uint32_t type, const uint8_t* data, uint32_t* length,
                                     uint32_t timeoutMs) {
  PLX_ASSERT(length != nullptr);
  if (length == nullptr) return kInterfaceWriteFailed;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!Open(type)) return kInterfaceConnectFailed;
  if (!StartTransfer()) return kInterfaceNoHandle;
  const uint32_t status =
      HasEndpoints() ? BulkWrite(data, *length, timeoutMs) : ControlWrite(data, *length, timeoutMs);
  EndTransfer();
  return status;
}

// --- Bulk path -----------------------------------------------------------------

// Sends the bulk read request for `wanted` bytes; false when the driver
// failed it at once.
bool CUSBR3XInterface::StartBulkRead(uint32_t wanted) {
  uint8_t* exchange = transfer_->exchange;
  exchange[0] = kPipeId;
  PutLe32(exchange + 1, wanted);
  return os::Devices().IoControl(file_.get(), kIoctlR3xBulkRead, exchange, kBulkHeader, exchange,
                                 exchangeSize_, &transfer_->returned, &transfer_->overlapped) ||
         os::LastError() == os::kErrorIoPending;
}

bool CUSBR3XInterface::BulkRead(uint8_t* buffer, uint32_t* length, uint32_t timeoutMs) {
  const uint32_t wanted = *length;
  const RunningTransfers::Entry running(transfers_, file_.get());
  if (!running) return Refused();
  if (!StartBulkRead(wanted)) {
    PLX_LOG_ERROR_LAST(deviceId_, "Overlapped result");
    return false;
  }
  if (!Wait(timeoutMs)) return false;
  uint8_t* exchange = transfer_->exchange;
  const uint32_t returned = transfer_->returned;
  const uint32_t received = returned >= kCountSize ? GetLe32(exchange) : 0;
  if (returned < kCountSize || received > returned - kCountSize) {
    PLX_LOG_ERROR(deviceId_, "Bad bulk reply, count = (%u), bytes = (%u)", received, returned);
    return false;
  }
  if (received > *length) {
    PLX_LOG_ERROR(deviceId_, "Reply (%u) larger than the buffer (%u)", received, *length);
    return false;
  }
  // A read of 0 bytes may have no buffer at all.
  if (received != 0) std::memcpy(buffer, exchange + kCountSize, received);
  *length = received;
  // A read that filled what it could take, the caller's room or the most one
  // read returns, may have left the rest of its reply on the pipe.
  tailMayWait_ = received != 0 && received >= std::min(wanted, kLargestBulkRead);
  return true;
}

// Bulk path: a reply larger than its reader's buffer leaves its tail on the
// pipe, and the next read would take it in front of the next reply; so does
// a whole reply that came after its read gave up. Only a read that filled
// its buffer, or a write with no reply taken since, can have left one.
// Control path: the phone keeps every reply until it is read, in order; one
// left by a read that gave up (or never polled) would come before the next
// command's.
void CUSBR3XInterface::DropWaitingInput(uint32_t type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!HasEndpoints()) {
    if (!repliesMayWait_ || !Open(type) || !StartTransfer()) return;
    if (DropReplies()) repliesMayWait_ = false;
    EndTransfer();
    return;
  }
  if (!tailMayWait_) return;
  tailMayWait_ = false;
  for (int i = 0; i < kDropReads && Open(type) && DropOnce(); ++i) {
  }
}

// A slow phone's reply that came after its command gave up was taken by the
// next command; that command's own reply comes after it, and would be taken
// by the one after, and so on for every later command.
void CUSBR3XInterface::ReplyWasStale(uint32_t type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  tailMayWait_ = true;
  repliesMayWait_ = true;
}

// One read of what waits on the pipe, dropped. True when it filled its
// buffer, so that more may wait. Nothing waiting is the usual case, not a
// failure: the read is given up without an error line.
bool CUSBR3XInterface::DropOnce() {
  const RunningTransfers::Entry running(transfers_, file_.get());
  if (!running || !StartTransfer()) return false;
  bool full = false;
  if (StartBulkRead(kR3xDataCapacity)) {
    if (os::WaitForEvent(transfer_->done.get(), kDropWaitMs) != os::WaitResult::kSignaled) {
      GiveUp();
    } else if (os::Devices().GetOverlappedResult(file_.get(), &transfer_->overlapped,
                                                 &transfer_->returned, false) &&
               transfer_->returned >= kCountSize) {
      const uint32_t received = GetLe32(transfer_->exchange);
      PLX_LOG_INFO(deviceId_, "Dropped (%u) bytes left on the pipe", received);
      full = received >= kR3xDataCapacity;
    }
  }
  EndTransfer();
  return full;
}

// The caller's length is left as it was: the driver tells no count of a
// bulk write.
uint32_t CUSBR3XInterface::BulkWrite(const uint8_t* data, uint32_t length, uint32_t timeoutMs) {
  if (length > kR3xDataCapacity) return kInterfaceDataTooLong;
  uint8_t* exchange = transfer_->exchange;
  exchange[0] = kPipeId;
  PutLe32(exchange + 1, length);
  if (length != 0) std::memcpy(exchange + kBulkHeader, data, length);
  exchange[kBulkHeader + length] = 0;
  // From here the phone may answer: a reply that no read takes (the read
  // gave up, or never came) waits on the pipe until dropped.
  tailMayWait_ = true;
  const bool written =
      Transfer(kIoctlR3xBulkWrite, length + kBulkWriteExtra, nullptr, 0, timeoutMs);
  return written ? kInterfaceOk : kInterfaceWriteFailed;
}

// --- Control path --------------------------------------------------------------

uint32_t CUSBR3XInterface::ControlWrite(const uint8_t* data, uint32_t length, uint32_t timeoutMs) {
  if (descriptor_ == nullptr || descriptor_[kDescriptorSubClass] != kControlSubClass)
    return kInterfaceWriteFailed;
  if (length > kControlWriteLimit) {
    PLX_LOG_ERROR(deviceId_, "Control write of (%u) bytes, at most (%u)", length,
                  kControlWriteLimit);
    return kInterfaceDataTooLong;
  }
  os::Sleep(kControlWriteSettleMs);
  // From here the phone may answer, whether or not this write is confirmed.
  repliesMayWait_ = true;
  PutSetup(kVendorOut, kCommandRequest, 0, static_cast<uint16_t>(length));
  if (length != 0) std::memcpy(transfer_->exchange + kSetupSize, data, length);
  uint8_t* answer = transfer_->writeAnswer;
  if (!Transfer(kIoctlR3xControl, length + kSetupSize, answer, R3XTransfer::kWriteAnswerSize,
                timeoutMs)) {
    return kInterfaceWriteFailed;
  }
  const bool confirmed = transfer_->returned >= kCountSize && GetLe32(answer) == length;
  return confirmed ? kInterfaceOk : kInterfaceWriteFailed;
}

// The replies that the status lists and that fit both the exchange buffer
// and the caller's buffer are read. The phone hands its replies out in
// order: one left with it would come before every later one (and, too
// large, block every later read), so the others it holds are taken off and
// dropped. When none fits, the read fails.
bool CUSBR3XInterface::ControlRead(uint8_t* buffer, uint32_t* length, uint32_t timeoutMs) {
  R3XControlRecords::Status status;
  if (!Poll(timeoutMs, &status) || status.listed == 0) return false;
  const uint32_t count =
      R3XControlRecords::FittingReplies(status, exchangeSize_ - kCountSize, *length);
  if (count == 0) {
    PLX_LOG_ERROR(deviceId_, "Reply (%u) larger than the buffer (%u): dropped",
                  static_cast<uint32_t>(status.sizes[0]), std::min(*length, kLargestControlReply));
    if (DropReplies()) repliesMayWait_ = false;
    return false;
  }
  if (!ReadRecords(status, count, buffer, length, timeoutMs)) return false;
  if (status.waiting > count && !DropReplies()) return true;
  repliesMayWait_ = false;
  return true;
}

// Takes every reply the phone holds off it, a status poll and a reply read
// at a time, into room of its own bounded by what wLength can ask for.
// False when a transfer failed, so that replies may still wait.
bool CUSBR3XInterface::DropReplies() {
  for (int round = 0; round < kMaxDropRounds; ++round) {
    R3XControlRecords::Status status;
    if (!PollOnce(kDropWaitMs, &status)) return false;
    if (status.waiting == 0) return true;
    if (status.listed == 0 || !DropListedReplies(status)) return false;
  }
  return false;
}

bool CUSBR3XInterface::DropListedReplies(const R3XControlRecords::Status& status) {
  uint32_t count = 1;
  while (count < status.listed &&
         R3XControlRecords::TotalLength(status, count + 1) <= kMaxControlLength) {
    ++count;
  }
  const uint32_t total = std::min(R3XControlRecords::TotalLength(status, count), kMaxControlLength);
  const uint32_t size = kCountSize + total;
  transfer_->dropped.reset(new (std::nothrow) uint8_t[size]);
  if (!transfer_->dropped) {
    PLX_LOG_ERROR(deviceId_, "Memory error");
    return false;
  }
  PutSetup(kVendorIn, kReplyRequest, static_cast<uint16_t>(count), static_cast<uint16_t>(total));
  const bool read =
      Transfer(kIoctlR3xControl, kControlInSize, transfer_->dropped.get(), size, kDropWaitMs);
  // Still here, the request has ended; one the driver holds went with its record.
  if (!transfer_) return false;
  transfer_->dropped.reset();
  if (read) PLX_LOG_INFO(deviceId_, "Dropped (%u) replies left with the phone", count);
  return read;
}

// Polls until the phone lists a reply or the time-out has passed since the
// first poll, with a pause after each empty status. No poll in that time
// reads as no reply.
bool CUSBR3XInterface::Poll(uint32_t timeoutMs, R3XControlRecords::Status* status) {
  const uint32_t start = os::TickCount();
  for (uint32_t elapsed = 0; elapsed < timeoutMs; elapsed = os::TickCount() - start) {
    if (!PollOnce(timeoutMs, status)) return false;
    if (status->waiting != 0) return true;
    elapsed = os::TickCount() - start;
    if (elapsed < timeoutMs) os::Sleep(std::min(kEmptyPollPauseMs, timeoutMs - elapsed));
  }
  *status = {};
  return true;
}

bool CUSBR3XInterface::PollOnce(uint32_t timeoutMs, R3XControlRecords::Status* status) {
  PutSetup(kVendorIn, kStatusRequest, 0, kStatusLength);
  uint8_t* exchange = transfer_->exchange;
  if (!Transfer(kIoctlR3xControl, kControlInSize, exchange, exchangeSize_, timeoutMs)) return false;
  const uint32_t returned = transfer_->returned;
  const uint32_t received = returned >= kCountSize ? GetLe32(exchange) : 0;
  if (returned < kCountSize || received > returned - kCountSize ||
      !R3XControlRecords::ParseStatus({exchange + kCountSize, received}, status)) {
    PLX_LOG_ERROR(deviceId_, "Bad status reply, count = (%u), bytes = (%u)", received, returned);
    return false;
  }
  return true;
}

bool CUSBR3XInterface::ReadRecords(const R3XControlRecords::Status& status, uint32_t count,
                                   uint8_t* buffer, uint32_t* length, uint32_t timeoutMs) {
  const uint32_t total = R3XControlRecords::TotalLength(status, count);
  PutSetup(kVendorIn, kReplyRequest, static_cast<uint16_t>(count), static_cast<uint16_t>(total));
  uint8_t* exchange = transfer_->exchange;
  if (!Transfer(kIoctlR3xControl, kControlInSize, exchange, exchangeSize_, timeoutMs)) return false;
  const uint32_t returned = transfer_->returned;
  const uint32_t received = returned >= kCountSize ? GetLe32(exchange) : 0;
  if (received != total || total > returned - kCountSize) {
    PLX_LOG_ERROR(deviceId_, "Reply length (%u) is not the announced (%u)", received, total);
    return false;
  }
  const uint32_t capacity = *length;
  if (!R3XControlRecords::Unpack({exchange + kCountSize, received}, status, count,
                                 {buffer, capacity}, length)) {
    PLX_LOG_ERROR(deviceId_, "Reply records do not match the announced sizes");
    return false;
  }
  return true;
}

}  // namespace plx
