#include "discovery/usb_monitor_window.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/registered_messages.h"
#include "core/worker_thread.h"
#include "discovery/device_block.h"
#include "discovery/device_id_mgr.h"
#include "discovery/interface_classes.h"
#include "discovery/usb_utility.h"
#include "plx/plx_core.h"
#include "session/c_usb_session.h"
#include "session/session_iterator.h"
#include "session/session_mgr.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "thread";
constexpr uint32_t kHandled = 1;
constexpr uint32_t kDropped = 0;
constexpr os::LResult kTrue = 1;
constexpr size_t kBroadcastNameOffset = offsetof(os::DeviceBroadcastInterface, name);
// In the USB device descriptor.
constexpr size_t kVendorIdOffset = 8;
constexpr size_t kProductIdOffset = 10;

uint16_t Le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

uint32_t Tick() { return os::TickCount(); }

void LowerInPlace(std::string& text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

// Returns null when there is no memory for the event. The tick is taken here, so it shows when the
// report came and not when its turn in the queue did.
std::unique_ptr<DeviceEvent> MakeEvent(std::string path, uint32_t eventType, const Guid& guid) {
  std::unique_ptr<DeviceEvent> event(new (std::nothrow) DeviceEvent);
  if (!event) return nullptr;
  event->tick = Tick();
  event->devicePath = std::move(path);
  event->eventType = eventType;
  event->interfaceClass = ToPlxGuid(guid);
  return event;
}

DeviceIDMgr& DeviceIds() { return Supervisor::Instance().GetDeviceIDMgr(); }

}  // namespace

// Empty slots are skipped, so this does nothing when the thread has already unregistered at the
// end of its loop.
USBMonitorWindow::~USBMonitorWindow() { UnregisterNotifications(); }

bool USBMonitorWindow::RegisterNotifications() {
  size_t slot = 0;
  // Each class takes the next slot, so the table may hold at most kRegistrationSlots classes. A
  // failure leaves the earlier registrations in place; the thread's CreateWindow then calls
  // UnregisterNotifications to undo them.
  for (const Guid& guid : kWatchedClasses) {
    os::DeviceBroadcastInterface filter;
    filter.size = sizeof filter;
    filter.deviceType = os::kDbtDevtypDeviceInterface;
    filter.classGuid = guid;
    registrations_[slot] =
        os::Devices().RegisterNotification(Handle(), &filter, os::kDeviceNotifyWindowHandle);
    if (registrations_[slot] == nullptr) {
      PLX_LOG_ERROR_LAST(kNoDeviceId, "RegisterNotification failed");
      return false;
    }
    ++slot;
  }
  return true;
}

void USBMonitorWindow::UnregisterNotifications() {
  for (os::NotificationHandle& registration : registrations_) {
    if (registration == nullptr) continue;
    if (!os::Devices().UnregisterNotification(registration)) {
      PLX_LOG_ERROR_LAST(kNoDeviceId, "Unregister notification failed");
    }
    // The slot is cleared even after a failed call, so a later call does not try the same handle
    // again.
    registration = nullptr;
  }
}

void USBMonitorWindow::EnumeratePresent() {
  for (const Guid& guid : kWatchedClasses) {
    if (guid == kUsbHubInterfaceClass) continue;  // the device-ID manager's start did hubs
    const std::vector<std::string> paths = UsbUtility::EnumerateInterfaces(guid);
    if (paths.empty()) continue;
    PLX_LOG_INFO(kNoDeviceId, "GUID[1] = %08x, size = (%d)", guid.data1,
                 static_cast<int>(paths.size()));
    for (const std::string& path : paths) {
      // The stop's quit message waits behind this loop: it ends here, in time.
      if (WorkerThread::CallerStopping()) {
        PLX_LOG_INFO(kNoDeviceId, "The stop came while present interfaces were announced");
        return;
      }
      std::unique_ptr<DeviceEvent> event = MakeEvent(path, kEventArrival, guid);
      if (!event) {
        PLX_LOG_ERROR(kNoDeviceId, "No memory");
        break;
      }
      Deliver(std::move(event));
    }
  }
}

