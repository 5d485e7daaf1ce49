#include "core/extension_operations.h"

#include <algorithm>
#include <memory>

#include "core/supervisor.h"
#include "core/text_field.h"
#include "discovery/device_id_mgr.h"
#include "discovery/hub_topology.h"
#include "discovery/usb_monitor_thread.h"
#include "interface/c_usb_lan_interface.h"
#include "plx/plx_core.h"
#include "session/session_iterator.h"
#include "session/session_mgr.h"
#include "session/usb_session_operations.h"

namespace plx {
namespace {

constexpr uint32_t kRangeMask = 0xF0000000u;
constexpr uint32_t kRangeBase = 0x20000000u;
constexpr char kUsbThread[] = "usb";

std::string HubTidOf(const std::string& hubPath) {
  for (const auto& [path, tid] : Supervisor::Instance().GetDeviceIDMgr().HubTids()) {
    if (path == hubPath) return tid;
  }
  return {};
}

void Fill(HubEntry& entry, const HubNode& hub) {
  entry = {};
  CopyText(entry.tid, hub.tid);
  CopyText(entry.parentTid, hub.parentTid);
  CopyText(entry.path, hub.path);
  CopyText(entry.controller, hub.controller);
  entry.portCount = hub.portCount;
  entry.parentPort = hub.parentPort;
}

bool StartupTold() {
  std::shared_ptr<WorkerThread> usb = Supervisor::Instance().GetThreadMgr().Find(kUsbThread);
  const auto* monitor = dynamic_cast<const USBMonitorThread*>(usb.get());
  // An RNDIS phone's services are told once its table has been read.
  return monitor != nullptr && monitor->StartupTold() && !CUSBLANInterface::StartupReadsPending();
}

std::vector<UnservedDevices::Device> UnservedNow() {
  std::shared_ptr<WorkerThread> usb = Supervisor::Instance().GetThreadMgr().Find(kUsbThread);
  const auto* monitor = dynamic_cast<const USBMonitorThread*>(usb.get());
  return monitor != nullptr ? monitor->Unserved().Snapshot()
                            : std::vector<UnservedDevices::Device>{};
}

void Fill(UnservedEntry& entry, const UnservedDevices::Device& device) {
  entry = {};
  CopyText(entry.tid, device.tid);
  CopyText(entry.hubPath, device.hub.hubPath);
  if (!device.paths.empty()) CopyText(entry.path, device.paths.front());
  entry.port = device.hub.port > 0 ? static_cast<uint32_t>(device.hub.port) : 0;
  entry.reason = device.reason;
  entry.vendorId = device.vendorId;
  entry.productId = device.productId;
  entry.interfaces = static_cast<uint32_t>(device.paths.size());
}

}  // namespace

bool ExtensionOperations::InRange(uint32_t opcode) { return (opcode & kRangeMask) == kRangeBase; }

Result ExtensionOperations::Dispatch(uint32_t opcode, void* input, void* output) {
  switch (opcode) {
    case OPX_GET_DEVICE_TOPOLOGY:
      return GetDeviceTopology(input, output);
    case OPX_GET_HUBS:
      return GetHubs(input, output);
    case OPX_GET_DEVICES:
      return GetDevices(output);
    case OPX_GET_UNSERVED:
      return GetUnserved(input, output);
    default:
      return kUnknownOpcode;
  }
}

Result ExtensionOperations::GetDeviceTopology(const void* input, void* output) {
  const auto* request = static_cast<const DeviceRequest*>(input);
  if (request == nullptr) return kNullInput;
  SessionIterator sessions;
  if (!sessions.FindById(request->deviceId)) return kNoDevice;
  auto* usb = dynamic_cast<UsbSessionOperations*>(sessions.Get());
  if (usb == nullptr) return kNoDevice;
  auto* topology = static_cast<DeviceTopology*>(output);
  if (topology == nullptr) return kOk;
  const HubLocation location = usb->GetHubLocation();
  *topology = {};
  topology->port = static_cast<uint32_t>(location.port);
  CopyText(topology->tid, sessions.Get()->GetDeviceKey());
  CopyText(topology->hubTid, HubTidOf(location.hubPath));
  CopyText(topology->hubPath, location.hubPath);
  return kOk;
}

Result ExtensionOperations::GetHubs(const void* input, void* output) {
  const auto* request = static_cast<const HubListRequest*>(input);
  if (request == nullptr) return kNullInput;
  // Nothing may be written through a null array.
  if (request->entries == nullptr && request->capacity != 0) return kNullInput;
  const std::vector<HubNode> hubs =
      HubTopology::Build(Supervisor::Instance().GetDeviceIDMgr().HubTids());
  const size_t filled = std::min<size_t>(hubs.size(), request->capacity);
  for (size_t i = 0; i < filled; ++i) Fill(request->entries[i], hubs[i]);
  if (auto* list = static_cast<HubList*>(output)) list->count = static_cast<uint32_t>(hubs.size());
  return hubs.size() > request->capacity ? kCapacityTooSmall : kOk;
}

Result ExtensionOperations::GetUnserved(const void* input, void* output) {
  const auto* request = static_cast<const UnservedListRequest*>(input);
  if (request == nullptr) return kNullInput;
  if (request->entries == nullptr && request->capacity != 0) return kNullInput;
  const std::vector<UnservedDevices::Device> devices = UnservedNow();
  const size_t filled = std::min<size_t>(devices.size(), request->capacity);
  for (size_t i = 0; i < filled; ++i) Fill(request->entries[i], devices[i]);
  if (auto* list = static_cast<UnservedList*>(output)) {
    list->count = static_cast<uint32_t>(devices.size());
  }
  return devices.size() > request->capacity ? kCapacityTooSmall : kOk;
}

Result ExtensionOperations::GetDevices(void* output) {
  // Read before the list: a phone told by then is in the list.
  const bool told = StartupTold();
  std::vector<uint16_t> ids = Supervisor::Instance().GetSessionMgr().LiveDeviceIds();
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto* list = static_cast<DeviceList*>(output);
  if (list == nullptr) return kOk;
  list->flags = told ? PLX_DEVICES_STARTUP_TOLD : 0;
  list->count = static_cast<uint32_t>(std::min<size_t>(ids.size(), PLX_MAX_LISTED_DEVICES));
  std::copy_n(ids.begin(), list->count, list->deviceIds);
  return ids.size() > PLX_MAX_LISTED_DEVICES ? kCapacityTooSmall : kOk;
}

}  // namespace plx
