#include "interface/c_usb_interface.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "core/log.h"
#include "core/registered_messages.h"
#include "core/supervisor.h"
#include "discovery/usb_utility.h"
#include "interface/held_requests.h"
#include "interface/unique_device_handle.h"
#include "os/device_stack.h"
#include "os/port.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "usb_interface";

constexpr char kInterfaceSection[] = "USB_INTERFACE";
constexpr char kDelaySection[] = "DELAY_TIMER";

constexpr uint32_t kReadWrite = os::kGenericRead | os::kGenericWrite;
constexpr uint32_t kShareReadWrite = os::kFileShareRead | os::kFileShareWrite;
constexpr uint32_t kSwitchWaitMs = 2500;
constexpr uint32_t kInterfaceStringCapacity = 256;  // 255 characters and the NUL

// WaitForSingleObject's codes, as the log has always shown them.
constexpr int kWaitTimeoutCode = 258;  // WAIT_TIMEOUT
constexpr int kWaitFailedCode = -1;    // WAIT_FAILED

int WaitCode(os::WaitResult result) {
  return result == os::WaitResult::kTimeout ? kWaitTimeoutCode : kWaitFailedCode;
}

// Timer keys name a timer among all interfaces of a session, so two timers
// started within one tick must not share a key: each key is the tick, moved
// past the last key handed out when the tick has not advanced.
uint32_t NextTimerKey() {
  static std::atomic<uint32_t> lastKey{0};
  const uint32_t tick = os::TickCount();
  uint32_t last = lastKey.load();
  uint32_t key;
  do {
    key = static_cast<int32_t>(tick - last) > 0 ? tick : last + 1;
  } while (!lastKey.compare_exchange_weak(last, key));
  return key;
}

int32_t SettingOrDefault(const char* section, const std::string& key, int32_t fallback) {
  int32_t value = fallback;
  Supervisor::Instance().GetSettings().GetIntDefault(section, key, fallback, value);
  return value;
}

}  // namespace

// The switch driver's request. The driver writes `echo`, `returned` and
// the Overlapped until the request ends, which a driver may put off past
// its cancellation: then the record goes to HeldRequests instead of being
// freed.
struct SwitchRequest : RequestRecord {
  uint8_t mode = 0;
  uint8_t echo = 0;
  uint32_t returned = 0;
};

CUSBInterface::~CUSBInterface() = default;

void CUSBInterface::Attach(const uint8_t* descriptor, const DeviceEvent* event,
                           const std::string& pidText, const HubLocation& location) {
  PLX_ASSERT(descriptor != nullptr);
  PLX_ASSERT(event != nullptr);
  if (event == nullptr) return;
  PLX_ASSERT(event->deviceId != kNoDeviceId);
  PLX_ASSERT(!event->devicePath.empty());
  PLX_ASSERT(!pidText.empty());

  devicePath_ = event->devicePath;
  deviceId_ = event->deviceId;
  classGuid_ = event->interfaceClass;
  descriptor_ = descriptor;
  m_strPID = pidText;
  if (descriptor_ == nullptr) return;

  if (descriptor_[kInterfaceDescriptorString] == 0) {
    PLX_LOG_INFO(deviceId_, "No interface string");
    return;
  }
  ReadInterfaceString(location);
  if (m_eINTF == 0) LookUpInterfaceType();
  PLX_LOG_INFO(deviceId_, "m_eINTF = (%d)", static_cast<int>(m_eINTF));
}

// The session found the phone's hub and port at its first interface: asking
// the hub again from this interface's path would repeat two walks up the
// tree and a port scan, and find the same port.
void CUSBInterface::ReadInterfaceString(const HubLocation& location) {
  if (!interfaceString_.empty() || descriptor_ == nullptr) return;
  char text[kInterfaceStringCapacity] = {};
  if (UsbUtility::GetStringDescriptor(location, text, sizeof text,
                                      descriptor_[kInterfaceDescriptorString]) != kUsbOk) {
    return;
  }
  interfaceString_.assign(text, std::find(text, text + sizeof text, '\0'));
  PLX_LOG_INFO(deviceId_, "Interface string = (%s)", interfaceString_.c_str());
}

// The most specific key wins: this phone's interface, this phone, any phone
// with this interface string.
void CUSBInterface::LookUpInterfaceType() {
  const std::string keys[] = {m_strPID + "." + interfaceString_, m_strPID, interfaceString_};
  for (const std::string& key : keys) {
    const int32_t type = SettingOrDefault(kInterfaceSection, key, 0);
    if (type != 0) {
      m_eINTF = static_cast<uint32_t>(type);
      return;
    }
  }
}

uint32_t CUSBInterface::GetInterfaceNumber() const {
  if (descriptor_ == nullptr) return kNoInterfaceNumber;
  return descriptor_[kInterfaceDescriptorNumber];
}

