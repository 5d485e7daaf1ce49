// The virtual lab's device stack: answers every DeviceStack hook from a
// machine model (LabMachine), and lets tests and hosts plug, unplug, switch
// and break phones while the library runs. Its jobs have a file each:
// lab_device_stack.cpp (control of the lab, system and WinUSB hooks), _tree
// (configuration manager and SetupAPI), _notifications, _files (files and
// handles), _io (I/O controls, reads, writes, serial ports), _overlapped
// (kept requests, their results and cancellation) and _phone_side (the
// phone's side of every function, as a test or a host plays it).
//
// Locking, outermost first:
// - mutex_, the tree lock, guards the machine (topology, phones, device
//   nodes and interfaces), the sets, the registrations, the orphans and the
//   lab's winusb.dll. A change of the machine is made under it at once (so
//   that transfers to a removed device end at once); the thread that made it
//   then sends its notifications in order, without any lock of the lab.
//   Window procedures may call any hook meanwhile, and change the machine
//   again.
// - each driver's own lock (LabDriver::Lock) guards the driver's state and
//   the requests on its files; a transfer takes only that one (and its
//   handle's slot in files_), so that transfers on different phones run side
//   by side. A blocking transfer waits on the driver's condition, which
//   releases it. Hubs, which answer from the topology, run under the tree
//   lock too.
// - innermost: the faults, the handle table's slots, the scheduler, and a
//   function's phone side (PhoneSide), which a waiter for the host's bytes
//   holds alone.
// A handle's file is pinned (shared) for the length of each call on it: a
// close or a removal meanwhile ends the call's request, faithfully, and
// nothing it touches is destroyed under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lab/drivers/lab_winusb.h"
#include "lab/lab_faults.h"
#include "lab/lab_machine.h"
#include "lab/lab_scheduler.h"
#include "lab/network/switching_service.h"
#include "lab/stack/device_tree.h"
#include "lab/stack/handle_table.h"
#include "lab/stack/notification_center.h"
#include "os/device_stack.h"

namespace plx::lab {

class LabDeviceStack : public os::DeviceStack {
 public:
  // How long CancelIo and CloseDevice wait for a driver that holds its
  // requests before they return with the requests still running.
  static constexpr uint32_t kCancelWaitMs = 500;
  // Windows 7, the system the lab stands for unless told otherwise.
  static constexpr uint32_t kDefaultSystemMajor = 6;
  static constexpr uint32_t kDefaultSystemMinor = 1;

  LabDeviceStack();  // the default machine
  ~LabDeviceStack() override;

  // --- Control of the lab (any thread) --------------------------------------
  // Replaces the machine: everything present leaves, then the new one arrives.
  void Load(const LabSpec& spec);
  LabError Plug(const std::string& port, const std::string& model, int mode,
                const std::string& serial);
  LabError Unplug(const std::string& port);
  // Leaves the bus now and comes back in `mode` after the model's delay.
  LabError SwitchMode(const std::string& port, int mode);
  void AddFault(const Fault& fault);
  void ClearFaults(const std::string& path);
  // The driver of USB interface `usbInterface` (-1 all) of the phone on
  // `port` lets go of the requests it holds: each ends with
  // ERROR_OPERATION_ABORTED. False when it held none.
  bool Release(const std::string& port, int usbInterface);
  // The phone's side of the function on USB interface `usbInterface` of the
  // phone on `port` (`service`: 0, or the TCP port of one of a network
  // function's services), as a test or a host plays it (see PhoneSide):
  // sends an answer now (a request waiting at the device for one takes
  // it) / answers a script / tells what the host sent (at most `capacity`
  // bytes; more leaves them there, kBufferTooSmall, and `*needed` says how
  // many there are) / waits until the host has sent `size` bytes.
  LabError Respond(const std::string& port, int usbInterface, uint32_t service, const Bytes& data);
  LabError Script(const std::string& port, int usbInterface, uint32_t service, Bytes expect,
                  Bytes reply);
  LabError Received(const std::string& port, int usbInterface, uint32_t service, size_t capacity,
                    Bytes* data, size_t* needed);
  LabError WaitReceived(const std::string& port, int usbInterface, uint32_t service, size_t size,
                        uint32_t timeoutMs);
  // The open device files of the driver of `usbInterface` (-1 all) of the
  // phone on `port`.
  uint32_t OpenFiles(const std::string& port, int usbInterface);
  // The requests that the driver of `usbInterface` (-1 all) of the phone on
  // `port` keeps now: overlapped ones not ended, synchronous calls waiting.
  uint32_t HeldRequests(const std::string& port, int usbInterface);
  // The switching service on 127.0.0.1 port 12000 (see SwitchingService):
  // false when the port is taken. A load stops it.
  bool StartSwitchingService(ServiceAnswer answer, uint32_t status);
  void StopSwitchingService();
  uint32_t SwitchingServiceRequests();
  // The loopback addresses of the network function on USB interface
  // `usbInterface` of the phone on `port`: its adapter's and the phone's.
  LabError NetworkAddresses(const std::string& port, int usbInterface, std::string* host,
                            std::string* device);
  // What GetSystemVersion answers; every load sets it back to 6.1.
  void SetSystemVersion(uint32_t major, uint32_t minor);
  // Waits until every delayed action (mode switches) has run.
  bool WaitIdle(uint32_t timeoutMs);
  // The lab's millisecond tick: the system's, moved down to a multiple of the
  // step (a lab file's "tickStepMs", or SetTickStep) when that is above 1.
  uint32_t TickCount() const;
  void SetTickStep(uint32_t stepMs) { tickStepMs_.store(stepMs); }
  // Whether winusb.dll is there to be loaded (a lab file's "winUsb"); a
  // module loaded before stays loaded, as it does on Windows.
  void SetWinUsbInstalled(bool installed) { winUsbInstalled_.store(installed); }
  // When the lab last began to send an interface arrival (steady clock, ns);
  // 0 before the first. For measuring what follows the arrival alone.
  int64_t LastArrivalSentNs() const { return lastArrivalSentNs_.load(); }

