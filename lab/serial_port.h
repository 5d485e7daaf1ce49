// A phone's serial port as the host sees it: the receive queue, the line
// settings and time-outs of the port, and the phone's side (a script of
// answers, then an optional responder such as the AT modem).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "lab/lab_driver.h"
#include "lab/phone_side.h"
#include "lab/text_util.h"

namespace plx::lab {

// Bytes the phone sends after a pause, once the rest of its answer is out.
struct LaterBytes {
  uint32_t pauseMs = 0;
  Bytes bytes;
};

// The phone's side of a serial port: what it answers to the host's bytes.
class SerialResponder {
 public:
  virtual ~SerialResponder() = default;
  virtual Bytes OnHostBytes(const uint8_t* data, size_t size) = 0;
  // How the answers to the next bytes go wrong (a lab fault; 0 for none).
  virtual void SetReplyFaults(uint32_t faults) {}
  // What the answer just given sends after a pause, if anything.
  virtual std::optional<LaterBytes> TakeLater() { return std::nullopt; }
};

// Switches the phone to a mode; false when the phone has no such mode.
using ModeSwitchRequest = std::function<bool(int mode)>;

// Its phone side's unit is the bytes of one write; an answer is bytes on the
// line, which the host's reads find in the receive queue.
class SerialPort : public LabDriver, public PhoneSide {
 public:
  // I/O control of the maker's modem filter driver: a USB setup packet with
  // the mode in wIndex.
  static constexpr uint32_t kIoctlModemFilterSwitch = 0x90000004;
  static constexpr size_t kReceiveQueueLimit = 64 * 1024;

  SerialPort(std::unique_ptr<SerialResponder> responder, bool modemFilter,
             ModeSwitchRequest switchMode);

  IoOutcome IoControl(const IoRequest& request, WaitContext& wait) override;
  IoOutcome Read(uint8_t* buffer, uint32_t size, WaitContext& wait) override;
  IoOutcome Write(const uint8_t* data, uint32_t size, WaitContext& wait) override;
  SerialPort* Serial() override { return this; }
  PhoneSide* Side(uint32_t service) override { return service == 0 ? this : nullptr; }

  // A write of which the phone takes only the first `sent` bytes: waits out
  // the write time-outs (for ever when there are none), then succeeds with
  // those bytes, as a timed-out write does on Windows.
  IoOutcome StalledWrite(const uint8_t* data, uint32_t size, uint32_t sent, WaitContext& wait);

  // Bytes the phone sends to the host. The caller notifies the port's
  // condition (Lock().changed) so that waiting reads see them.
  void Deliver(const uint8_t* data, size_t size);
  void SetReplyFaults(uint32_t faults);

  const os::Dcb& State() const { return dcb_; }
  void SetState(const os::Dcb& dcb) { dcb_ = dcb; }
  const os::CommTimeouts& Timeouts() const { return timeouts_; }
  void SetTimeouts(const os::CommTimeouts& timeouts) { timeouts_ = timeouts; }
  void Purge(uint32_t flags);
  uint32_t TakeErrors();
  uint32_t InQueue();

 private:
  using Clock = std::chrono::steady_clock;
  struct InFlight {
    Clock::time_point due;
    Bytes bytes;
  };

  // Why a waiting transfer started at `epoch` must end, 0 to go on.
  uint32_t AbortError(WaitContext& wait, uint64_t epoch, uint64_t current) const;
  IoOutcome ModemFilterSwitch(const IoRequest& request);
  // The phone takes bytes the host wrote: a script answers them, else the
  // responder.
  void Take(const uint8_t* data, size_t size);
  void Send(const Bytes& answer) override { Deliver(answer.data(), answer.size()); }
  // Moves the bytes whose time has come into the receive queue.
  void Arrive();

  std::unique_ptr<SerialResponder> responder_;
  bool modemFilter_;
  ModeSwitchRequest switchMode_;
  std::deque<uint8_t> rx_;
  Clock::time_point lastArrival_{};
  std::deque<InFlight> inFlight_;  // sent by the phone, not yet arrived; in order
  os::Dcb dcb_;
  os::CommTimeouts timeouts_;
  uint32_t errors_ = 0;
  uint64_t readEpoch_ = 0;   // advanced by a receive abort
  uint64_t writeEpoch_ = 0;  // advanced by a transmit abort
};

}  // namespace plx::lab