uint32_t CUSBInterface::SwitchMode(uint32_t mode) {
  std::string switchPath;
  if (!UsbUtility::FindDeviceInterfacePath(devicePath_, &kSwitchDriverInterfaceClass, switchPath)) {
    return kInterfaceNotAvailable;
  }
  os::DeviceStack& devices = os::Devices();
  UniqueDeviceHandle device(devices.OpenDevice(switchPath.c_str(), kReadWrite, kShareReadWrite,
                                               os::kOpenExisting, os::kFileFlagOverlapped));
  if (!device) {
    PLX_LOG_ERROR_LAST(deviceId_, "Failed to create handle");
    return kInterfaceNoHandle;
  }
  auto request = std::unique_ptr<SwitchRequest>(new (std::nothrow) SwitchRequest);
  if (request == nullptr) {
    PLX_LOG_ERROR(deviceId_, "Memory error");
    return kInterfaceNoHandle;
  }
  request->done.reset(os::CreateEvent(true, false));
  if (!request->done) {
    PLX_LOG_ERROR_LAST(deviceId_, "Failed to create overlapped event");
    return kInterfaceNoHandle;
  }
  const uint32_t status = RunSwitchRequest(device.get(), std::move(request), mode);
  PLX_LOG_INFO(deviceId_, "HVXSWITCH, error = (%d)", static_cast<int>(status));
  return status;
}

// A request that the driver fails at once sets no event: only the call's own
// result tells it, so it is looked at before any wait.
uint32_t CUSBInterface::RunSwitchRequest(os::DeviceHandle device,
                                         std::unique_ptr<SwitchRequest> request, uint32_t mode) {
  os::DeviceStack& devices = os::Devices();
  request->mode = static_cast<uint8_t>(mode & 0xFF);
  request->echo = request->mode;
  request->overlapped.event = request->done.get();
  if (!devices.IoControl(device, kIoctlSwitchDriverMode, &request->mode, 1, &request->echo, 1,
                         &request->returned, &request->overlapped) &&
      os::LastError() != os::kErrorIoPending) {
    PLX_LOG_ERROR_LAST(deviceId_, "HVXSWITCH request failed");
    return kInterfaceNoCompletion;
  }
  const os::WaitResult wait = os::WaitForEvent(request->done.get(), kSwitchWaitMs);
  if (wait != os::WaitResult::kSignaled) {
    devices.CancelIo(device);
    PLX_LOG_ERROR(deviceId_, "HVXSWITCH overlapped error, (%d)", WaitCode(wait));
    if (HeldRequests::StillRunning(device, *request)) {
      PLX_LOG_ERROR(deviceId_, "HVXSWITCH request still held by the driver");
      HeldRequests::Instance().Keep(std::move(request));
    }
    return kInterfaceNoCompletion;
  }
  // Completion in time is success: a phone that obeys often leaves the bus
  // before the status phase, and the driver then ends the request with the
  // device's error.
  if (!devices.GetOverlappedResult(device, &request->overlapped, &request->returned, false)) {
    PLX_LOG_INFO(deviceId_, "HVXSWITCH request ended with error (%u)", os::LastError());
  }
  return kInterfaceOk;
}

uint32_t CUSBInterface::DelayFor(uint32_t event) {
  const std::string phoneKey = m_strPID + "." + std::to_string(event);
  int32_t delay = SettingOrDefault(kDelaySection, phoneKey, 0);
  if (delay == 0) {
    delay = SettingOrDefault(kDelaySection, std::to_string(event), kDefaultDelayMs);
  }
  return static_cast<uint32_t>(delay);
}

void CUSBInterface::StartDelayTimer(uint32_t event, uint32_t value) {
  StartDelayTimer(event, value, DelayFor(event));
}

void CUSBInterface::StartDelayTimer(uint32_t event, uint32_t value, uint32_t delayMs) {
  // The record belongs to the message once posted; the "usb" window frees it.
  std::unique_ptr<PostponedEvent> record(new (std::nothrow) PostponedEvent);
  if (!record) {
    PLX_LOG_ERROR(deviceId_, "Memory error");
    return;
  }
  record->delay = delayMs;
  PLX_ASSERT(record->delay != 0);
  record->key = NextTimerKey();
  record->deviceId = deviceId_;
  record->event = event;
  record->value = value;

  std::lock_guard<std::recursive_mutex> hold(timerLock_);
  pendingTimerKeys_.push_back(record->key);
  // Posted to the one window that frees it, so that a failed post (the
  // window gone at a stop) leaves the record here to be freed.
  if (Supervisor::Instance().GetDispatcher().PostToOwner(
          RegisteredMessages::Get().postpone, reinterpret_cast<os::WParam>(record.get()), 0)) {
    record.release();
    return;
  }
  pendingTimerKeys_.pop_back();
  PLX_LOG_ERROR(deviceId_, "Delay timer not started, event = (%d)", static_cast<int>(event));
}

void CUSBInterface::DispatchDelayTimer(const PostponedEvent* event) {
  PLX_ASSERT(event != nullptr);
  if (event == nullptr) return;
  PLX_ASSERT(event->deviceId == deviceId_);

  std::lock_guard<std::recursive_mutex> hold(timerLock_);
  auto pending = std::find(pendingTimerKeys_.begin(), pendingTimerKeys_.end(), event->key);
  if (pending == pendingTimerKeys_.end()) return;  // another interface's timer
  OnDelayTimer(event->event, event->value);
  // OnDelayTimer may have started timers, which moves the array: find it again.
  pending = std::find(pendingTimerKeys_.begin(), pendingTimerKeys_.end(), event->key);
  if (pending != pendingTimerKeys_.end()) pendingTimerKeys_.erase(pending);
}

}  // namespace plx