  // --- DeviceStack ------------------------------------------------------------
  os::NotificationHandle RegisterNotification(os::WindowHandle recipient,
                                              const os::DeviceBroadcastInterface* filter,
                                              uint32_t flags) override;
  bool UnregisterNotification(os::NotificationHandle handle) override;
  os::ConfigRet LocateDevNode(os::DevInst* node, const char* instanceId, uint32_t flags) override;
  os::ConfigRet GetParentNode(os::DevInst* parent, os::DevInst node, uint32_t flags) override;
  os::ConfigRet GetChildNode(os::DevInst* child, os::DevInst node, uint32_t flags) override;
  os::ConfigRet GetSiblingNode(os::DevInst* sibling, os::DevInst node, uint32_t flags) override;
  os::ConfigRet GetDeviceId(os::DevInst node, char* buffer, uint32_t length,
                            uint32_t flags) override;
  os::ConfigRet GetDeviceIdSize(uint32_t* length, os::DevInst node, uint32_t flags) override;
  os::ConfigRet GetNodeRegistryProperty(os::DevInst node, uint32_t property, uint32_t* type,
                                        void* buffer, uint32_t* length, uint32_t flags) override;
  os::DeviceInfoSet GetClassDevs(const os::Guid* classGuid, const char* enumerator,
                                 os::WindowHandle parent, uint32_t flags) override;
  bool EnumDeviceInterfaces(os::DeviceInfoSet set, const os::Guid& interfaceClass, uint32_t index,
                            os::DeviceInterfaceData* data) override;
  bool GetDeviceInterfaceDetail(os::DeviceInfoSet set, const os::DeviceInterfaceData& data,
                                void* detail, uint32_t size, uint32_t* required) override;
  bool DestroyDeviceInfoList(os::DeviceInfoSet set) override;
  os::DeviceHandle OpenDevice(const char* path, uint32_t access, uint32_t share, uint32_t creation,
                              uint32_t flags) override;
  bool IoControl(os::DeviceHandle handle, uint32_t code, const void* in, uint32_t inSize, void* out,
                 uint32_t outSize, uint32_t* returned, os::Overlapped* overlapped) override;
  bool ReadFile(os::DeviceHandle handle, void* buffer, uint32_t size, uint32_t* read,
                os::Overlapped* overlapped) override;
  bool WriteFile(os::DeviceHandle handle, const void* data, uint32_t size, uint32_t* written,
                 os::Overlapped* overlapped) override;
  bool GetOverlappedResult(os::DeviceHandle handle, os::Overlapped* overlapped,
                           uint32_t* transferred, bool wait) override;
  bool CancelIo(os::DeviceHandle handle) override;
  bool CancelIoEx(os::DeviceHandle handle, os::Overlapped* overlapped) override;
  bool CloseDevice(os::DeviceHandle handle) override;
  bool GetCommState(os::DeviceHandle handle, os::Dcb* dcb) override;
  bool SetCommState(os::DeviceHandle handle, const os::Dcb& dcb) override;
  bool GetCommTimeouts(os::DeviceHandle handle, os::CommTimeouts* timeouts) override;
  bool SetCommTimeouts(os::DeviceHandle handle, const os::CommTimeouts& timeouts) override;
  bool PurgeComm(os::DeviceHandle handle, uint32_t flags) override;
  bool ClearCommError(os::DeviceHandle handle, uint32_t* errors, os::ComStat* stat) override;
  bool GetSpecialFolderPath(int folder, char* path, uint32_t capacity) override;
  bool GetSystemDirectory(char* path, uint32_t capacity) override;
  os::ModuleHandle LoadModule(const char* path) override;
  os::Procedure GetProcedure(os::ModuleHandle module, const char* name) override;
  bool WinUsbInitialize(os::DeviceHandle file, os::WinUsbHandle* handle) override;
  bool WinUsbFree(os::WinUsbHandle handle) override;
  bool WinUsbGetCurrentAlternateSetting(os::WinUsbHandle handle, uint8_t* setting) override;
  bool WinUsbQueryInterfaceSettings(os::WinUsbHandle handle, uint8_t alternateIndex,
                                    os::UsbInterfaceDescriptor* descriptor) override;
  bool WinUsbQueryPipe(os::WinUsbHandle handle, uint8_t alternateIndex, uint8_t pipeIndex,
                       os::WinUsbPipeInformation* information) override;
  bool WinUsbSetPipePolicy(os::WinUsbHandle handle, uint8_t pipeId, uint32_t policy,
                           uint32_t length, const void* value) override;
  bool WinUsbReadPipe(os::WinUsbHandle handle, uint8_t pipeId, uint8_t* buffer, uint32_t length,
                      uint32_t* transferred, os::Overlapped* overlapped) override;
  bool WinUsbWritePipe(os::WinUsbHandle handle, uint8_t pipeId, const uint8_t* data,
                       uint32_t length, uint32_t* transferred, os::Overlapped* overlapped) override;
  bool WinUsbGetOverlappedResult(os::WinUsbHandle handle, os::Overlapped* overlapped,
                                 uint32_t* transferred, bool wait) override;
  bool GetSystemVersion(uint32_t* major, uint32_t* minor) override;
  uint32_t GetAdaptersInfo(os::AdapterInfo* buffer, uint32_t* size) override;

