// What answers the device files of one function (a hub, a serial port, a
// switch driver). The lab calls a driver with the driver's own lock held
// (Lock()), so that the functions of different phones run side by side; a
// driver never calls back into the lab's public hooks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "os/device_stack.h"

namespace plx::lab {

class PhoneSide;
class SerialPort;

struct IoRequest {
  uint32_t code = 0;  // I/O control code; 0 for reads and writes
  const uint8_t* in = nullptr;
  uint32_t inSize = 0;
  uint8_t* out = nullptr;
  uint32_t outSize = 0;
  // The lab runs a request that waited for the phone again (IoOutcome::
  // AwaitPhone): what the host sent went on the wire the first time.
  bool again = false;
};

struct IoOutcome {
  // The driver keeps the request until it is cancelled, or, when it ignores
  // cancellation (a lab fault), until it is released or its device leaves.
  bool pending = false;
  uint32_t error = 0;  // Win32 error; 0 for success
  uint32_t bytes = 0;  // bytes transferred on success
  // Pending until the phone answers: the lab runs the request again when
  // the player sends the phone's answer (see PhoneSide), as a request that
  // waits at the device completes on Windows when the data comes.
  bool awaitsPhone = false;

  static IoOutcome Done(uint32_t bytes) { return {false, 0, bytes}; }
  static IoOutcome Fail(uint32_t error) { return {false, error, 0}; }
  static IoOutcome Pending() { return {true, 0, 0}; }
  static IoOutcome AwaitPhone() { return {true, 0, 0, true}; }
};

// One function's lock: it guards the driver's state (queues, firmware) and
// the lab's records of the requests on its files. `changed` is notified
// whenever something a waiting request of the function looks at changes.
// Cache lines of its own: the locks of two phones never share one.
struct alignas(64) DriverLock {
  std::mutex mutex;
  std::condition_variable changed;
};

// The lock a blocking driver call waits under: it is released while waiting.
struct WaitContext {
  std::unique_lock<std::mutex>& lock;
  std::condition_variable& changed;  // the driver's DriverLock::changed
  // Win32 error that ends the wait (cancel, close, removal), 0 to go on.
  virtual uint32_t AbortReason() const = 0;

 protected:
  WaitContext(std::unique_lock<std::mutex>& l, std::condition_variable& c) : lock(l), changed(c) {}
  ~WaitContext() = default;
};

// The generic driver: opens, refuses every transfer.
class LabDriver {
 public:
  virtual ~LabDriver() = default;

  virtual IoOutcome IoControl(const IoRequest& request, WaitContext& wait) {
    return IoOutcome::Fail(os::kErrorInvalidFunction);
  }
  virtual IoOutcome Read(uint8_t* buffer, uint32_t size, WaitContext& wait) {
    return IoOutcome::Fail(os::kErrorInvalidFunction);
  }
  virtual IoOutcome Write(const uint8_t* data, uint32_t size, WaitContext& wait) {
    return IoOutcome::Fail(os::kErrorInvalidFunction);
  }
  // Whether an I/O control moves data to or from the phone, so that the
  // faults on transfers apply to it as to reads and writes.
  virtual bool IsTransfer(uint32_t code) const { return false; }
  // An I/O control that the phone never answers (the never-complete fault):
  // it stays pending, unless the driver ends it on a time-out of its own.
  virtual IoOutcome Unanswered(const IoRequest& request, WaitContext& wait) {
    return IoOutcome::Pending();
  }
  // The serial-port side of the driver, or null when it is none.
  virtual SerialPort* Serial() { return nullptr; }
  // The phone's side of the function that a test or a host can play:
  // `service` 0 for the function itself, a TCP port for one of a network
  // function's services; null when there is none. Guarded by Lock().
  virtual PhoneSide* Side(uint32_t service) { return nullptr; }
  // The file `name` below the device's path (the part after its last "\"),
  // with a driver of its own; null when the driver has no such file.
  virtual std::shared_ptr<LabDriver> OpenChild(const std::string& name) { return nullptr; }

  // The lock of the driver's requests; a file below a device (a pipe) takes
  // its device's, whose state it shares.
  virtual DriverLock& Lock() { return lock_; }
  // Whether the driver answers from the machine's topology (a hub does), so
  // that its requests run under the lab's tree lock too.
  virtual bool ReadsTopology() const { return false; }

  // The device behind the driver has left: every later request fails. Any
  // thread; the lab wakes the driver's waiting requests afterwards.
  virtual void MarkGone() { gone_.store(true); }
  // The reference string of the driver's device interfaces (the part of
  // their paths after the class), empty for none: a network adapter's names
  // the adapter.
  virtual std::string ReferenceString() const { return {}; }
  virtual bool Gone() const { return gone_.load(); }

  // Where the driver's device sits, for the faults set there: the port path
  // and the USB interface number (-1 for a whole device or a hub). Set
  // before the driver is reachable, then read from any thread.
  void SetOwner(std::string port, int usbInterface) {
    ownerPort_ = std::move(port);
    ownerInterface_ = usbInterface;
  }
  const std::string& OwnerPort() const { return ownerPort_; }
  int OwnerInterface() const { return ownerInterface_; }

 private:
  DriverLock lock_;
  std::atomic<bool> gone_{false};
  std::string ownerPort_;
  int ownerInterface_ = -1;
};

}  // namespace plx::lab
