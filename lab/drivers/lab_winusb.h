// The lab's winusb.dll: WinUSB bindings of device files whose driver is a
// WinUsbDriver, and their pipe transfers. A transfer that does not end at
// once is kept until the phone answers, the pipe's time-out runs out
// (ERROR_SEM_TIMEOUT), the binding is freed or its file closed
// (ERROR_OPERATION_ABORTED), or the phone leaves (ERROR_DEVICE_NOT_CONNECTED);
// it ends into the caller's Overlapped and sets its event, as the system
// completes a request. One that fails at once sets nothing.
//
// Every call is made with the lab's lock held (the LabDeviceStack's), and
// a waiting call waits on the lab's condition, which releases it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lab/drivers/winusb_driver.h"
#include "lab/lab_faults.h"
#include "lab/lab_scheduler.h"
#include "os/device_stack.h"

namespace plx::lab {

class LabWinUsb {
 public:
  // Pulls the phone on a port off the bus at once (lab lock held).
  using Pull = std::function<void(const std::string& port)>;

  LabWinUsb(std::mutex& mutex, std::condition_variable& changed, LabFaults& faults, Pull pull)
      : mutex_(mutex), changed_(changed), faults_(faults), pull_(std::move(pull)) {}

  // `file` names the device file the binding belongs to.
  bool Initialize(std::shared_ptr<WinUsbDriver> driver, uintptr_t file, os::WinUsbHandle* handle);
  bool Free(os::WinUsbHandle handle);
  bool GetCurrentAlternateSetting(os::WinUsbHandle handle, uint8_t* setting);
  bool QueryInterfaceSettings(os::WinUsbHandle handle, uint8_t alternateIndex,
                              os::UsbInterfaceDescriptor* descriptor);
  bool QueryPipe(os::WinUsbHandle handle, uint8_t alternateIndex, uint8_t pipeIndex,
                 os::WinUsbPipeInformation* information);
  bool SetPipePolicy(os::WinUsbHandle handle, uint8_t pipeId, uint32_t policy, uint32_t length,
                     const void* value);
  bool ReadPipe(os::WinUsbHandle handle, uint8_t pipeId, uint8_t* buffer, uint32_t length,
                uint32_t* transferred, os::Overlapped* overlapped,
                std::unique_lock<std::mutex>& lock);
  bool WritePipe(os::WinUsbHandle handle, uint8_t pipeId, const uint8_t* data, uint32_t length,
                 uint32_t* transferred, os::Overlapped* overlapped,
                 std::unique_lock<std::mutex>& lock);
  bool GetOverlappedResult(os::WinUsbHandle handle, os::Overlapped* overlapped,
                           uint32_t* transferred, bool wait, std::unique_lock<std::mutex>& lock);

  // The device file was closed: its bindings' transfers end, aborted.
  void FileClosed(uintptr_t file);
  // Transfers on phones that have left end.
  void AfterRemoval();
  // CancelIoEx on the device file: its bindings' transfers, or the one on
  // `overlapped`, end aborted. False when there was none.
  bool CancelTransfers(uintptr_t file, const os::Overlapped* overlapped);
  // The phone's player sent an IN transfer: the reads waiting on the pipe
  // take it (lab lock held).
  void PhoneAnswered(const std::shared_ptr<WinUsbDriver>& driver) { DeliverIn(driver); }

 private:
  struct Binding {
    std::shared_ptr<WinUsbDriver> driver;
    uintptr_t file = 0;
    bool fileClosed = false;  // its transfers fail from then on
  };
  struct Transfer {
    uint64_t number = 0;
    uintptr_t binding = 0;
    std::shared_ptr<WinUsbDriver> driver;
    os::Overlapped* overlapped = nullptr;  // the caller's, or the synchronous call's own
    uint8_t* buffer = nullptr;             // reads only
    const uint8_t* data = nullptr;         // writes only
    uint32_t size = 0;
    uint8_t pipeId = 0;
    bool read = false;
    uint64_t timer = 0;  // the time-out's action; 0 for none
  };
  enum class Start { kDone, kFailed, kRunning };

  Binding* Find(os::WinUsbHandle handle);
  // The binding of a transfer on `pipeId` in the direction of `in`, or null
  // with the error set.
  Binding* ForTransfer(os::WinUsbHandle handle, uint8_t pipeId, bool in);
  bool Run(Binding& binding, Transfer transfer, uint32_t* transferred,
           std::unique_lock<std::mutex>& lock);
  Start Begin(Binding& binding, Transfer& transfer);
  bool WaitFor(os::Overlapped* overlapped, uint32_t* transferred,
               std::unique_lock<std::mutex>& lock);
  void Keep(Transfer transfer, uint32_t timeoutMs);
  void End(std::list<Transfer>::iterator transfer, uint32_t error, uint32_t bytes);
  void EndWhere(const std::function<bool(const Transfer&)>& which, uint32_t error);
  void DeliverIn(const std::shared_ptr<WinUsbDriver>& driver);
  // A read of the phone's IN packets under the pipe's policies.
  static BulkFunction::InRead ReadIn(WinUsbDriver& driver, const Transfer& transfer);
  void TimedOut(uint64_t number);

  std::mutex& mutex_;
  std::condition_variable& changed_;
  LabFaults& faults_;
  Pull pull_;
  std::map<uintptr_t, Binding> bindings_;
  std::list<Transfer> running_;  // oldest first
  uintptr_t nextBinding_ = 1;
  uint64_t nextTransfer_ = 1;
  LabScheduler timers_;  // last: its thread ends before the rest goes
};

}  // namespace plx::lab