 private:
  enum class Transfer { kIoControl, kRead, kWrite };
  // A kept request that waits for the phone's answer, to run again when the
  // player sends one: its input is kept here (buffered I/O), its output
  // buffer is the caller's until the request ends, as on Windows.
  struct AwaitedRequest {
    Transfer kind = Transfer::kRead;
    uint32_t code = 0;
    Bytes input;
    uint8_t* out = nullptr;
    uint32_t outSize = 0;
  };
  struct PendingIo {
    os::Overlapped* overlapped = nullptr;  // the caller's; written when the request ends
    std::thread::id thread;
    std::optional<AwaitedRequest> awaited;
  };
  // A request that a thread runs in its driver or waits for (synchronous),
  // so that CancelIoEx from another thread can end it.
  struct RunningCall {
    const os::Overlapped* overlapped = nullptr;  // the caller's, or none
    bool cancelled = false;
  };
  // Lives while a handle refers to it, a call on it runs or its driver holds
  // a request on it. Every call pins it: cache lines of its own (with its
  // count, made with it), so that the files of two phones never share one.
  struct alignas(64) OpenFile {
    std::shared_ptr<LabDriver> driver;  // fixed at the open
    bool overlapped = false;            // opened with FILE_FLAG_OVERLAPPED; fixed
    // Guarded by the driver's lock:
    bool closed = false;
    std::vector<PendingIo> pending;  // requests the driver keeps
    int waiters = 0;                 // synchronous requests waiting for the driver
    uint64_t releases = 0;           // advanced when the driver lets its requests go
    // The requests threads run in the driver now; on those threads' stacks.
    std::vector<RunningCall*> calls;

    DriverLock& Lock() const { return driver->Lock(); }
  };
  struct SetMember {
    std::string path;
    os::Guid interfaceClass{};
  };
  class HandleWait;
  class CallScope;