// False leaves the message to the caller, and `result` is then untouched.
bool USBMonitorWindow::HandleMessage(uint32_t message, os::WParam wParam, os::LParam lParam,
                                     os::LResult& result) {
  if (message == os::kWmDeviceChange) {
    result = OnDeviceChange(wParam, lParam);
  } else if (message == os::kWmTimer) {
    OnWindowTimer(wParam);
    result = 0;
  } else if (message == RegisteredMessages::Get().postpone) {
    OnPostpone(reinterpret_cast<PostponedEvent*>(wParam));
    result = 0;
  } else {
    return false;
  }
  return true;
}

os::LResult USBMonitorWindow::OnDeviceChange(os::WParam eventType, os::LParam data) {
  if (eventType == os::kDbtDevNodesChanged) {
    PLX_LOG_INFO(kNoDeviceId, "DBT_DEVNODES_CHANGED");
    return kTrue;
  }
  if (data == 0) return kTrue;
  if (eventType != kEventArrival && eventType != kEventRemoval) return kTrue;
  // Only the header may be read until the type and the size have been checked, since other kinds
  // of broadcast record share nothing more than that.
  const auto* record = reinterpret_cast<const os::DeviceBroadcastInterface*>(data);
  if (record->deviceType != os::kDbtDevtypDeviceInterface) return kTrue;
  // The class and the path lie past the header: a record that ends before
  // them is not read past its end.
  if (record->size < kBroadcastNameOffset) return kTrue;
  // Everything needed is copied first; the record is not read again.
  const Guid interfaceClass = record->classGuid;
  // The name runs to its NUL, but never past the size the record gives.
  const size_t room = record->size > kBroadcastNameOffset ? record->size - kBroadcastNameOffset : 0;
  std::string path(record->name, strnlen(record->name, room));
  std::unique_ptr<DeviceEvent> event =
      MakeEvent(std::move(path), static_cast<uint32_t>(eventType), interfaceClass);
  if (!event) {
    PLX_LOG_ERROR(kNoDeviceId, "No memory");
    return kTrue;
  }
  Deliver(std::move(event));
  return kTrue;
}

// When an event is already being handled this only queues the new one, and the HandleWaiting loop
// further up the stack picks it up. Otherwise the event is handled before this returns.
void USBMonitorWindow::Deliver(std::unique_ptr<DeviceEvent> event) {
  try {
    waiting_.push_back(std::move(event));
  } catch (const std::bad_alloc&) {
    PLX_LOG_ERROR(kNoDeviceId, "No memory");
    return;
  }
  if (!handling_) HandleWaiting();
}

void USBMonitorWindow::HandleWaiting() {
  handling_ = true;
  // The queue is tested again after each event because handling one can let further reports in.
  // The event is taken off the queue first and lives in this scope until it has been handled.
  while (!waiting_.empty()) {
    std::unique_ptr<DeviceEvent> event = std::move(waiting_.front());
    waiting_.pop_front();
    HandleEvent(*event);
  }
  handling_ = false;
}

uint32_t USBMonitorWindow::HandleEvent(DeviceEvent& event) {
  // A thread that the stop gave up on handles no event: the library it
  // would report to has stopped (or started again with a monitor of its own).
  // Nor does one the stop has asked to end: the sessions go with the stop.
  if (WorkerThread::CallerAbandoned() || WorkerThread::CallerStopping()) return kDropped;
  LowerInPlace(event.devicePath);
  if (UsbUtility::ValidateInterfacePath(event.devicePath) != kUsbOk) return 0;
  if (ToGuid(event.interfaceClass) == kUsbHubInterfaceClass) {
    PLX_LOG_INFO(kNoDeviceId, "(%x) - HUB = (%s)", event.eventType, event.devicePath.c_str());
    return DeviceIds().OnHubEvent(event.devicePath, event.eventType == kEventRemoval);
  }
  PLX_LOG_INFO(kNoDeviceId, "(%x) - %s", event.eventType, event.devicePath.c_str());
  return event.eventType == kEventArrival ? OnArrival(event) : OnRemoval(event);
}

