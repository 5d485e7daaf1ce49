// Faults set on the lab by tests and hosts, by port path ("0.3") or hub path
// ("0", "0.2"). They stay until cleared, across replugs of the port, except
// a pull on transfer, which fires once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plx::lab {

enum class FaultKind {
  kHubRequest,      // the hub fails a request: arg = I/O control (0 any), error
  kMissingString,   // the phone stalls a string descriptor: arg = index
  kNeverComplete,   // the function's driver keeps requests: arg = USB interface (-1 all)
  kIoError,         // reads and writes fail: arg = USB interface (-1 all), error
  kPullOnTransfer,  // the phone is pulled when a transfer starts: arg = USB interface (-1 all)
  kIgnoreCancel,    // the driver holds the requests it keeps past a cancel or close: arg as above
  kWriteTimeout,    // serial writes time out: arg as above, error = bytes that go out first
  kOpenError,       // opening a device file fails: arg as above, error
  kDiagReply,       // the diagnostic firmware's replies go wrong: arg as above, error = mask
  kHubSlow,         // the hub answers every request late: arg = milliseconds
};

struct Fault {
  FaultKind kind = FaultKind::kHubRequest;
  std::string path;
  int64_t arg = 0;
  uint32_t error = 0;
};

// Any thread. Every transfer asks, on every phone: with no fault set the
// answer needs no lock, and the lock, taken otherwise, is the innermost of
// the lab's.
class LabFaults {
 public:
  static constexpr int kAnyInterface = -1;

  void Add(Fault fault);
  // Clears the faults at `path`; an empty path clears all.
  void Clear(const std::string& path);

  // For a connection request `port` is the port; 0 asks about the hub itself.
  uint32_t HubRequestError(const std::string& hubPath, int port, uint32_t code) const;
  // Milliseconds the hub takes before it answers a request; 0 normally.
  uint32_t HubDelayMs(const std::string& hubPath) const;
  bool StringMissing(const std::string& port, uint8_t index) const;
  bool NeverCompletes(const std::string& port, int usbInterface) const;
  uint32_t IoError(const std::string& port, int usbInterface) const;
  uint32_t OpenError(const std::string& port, int usbInterface) const;
  bool IgnoresCancel(const std::string& port, int usbInterface) const;
  // The bytes of a serial write that go out before it times out, or none
  // when writes do not time out.
  std::optional<uint32_t> WriteTimeoutAfter(const std::string& port, int usbInterface) const;
  // How the diagnostic firmware's replies go wrong: the masks of every such
  // fault at the function, joined.
  uint32_t DiagReplyFaults(const std::string& port, int usbInterface) const;
  // True once per fault: the fault is used up.
  bool TakePullOnTransfer(const std::string& port, int usbInterface);

 private:
  // The first such fault (mutex_ held), or null.
  const Fault* Find(FaultKind kind, const std::string& path, int usbInterface) const;
  // The first such fault's error, or none when there is no such fault.
  std::optional<uint32_t> ErrorOf(FaultKind kind, const std::string& path, int usbInterface) const;
  void Changed() { any_.store(!faults_.empty(), std::memory_order_release); }

  mutable std::mutex mutex_;
  std::atomic<bool> any_{false};  // whether faults_ holds any, read without mutex_
  std::vector<Fault> faults_;     // guarded by mutex_
};

}  // namespace plx::lab
