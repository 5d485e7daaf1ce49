#include "lab/serial_port.h"

#include <algorithm>
#include <optional>

namespace plx::lab {
namespace {

constexpr uint32_t kDefaultBaudRate = 9600;
constexpr size_t kSetupPacketSize = 8;
constexpr uint8_t kVendorRequestType = 0x40;
constexpr uint8_t kSwitchRequest = 0x01;
constexpr size_t kSetupIndexOffset = 4;

}  // namespace

SerialPort::SerialPort(std::unique_ptr<SerialResponder> responder, bool modemFilter,
                       ModeSwitchRequest switchMode)
    : responder_(std::move(responder)),
      modemFilter_(modemFilter),
      switchMode_(std::move(switchMode)) {
  dcb_.baudRate = kDefaultBaudRate;
  dcb_.dtrControl = os::kDtrControlEnable;
  dcb_.rtsControl = os::kRtsControlEnable;
}

IoOutcome SerialPort::IoControl(const IoRequest& request, WaitContext&) {
  if (Gone()) return IoOutcome::Fail(os::kErrorDeviceNotConnected);
  if (request.code == kIoctlModemFilterSwitch && modemFilter_) return ModemFilterSwitch(request);
  return IoOutcome::Fail(os::kErrorInvalidFunction);
}

IoOutcome SerialPort::ModemFilterSwitch(const IoRequest& request) {
  if (request.in == nullptr || request.inSize < kSetupPacketSize)
    return IoOutcome::Fail(os::kErrorInvalidParameter);
  if (request.in[0] != kVendorRequestType || request.in[1] != kSwitchRequest)
    return IoOutcome::Fail(os::kErrorInvalidParameter);
  int mode = GetLe16(&request.in[kSetupIndexOffset]);
  if (!switchMode_ || !switchMode_(mode)) return IoOutcome::Fail(os::kErrorGenFailure);
  return IoOutcome::Done(0);
}

uint32_t SerialPort::AbortError(WaitContext& wait, uint64_t epoch, uint64_t current) const {
  if (Gone()) return os::kErrorDeviceNotConnected;
  if (uint32_t reason = wait.AbortReason()) return reason;
  return epoch != current ? os::kErrorOperationAborted : 0;
}

IoOutcome SerialPort::Read(uint8_t* buffer, uint32_t size, WaitContext& wait) {
  if (Gone()) return IoOutcome::Fail(os::kErrorDeviceNotConnected);
  const os::CommTimeouts t = timeouts_;
  const uint64_t epoch = readEpoch_;
  const auto start = Clock::now();
  uint32_t got = 0;
  auto take = [&] {
    Arrive();
    while (got < size && !rx_.empty()) {
      buffer[got++] = rx_.front();
      rx_.pop_front();
    }
  };
  const bool maxInterval = t.readIntervalTimeout == os::kMaxDword;
  const bool returnAtOnce =
      maxInterval && t.readTotalTimeoutMultiplier == 0 && t.readTotalTimeoutConstant == 0;
  const bool firstBytes = maxInterval && t.readTotalTimeoutMultiplier == os::kMaxDword &&
                          t.readTotalTimeoutConstant > 0 &&
                          t.readTotalTimeoutConstant < os::kMaxDword;
  std::optional<Clock::time_point> total;
  if (firstBytes) {
    total = start + std::chrono::milliseconds(t.readTotalTimeoutConstant);
  } else if (!maxInterval && (t.readTotalTimeoutMultiplier || t.readTotalTimeoutConstant)) {
    uint64_t ms = uint64_t{t.readTotalTimeoutMultiplier} * size + t.readTotalTimeoutConstant;
    total = start + std::chrono::milliseconds(ms);
  }
  for (;;) {
    take();
    if (got == size || returnAtOnce || (firstBytes && got > 0)) return IoOutcome::Done(got);
    if (uint32_t error = AbortError(wait, epoch, readEpoch_)) return IoOutcome::Fail(error);
    std::optional<Clock::time_point> deadline = total;
    if (!maxInterval && t.readIntervalTimeout != 0 && got > 0) {
      auto interval =
          std::max(lastArrival_, start) + std::chrono::milliseconds(t.readIntervalTimeout);
      if (!deadline || interval < *deadline) deadline = interval;
    }
    if (deadline && Clock::now() >= *deadline) return IoOutcome::Done(got);
    if (!inFlight_.empty() && (!deadline || inFlight_.front().due < *deadline))
      deadline = inFlight_.front().due;
    if (deadline) {
      wait.changed.wait_until(wait.lock, *deadline);
    } else {
      wait.changed.wait(wait.lock);
    }
  }
}

IoOutcome SerialPort::Write(const uint8_t* data, uint32_t size, WaitContext& wait) {
  if (Gone()) return IoOutcome::Fail(os::kErrorDeviceNotConnected);
  Take(data, size);
  return IoOutcome::Done(size);
}

IoOutcome SerialPort::StalledWrite(const uint8_t* data, uint32_t size, uint32_t sent,
                                   WaitContext& wait) {
  sent = std::min(sent, size);
  if (sent > 0) Take(data, sent);
  const uint64_t epoch = writeEpoch_;
  uint64_t ms =
      uint64_t{timeouts_.writeTotalTimeoutMultiplier} * size + timeouts_.writeTotalTimeoutConstant;
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (uint32_t error = AbortError(wait, epoch, writeEpoch_)) return IoOutcome::Fail(error);
    if (ms != 0 && Clock::now() >= deadline) return IoOutcome::Done(sent);
    if (ms != 0) {
      wait.changed.wait_until(wait.lock, deadline);
    } else {
      wait.changed.wait(wait.lock);
    }
  }
}

void SerialPort::Take(const uint8_t* data, size_t size) {
  if (FromHost(data, size)) return;
  if (responder_) {
    Bytes reply = responder_->OnHostBytes(data, size);
    Deliver(reply.data(), reply.size());
    if (std::optional<LaterBytes> later = responder_->TakeLater()) {
      inFlight_.push_back(InFlight{Clock::now() + std::chrono::milliseconds(later->pauseMs),
                                   std::move(later->bytes)});
    }
  }
}

void SerialPort::Arrive() {
  while (!inFlight_.empty() && inFlight_.front().due <= Clock::now()) {
    Deliver(inFlight_.front().bytes.data(), inFlight_.front().bytes.size());
    inFlight_.pop_front();
  }
}

void SerialPort::SetReplyFaults(uint32_t faults) {
  if (responder_) responder_->SetReplyFaults(faults);
}

uint32_t SerialPort::InQueue() {
  Arrive();
  return static_cast<uint32_t>(rx_.size());
}

void SerialPort::Deliver(const uint8_t* data, size_t size) {
  if (size == 0) return;
  for (size_t i = 0; i < size; ++i) {
    if (rx_.size() >= kReceiveQueueLimit) {
      errors_ |= os::kCeRxOver;
      break;
    }
    rx_.push_back(data[i]);
  }
  lastArrival_ = Clock::now();
}

void SerialPort::Purge(uint32_t flags) {
  if (flags & os::kPurgeRxAbort) ++readEpoch_;
  if (flags & os::kPurgeTxAbort) ++writeEpoch_;
  if (flags & os::kPurgeRxClear) {
    Arrive();  // bytes due by now are in the port's queue, and go with it
    rx_.clear();
  }
}

uint32_t SerialPort::TakeErrors() {
  uint32_t errors = errors_;
  errors_ = 0;
  return errors;
}

}  // namespace plx::lab