  // Queues the messages of a change (mutex_ held); SendQueued sends what
  // is queued (mutex_ free).
  void Queue(const LabChanges& changes);
  void SendQueued();
  bool HoldsRequests(const OpenFile& file) const;
  void EndPending(OpenFile& file, bool callerOnly, std::unique_lock<std::mutex>& lock);
  void DropSettledOrphans();
  void AfterRemoval();
  // Every open or orphaned file (mutex_ held).
  std::vector<std::shared_ptr<OpenFile>> AllFiles() const;
  void StartSwitch(int phoneId, uint64_t generation, int mode, uint32_t delayMs);
  bool SwitchPhoneAt(const std::string& path, uint32_t mode);
  void RunSwitch(int phoneId, uint64_t generation, int mode);
  void PullPhone(const std::string& port);
  // Unplug of the phone `phoneId` if it is still on `port`.
  LabError UnplugPhone(const std::string& port, int phoneId);
  bool PullsOnTransfer(const OpenFile& file, Transfer kind, uint32_t code);
  std::shared_ptr<OpenFile> FindFile(os::DeviceHandle handle) const;
  const DeviceInterfaceEntry* FindEntry(const char* path, std::string* child);
  // Runs `action` on the serial port of the handle's driver, under its lock.
  template <typename Action>
  bool OnSerial(os::DeviceHandle handle, Action action);
  // Runs `action` on the phone side of a function (see Respond), under the
  // tree lock and its driver's lock.
  template <typename Action>
  LabError OnPhoneSide(const std::string& port, int usbInterface, uint32_t service, Action action);
  // The requests kept on the driver's files that wait for the phone's answer
  // run again (the tree lock and the driver's lock held).
  void RunAwaiting(const std::shared_ptr<LabDriver>& driver, std::unique_lock<std::mutex>& lock);
  bool Run(os::DeviceHandle handle, Transfer kind, const IoRequest& request, uint32_t* bytes,
           os::Overlapped* overlapped);
  IoOutcome Dispatch(OpenFile& file, const RunningCall& call, Transfer kind,
                     const IoRequest& request, std::unique_lock<std::mutex>& lock);
  bool Finish(const IoOutcome& outcome, uint32_t* bytes, os::Overlapped* overlapped);
  bool KeepPending(OpenFile& file, os::Overlapped* overlapped,
                   std::optional<AwaitedRequest> awaited);
  // `awaited`: the request runs again whenever its driver's state changes.
  bool AwaitDriver(OpenFile& file, const RunningCall& call, uint32_t* bytes,
                   os::Overlapped* overlapped, const std::optional<AwaitedRequest>& awaited,
                   std::unique_lock<std::mutex>& lock);
  static IoRequest RequestOf(const AwaitedRequest& awaited);
  bool MarkCancelled(OpenFile& file, const os::Overlapped* overlapped);
  void CompletePending(OpenFile& file, uint32_t error, bool callerOnly);
  os::ConfigRet Relative(os::DevInst* out, os::DevInst node, uint32_t flags, int which);

  std::mutex mutex_;                 // the tree lock
  std::condition_variable changed_;  // for the waits of the lab's winusb.dll, under mutex_
  DeviceTree tree_;
  LabFaults faults_;
  LabMachine machine_;
  NotificationCenter notifications_;
  // The messages of the changes not sent yet, in the order of the changes.
  std::deque<NotificationCenter::Message> outbox_;
  // One thread at a time sends the outbox, as Windows tells one change
  // after another: the thread that sends now, under mutex_. Others leave
  // their messages to it.
  bool sending_ = false;
  std::thread::id sender_;
  std::condition_variable told_;  // sending_ went false, under mutex_
  // The device files, found without mutex_.
  HandleTable<OpenFile> files_;
  std::map<uintptr_t, std::vector<SetMember>> sets_;
  // Closed files that a call may still use or whose driver still holds
  // requests: the requests end into their callers' records later, when the
  // driver lets them go.
  std::vector<std::shared_ptr<OpenFile>> orphans_;
  uintptr_t nextSet_ = 1;
  std::atomic<uint32_t> tickStepMs_{0};
  std::atomic<int64_t> lastArrivalSentNs_{0};
  std::atomic<bool> winUsbInstalled_{true};
  LabWinUsb winUsb_{mutex_, changed_, faults_,
                    [this](const std::string& port) { PullPhone(port); }};
  std::atomic<uint32_t> systemMajor_{kDefaultSystemMajor};
  std::atomic<uint32_t> systemMinor_{kDefaultSystemMinor};
  LabScheduler scheduler_;  // its thread ends before the rest goes
  // Guards the service's start and stop; never held with mutex_, since the
  // service's thread takes mutex_ to switch a phone.
  std::mutex serviceMutex_;
  // Last: its thread, which switches phones through the rest, ends first.
  SwitchingService switchingService_;
};

// The lab that the library and the C API share. Created on first use and
// never destroyed, so that no thread of it is joined while the process ends.
// Once it exists, the port's TickCount reads its clock.
LabDeviceStack& SharedLab();

}  // namespace plx::lab
