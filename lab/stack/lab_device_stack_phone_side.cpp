// The phone's side of every kind of function, as a test or a host plays it
// (see PhoneSide): one way to every side, under the tree lock and the
// function's driver's lock, so that what the player sends reaches the
// requests waiting for it as the function's own firmware would.
#include <chrono>

#include "lab/drivers/winusb_driver.h"
#include "lab/phone_side.h"
#include "lab/stack/lab_device_stack.h"

namespace plx::lab {

template <typename Action>
LabError LabDeviceStack::OnPhoneSide(const std::string& port, int usbInterface, uint32_t service,
                                     Action action) {
  std::lock_guard tree(mutex_);
  LabError error = LabError::kOk;
  std::shared_ptr<LabDriver> driver = machine_.FunctionAt(port, usbInterface, &error);
  if (driver == nullptr) return error;
  std::unique_lock lock(driver->Lock().mutex);
  PhoneSide* side = driver->Side(service);
  if (side == nullptr) return LabError::kNoInterface;
  return action(driver, *side, lock);
}

LabError LabDeviceStack::Respond(const std::string& port, int usbInterface, uint32_t service,
                                 const Bytes& data) {
  return OnPhoneSide(port, usbInterface, service,
                     [&](const std::shared_ptr<LabDriver>& driver, PhoneSide& side,
                         std::unique_lock<std::mutex>& lock) {
                       side.Respond(data);
                       RunAwaiting(driver, lock);
                       if (auto winUsb = std::dynamic_pointer_cast<WinUsbDriver>(driver))
                         winUsb_.PhoneAnswered(winUsb);
                       driver->Lock().changed.notify_all();
                       changed_.notify_all();
                       return LabError::kOk;
                     });
}

LabError LabDeviceStack::Script(const std::string& port, int usbInterface, uint32_t service,
                                Bytes expect, Bytes reply) {
  return OnPhoneSide(
      port, usbInterface, service,
      [&](const std::shared_ptr<LabDriver>&, PhoneSide& side, std::unique_lock<std::mutex>&) {
        side.AddScript(std::move(expect), std::move(reply));
        return LabError::kOk;
      });
}

LabError LabDeviceStack::Received(const std::string& port, int usbInterface, uint32_t service,
                                  size_t capacity, Bytes* data, size_t* needed) {
  return OnPhoneSide(
      port, usbInterface, service,
      [&](const std::shared_ptr<LabDriver>&, PhoneSide& side, std::unique_lock<std::mutex>&) {
        return side.TakeReceived(capacity, data, needed) ? LabError::kOk
                                                         : LabError::kBufferTooSmall;
      });
}

// The wait holds no lock of the lab: the host's transfers must run meanwhile.
// The driver, which holds the side, lives while the wait does.
LabError LabDeviceStack::WaitReceived(const std::string& port, int usbInterface, uint32_t service,
                                      size_t size, uint32_t timeoutMs) {
  std::shared_ptr<LabDriver> held;
  PhoneSide* side = nullptr;
  const LabError error = OnPhoneSide(port, usbInterface, service,
                                     [&](const std::shared_ptr<LabDriver>& driver, PhoneSide& found,
                                         std::unique_lock<std::mutex>&) {
                                       held = driver;
                                       side = &found;
                                       return LabError::kOk;
                                     });
  if (error != LabError::kOk) return error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  return side->WaitReceived(size, deadline) ? LabError::kOk : LabError::kTimedOut;
}

// Each kept request that waits for the phone runs again in its driver, as
// the request completes on Windows when the device sends its data; one that
// ends now ends into its caller's Overlapped.
void LabDeviceStack::RunAwaiting(const std::shared_ptr<LabDriver>& driver,
                                 std::unique_lock<std::mutex>& lock) {
  for (const auto& file : AllFiles()) {
    if (&file->Lock() != &driver->Lock()) continue;
    for (auto it = file->pending.begin(); it != file->pending.end();) {
      if (!it->awaited) {
        ++it;
        continue;
      }
      const RunningCall call{it->overlapped};
      const IoOutcome outcome =
          Dispatch(*file, call, it->awaited->kind, RequestOf(*it->awaited), lock);
      if (outcome.pending) {
        ++it;
        continue;
      }
      Finish(outcome, nullptr, it->overlapped);
      it = file->pending.erase(it);
    }
  }
}

}  // namespace plx::lab