uint32_t USBMonitorWindow::OnArrival(DeviceEvent& event) {
  DeviceBlock block;
  if (UsbUtility::GetHubLocation(event.devicePath, block.hubLocation) != kUsbOk ||
      !DeviceIds().MakeDeviceTid(block.hubLocation, event.deviceKey)) {
    return Refuse(event, block, PLX_UNSERVED_TOPOLOGY);
  }
  // The hub requests may have taken long: the sessions found now may be a
  // later start's.
  if (WorkerThread::CallerAbandoned()) return kDropped;

  SessionIterator sessions;
  std::shared_ptr<Session> created;
  Session* session = nullptr;
  std::string deviceInstanceId;
  if (sessions.FindByKey(event.deviceKey)) {
    session = sessions.Get();
  } else if (UsbUtility::GetUsbDeviceInstanceId(event.devicePath, deviceInstanceId) == kUsbOk &&
             FindMovedPhone(deviceInstanceId, sessions)) {
    session = sessions.Get();
    PLX_LOG_INFO(session->GetId(), "Moved to (%s) before its removal: joins its session",
                 event.deviceKey.c_str());
    event.deviceKey = session->GetDeviceKey();
  } else {
    uint32_t refusal = 0;
    created = CreateSession(event, block, refusal);
    if (!created) {
      return refusal != 0 ? Refuse(event, block, refusal, std::move(deviceInstanceId)) : kDropped;
    }
    // Refused when the stop gave up on this thread meanwhile.
    if (Supervisor::Instance().GetSessionMgr().Insert(created) != kOk) return kDropped;
    session = created.get();
    if (!deviceInstanceId.empty()) {
      RememberPhone(deviceInstanceId, *session);
      unserved_.Served(deviceInstanceId);
    }
  }
  event.deviceId = session->GetId();
  session->OnInterfaceArrival(&event);
  return kHandled;
}

bool USBMonitorWindow::FindMovedPhone(const std::string& deviceInstanceId,
                                      SessionIterator& sessions) {
  auto known = phones_.find(deviceInstanceId);
  if (known == phones_.end()) return false;
  const PhoneSession phone = known->second;
  // Only the "usb" thread removes interfaces, so a session found live here
  // stays live until this arrival has joined it.
  if (sessions.FindById(phone.deviceId) && sessions.Get()->GetStamp() == phone.stamp &&
      !sessions.Get()->IsLeaving()) {
    return true;
  }
  sessions.Release();
  phones_.erase(known);
  return false;
}

void USBMonitorWindow::RememberPhone(const std::string& deviceInstanceId, const Session& session) {
  try {
    phones_[deviceInstanceId] = {session.GetId(), session.GetStamp()};
  } catch (const std::bad_alloc&) {
    PLX_LOG_ERROR(kNoDeviceId, "No memory");
  }
}

void USBMonitorWindow::ForgetPhone(const Session& session) {
  std::erase_if(phones_,
                [&](const auto& entry) { return entry.second.stamp == session.GetStamp(); });
}

std::shared_ptr<Session> USBMonitorWindow::CreateSession(DeviceEvent& event, DeviceBlock& block,
                                                         uint32_t& refusal) {
  // The hub location was found for this very event a moment ago: asking the
  // hub again would repeat two walks up the tree and a port scan.
  refusal = PLX_UNSERVED_DESCRIPTORS;
  if (UsbUtility::ReadDescriptors(block) != kUsbOk) return nullptr;
  refusal = PLX_UNSERVED_VENDOR;
  if (!UsbUtility::IsVendorAccepted(block.deviceDescriptor)) return nullptr;
  refusal = PLX_UNSERVED_NO_ID;
  if (DeviceIds().Allocate(event, block) == kNoDeviceId) {
    // The stop's abandon refuses every ID: that phone is not refused.
    if (WorkerThread::CallerAbandoned()) refusal = 0;
    return nullptr;
  }
  refusal = PLX_UNSERVED_NO_MEMORY;
  try {
    return std::make_shared<CUSBSession>(event, block);
  } catch (const std::bad_alloc&) {
    PLX_LOG_ERROR(kNoDeviceId, "No memory");
    return nullptr;
  }
}

uint32_t USBMonitorWindow::Refuse(const DeviceEvent& event, const DeviceBlock& block,
                                  uint32_t reason, std::string deviceInstanceId) {
  if (deviceInstanceId.empty() &&
      UsbUtility::GetUsbDeviceInstanceId(event.devicePath, deviceInstanceId) != kUsbOk) {
    UsbUtility::GetInstanceId(event.devicePath, deviceInstanceId);  // the interface's own node
  }
  UnservedDevices::Device device;
  device.tid = event.deviceKey;
  device.hub = block.hubLocation;
  device.reason = reason;
  const bool described = reason != PLX_UNSERVED_TOPOLOGY && reason != PLX_UNSERVED_DESCRIPTORS;
  if (described) {
    device.vendorId = Le16(block.deviceDescriptor + kVendorIdOffset);
    device.productId = Le16(block.deviceDescriptor + kProductIdOffset);
  }
  try {
    const bool first = unserved_.Refused(deviceInstanceId, event.devicePath, std::move(device));
    if (first && reason == PLX_UNSERVED_VENDOR) {
      PLX_LOG_WARNING(kNoDeviceId, "Vendor vid_%04x is not served: no session for (%s)",
                      Le16(block.deviceDescriptor + kVendorIdOffset), event.deviceKey.c_str());
    }
  } catch (const std::bad_alloc&) {
    PLX_LOG_ERROR(kNoDeviceId, "No memory");
  }
  return kDropped;
}

uint32_t USBMonitorWindow::OnRemoval(DeviceEvent& event) {
  SessionIterator sessions;
  if (sessions.FindByInterface(event.devicePath)) {
    Session* session = sessions.Get();
    event.deviceId = session->GetId();
    session->OnInterfaceRemoval(&event);
    if (session->IsLeaving()) ForgetPhone(*session);
  } else {
    unserved_.Left(event.devicePath);
  }
  return 0;
}

void USBMonitorWindow::OnPostpone(PostponedEvent* record) {
  if (record == nullptr) {
    PLX_ASSERT(false);
    return;
  }
  // The message carried the record as a bare pointer, and ownership is taken here so that each way
  // out frees it or hands it to pending_.
  std::unique_ptr<PostponedEvent> owned(record);
  PLX_ASSERT(static_cast<int32_t>(record->delay) > 0);
  // The record's address serves as the timer ID: it is unique for as long as the record lives,
  // which is until its timer has been handled.
  const auto timerId = reinterpret_cast<std::uintptr_t>(record);
  if (!os::SetTimer(Handle(), timerId, record->delay)) return;  // the record goes with `owned`
  PLX_LOG_INFO(record->deviceId, "Set timer, Delayed = (%d), interface = (%d)",
               static_cast<int>(record->event), static_cast<int>(record->value));
  // Storing the record after starting the timer is in time, because this same thread handles the
  // timer message and is still busy here.
  pending_[timerId] = std::move(owned);
}

void USBMonitorWindow::OnWindowTimer(std::uintptr_t timerId) {
  // A window timer repeats until it is killed, so this makes it fire once.
  os::KillTimer(Handle(), timerId);
  auto found = pending_.find(timerId);
  if (found == pending_.end()) return;  // not one of ours
  // The record leaves the map before the session sees it, so messages that come in during OnTimer
  // may change pending_ freely. It is freed when this method returns.
  std::unique_ptr<PostponedEvent> record = std::move(found->second);
  pending_.erase(found);
  PLX_LOG_INFO(record->deviceId, "OnTimer, event = (%d)", static_cast<int>(record->event));
  if (WorkerThread::CallerAbandoned()) return;
  // The timer's event is told before a report that comes meanwhile.
  const bool nested = handling_;
  handling_ = true;
  {
    // The scope ends the iterator before the waiting events are handled, since they open iterators
    // of their own.
    SessionIterator sessions;
    if (sessions.FindById(record->deviceId)) sessions.Get()->OnTimer(record.get());
  }
  if (!nested) HandleWaiting();
}

}  // namespace plx
