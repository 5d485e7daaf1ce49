#include "discovery/device_id_mgr.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/log.h"
#include "core/worker_thread.h"
#include "discovery/usb_utility.h"
#include "os/device_stack.h"
#include "os/port.h"
#include "session/session_iterator.h"
#include "session/session_mgr.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "id_mgr";

// kHandled does not promise that the hub has a TID: it is also returned for a hub that is passed
// over, for example one whose port cannot be read. Only kNotIdentified makes EnumerateHubs, and
// with it Init, fail.
constexpr uint32_t kHandled = 1;
constexpr uint32_t kNotIdentified = 0;
constexpr uint32_t kMaxInstanceIdLength = 512;
constexpr uint32_t kRootTidCapacity = 12;  // 11 characters and the NUL
constexpr uint32_t kHistoryCapacity = 60;
constexpr uint32_t kProfileBlockSize = 512;
constexpr uint32_t kSerialCapacity = 256;  // 255 characters and the NUL
constexpr size_t kSerialIndexOffset = 16;  // iSerialNumber
// IDs run from 0 to 999, so there are 1000 of them.
constexpr size_t kIdCount = kMaxAllocatedId + 1;
constexpr char kRootTidSection[] = "ROOT_TID";
constexpr char kHistorySection[] = "HISTORY";
constexpr char kHighSpeedService[] = "usbehci";
constexpr const char* kConfigPathParts[] = {"Common Files", "Halvex Shared", "QTRSDK",
                                            "USBConnectivityConfig.ini"};

std::string ToLower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EqualsNoCase(const std::string& a, const std::string& b) { return ToLower(a) == ToLower(b); }

// The IDs a session can have: the host reaches no phone above them.
bool IsSessionId(int32_t id) { return id >= 0 && id <= kMaxAllocatedId; }

bool IsKnownMode(int32_t mode) {
  return mode == kIdModeConfigured || mode == kIdModeGiven || mode == kIdModeSmart ||
         mode == kIdModeSerial || mode == kIdModeFirstFree;
}

// The dots tell how deep a port lies: with root TID "0", port 3 of the root hub is "0.3" with one
// dot, and port 2 of a hub plugged in there is "0.3.2" with two.
size_t DotCount(const std::string& tid) { return std::count(tid.begin(), tid.end(), '.'); }

std::string PortTid(const std::string& hubTid, int32_t port) {
  return hubTid + "." + std::to_string(port);
}

// The strings of a NUL-separated list as the profile reads give it.
std::vector<std::string> SplitList(const char* buffer, uint32_t count) {
  std::vector<std::string> items;
  for (uint32_t at = 0; at < count && buffer[at] != '\0';) {
    const std::string item(buffer + at, strnlen(buffer + at, count - at));
    items.push_back(item);
    // Steps over the item and its NUL. For "ab", NUL, "c", NUL, the items start at 0 and 3; the
    // loop ends at count or at an empty item, and strnlen never reads past count.
    at += static_cast<uint32_t>(item.size()) + 1;
  }
  return items;
}

// The parent node's lower-case instance ID, or false.
bool ReadParentId(const std::string& instanceId, std::string& parentId, bool* located) {
  // Two failures are told apart through located: it is false when the node or its parent was not
  // found, and true with a false return when only the parent's ID could not be read. AssignHubTid
  // logs the second case alone.
  os::DeviceStack& devices = os::Devices();
  os::DevInst node = 0;
  os::DevInst parent = 0;
  *located = devices.LocateDevNode(&node, instanceId.c_str(), os::kCmLocateDevnodeNormal) ==
                 os::kCrSuccess &&
             devices.GetParentNode(&parent, node, 0) == os::kCrSuccess;
  if (!*located) return false;
  // One byte longer than the length passed on and zeroed, so the text stays terminated even when
  // it fills the whole length.
  char buffer[kMaxInstanceIdLength + 1] = {};
  if (devices.GetDeviceId(parent, buffer, kMaxInstanceIdLength, 0) != os::kCrSuccess) return false;
  parentId = ToLower(buffer);
  return true;
}

// Bus, device number and function from a location text such as
// "pci bus 0, device 29, function 7": the function is the run of digits the
// text ends with, bus and device the first two runs before it.
void ParseLocation(const std::string& text, HostControllerRecord& record) {
  std::vector<uint32_t> leading;
  for (size_t at = 0; at < text.size();) {
    if (!std::isdigit(static_cast<unsigned char>(text[at]))) {
      ++at;
      continue;
    }
    uint32_t value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
    }
    // Only a run that reaches the end of the text is the function. For "pci bus 0, device 29,
    // function 7", leading becomes 0 and 29 and the function 7; a field with no matching run keeps
    // the value it had in the record.
    if (at == text.size()) {
      record.function = value;
    } else {
      leading.push_back(value);
    }
  }
  if (leading.size() > 0) record.bus = leading[0];
  if (leading.size() > 1) record.deviceNumber = leading[1];
}

}  // namespace

Result DeviceIDMgr::Init(int32_t option) {
  Forget(true);
  PLX_LOG_INFO(kNoDeviceId, "DeviceID option = (%#04x)", option);
  int32_t mode = 0;
  if (Supervisor::Instance().GetSettings().GetInt("DEVICEID", "Mode", mode) == kOk) {
    idMode_ = mode;
    PLX_LOG_INFO(kNoDeviceId, "Overloaded Mode = (%#04x)", mode);
  } else {
    idMode_ = option;
  }
  // Kept: a phone given an ID by a mode that was not asked for could be
  // taken for another. No phone gets an ID, and the log says why.
  if (!IsKnownMode(idMode_)) {
    PLX_LOG_ERROR(kNoDeviceId, "Unknown DeviceID mode = (%d): no phone gets a device ID", idMode_);
  }
  bool started = false;
  if (idMode_ == kIdModeConfigured) {
    started = BuildConfigPath() && EnumerateHubs() && LoadConfiguredDeviceId();
  } else {
    started = EnumerateHubs();
    if (started && idMode_ == kIdModeSmart) SmartAllocation();
  }
  if (!started) {
    Forget(false);
    PLX_LOG_ERROR(kNoDeviceId, "Initialize failed!");
    return kIdMgrInitFailed;
  }
  return kOk;
}

void DeviceIDMgr::Uninit() {
  Forget(false);
  PLX_LOG_INFO(kNoDeviceId, "DeviceIDMgr cleaned up");
}

void DeviceIDMgr::Forget(bool running) {
  // The "usb" thread may still be handling an event: empty the maps under
  // the locks that guard them, in their order. Until the next start it
  // learns nothing, so the next start begins afresh.
  std::lock_guard<std::recursive_mutex> hubLock(hubLock_);
  std::lock_guard<std::recursive_mutex> mapLock(mapLock_);
  // Written with both locks held, so a thread that holds either one sees a value that cannot
  // change until it lets go.
  running_ = running;
  deviceIds_.clear();
  serialIds_.clear();
  hubTids_.clear();
  rootCounter_ = 0;
}

bool DeviceIDMgr::Refused() const { return !running_ || WorkerThread::CallerAbandoned(); }

// Also checks that the file is there and has its "HISTORY" stamp.
bool DeviceIDMgr::BuildConfigPath() {
  char folder[os::kMaxPath] = {};
  if (!os::Devices().GetSpecialFolderPath(os::kCsidlProgramFiles, folder, sizeof(folder))) {
    return false;
  }
  std::filesystem::path path(folder);
  for (const char* part : kConfigPathParts) path /= part;
  configPath_ = path.string();
  // With an error code, is_regular_file returns false on a failed lookup instead of throwing.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  char when[kHistoryCapacity] = {};
  os::GetPrivateProfileString(kHistorySection, "when", "", when, sizeof(when), configPath_);
  if (when[0] == '\0') {
    PLX_LOG_ERROR(kNoDeviceId, "NOT VOSK!");
    return false;
  }
  return true;
}

bool DeviceIDMgr::LoadConfiguredDeviceId() {
  std::lock_guard<std::recursive_mutex> lock(mapLock_);
  const std::vector<ConfiguredEntry> entries = ReadConfiguredEntries();
  std::map<int32_t, size_t> ports;  // ID -> ports given it
  for (const ConfiguredEntry& entry : entries) {
    if (IsSessionId(entry.id)) ++ports[entry.id];
  }
  // The file is written by other programs: an ID that no session can have,
  // or one given to two ports (two live phones with one ID), is refused, and
  // the port is served as one without an entry.
  for (const ConfiguredEntry& entry : entries) {
    if (!IsSessionId(entry.id)) {
      PLX_LOG_ERROR(kNoDeviceId,
                    "Configured device ID refused: port (%s), value (%s) is no device ID",
                    entry.tid.c_str(), entry.text.c_str());
    } else if (ports[entry.id] > 1) {
      PLX_LOG_ERROR(kNoDeviceId,
                    "Configured device ID refused: port (%s), value (%d) is given to another port",
                    entry.tid.c_str(), entry.id);
    } else {
      const auto id = static_cast<uint16_t>(entry.id);
      deviceIds_[entry.tid] = id;
      PLX_LOG_INFO(kNoDeviceId, "LoadConfiguredDeviceId - (%s, %d)", entry.tid.c_str(), id);
    }
  }
  return true;
}

std::vector<DeviceIDMgr::ConfiguredEntry> DeviceIDMgr::ReadConfiguredEntries() const {
  std::vector<ConfiguredEntry> entries;
  char names[kProfileBlockSize] = {};
  const uint32_t count = os::GetPrivateProfileSectionNames(names, sizeof(names), configPath_);
  for (const std::string& name : SplitList(names, std::min(count, kProfileBlockSize))) {
    if (EqualsNoCase(name, kRootTidSection) || EqualsNoCase(name, kHistorySection)) continue;
    char lines[kProfileBlockSize] = {};
    const uint32_t size =
        os::GetPrivateProfileSection(name.c_str(), lines, sizeof(lines), configPath_);
    for (const std::string& line : SplitList(lines, std::min(size, kProfileBlockSize))) {
      const size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      // The ID is the text before the first comma; a value without one reads as 0.
      const size_t comma = line.find(',', equals + 1);
      ConfiguredEntry entry;
      entry.tid = line.substr(0, equals);
      if (comma != std::string::npos) {
        entry.text = line.substr(equals + 1, comma - equals - 1);
        entry.id = Settings::ToInt(entry.text);
      }
      // A port in two sections keeps the later value.
      const auto same =
          std::find_if(entries.begin(), entries.end(),
                       [&entry](const ConfiguredEntry& e) { return e.tid == entry.tid; });
      if (same == entries.end()) {
        entries.push_back(std::move(entry));
      } else {
        *same = std::move(entry);
      }
    }
  }
  return entries;
}

// Numbers the root-hub ports slot by slot, in the order the slots were first seen, and within a
// slot by ascending controller device ID. Say one slot has two companions with 2 ports each and
// then a high-speed controller with 4: the companions take 0 to 3, the high-speed ports take 0 to
// 3 again, and the next slot starts at 4.
void DeviceIDMgr::SmartAllocation() {
  std::lock_guard<std::recursive_mutex> hubLock(hubLock_);
  std::lock_guard<std::recursive_mutex> mapLock(mapLock_);
  uint32_t base = 0;
  for (uint32_t slot : slots_) {
    uint32_t counter = 0;
    for (size_t i = 0; i < hostControllers_.size(); ++i) {
      const HostControllerRecord& hc = hostControllers_[i];
      if (hc.deviceNumber != slot) continue;
      PLX_LOG_INFO(kNoDeviceId,
                   "HC[%d], TID = (%s), instance = (%x-%x-%x-%x), location = (%d, %d, %d), HS = "
                   "(%d)",
                   static_cast<int>(i), hc.rootTid.c_str(), hc.vendorId, hc.deviceId,
                   hc.subsystemId, hc.revision, hc.bus, hc.deviceNumber, hc.function, hc.highSpeed);
      // A high-speed controller shares the numbers of its companions.
      if (hc.highSpeed) counter = 0;
      for (uint32_t port = 1; port <= hc.portCount; ++port, ++counter) {
        const std::string key = PortTid(hc.rootTid, static_cast<int32_t>(port));
        const auto id = static_cast<uint16_t>(base + counter);
        PLX_LOG_INFO(kNoDeviceId, "Smart allocation - (%s, %d)", key.c_str(), id);
        deviceIds_[key] = id;
      }
    }
    base += counter;
  }
}

uint32_t DeviceIDMgr::AssignHubTid(const std::string& hubPath) {
  // Keys of hubTids_ are lower case, so the path is folded before any lookup or store.
  const std::string path = ToLower(hubPath);
  std::string instanceId;
  if (UsbUtility::GetInstanceId(path, instanceId) != kUsbOk) return kNotIdentified;
  std::string parentId;
  bool located = false;
  if (!ReadParentId(instanceId, parentId, &located)) {
    if (located) PLX_LOG_ERROR(kNoDeviceId, "Failed to locate hc for (%s)", path.c_str());
    return kNotIdentified;
  }
  // A parent on the PCI bus is a host controller, which makes this a root hub; with any other
  // parent the hub hangs below another hub.
  if (parentId.find("pci") != std::string::npos) {
    std::lock_guard<std::recursive_mutex> lock(hubLock_);
    // Checked under the lock because a stop may have emptied the maps while the node was being
    // read.
    if (Refused()) return kNotIdentified;
    return AssignRootHubTid(path, parentId);
  }
  return AssignExternalHubTid(path, parentId);
}

// The caller holds the hub lock, which guards the maps and the counter used here.
uint32_t DeviceIDMgr::AssignRootHubTid(const std::string& hubPath,
                                       const std::string& controllerId) {
  // A repeated arrival must stop here, since GetRootTid would otherwise use up another root
  // number.
  if (hubTids_.contains(hubPath)) return kHandled;
  std::string tid;
  if (!GetRootTid(controllerId, tid)) return kHandled;
  hubTids_[hubPath] = tid;
  PLX_LOG_INFO(kNoDeviceId, "%s <=> %s", tid.c_str(), hubPath.c_str());
  if (idMode_ == kIdModeSmart && !AddHostController(controllerId, hubPath, tid)) {
    return kNotIdentified;
  }
  return kHandled;
}

// Works up the tree: the parent gets its TID first, through AssignHubTid, which may come back here
// for the parent's own parent until a root hub is reached. Hubs can therefore arrive in any order.
// If the root is "0", a hub on its port 3 becomes "0.3".
uint32_t DeviceIDMgr::AssignExternalHubTid(const std::string& hubPath,
                                           const std::string& parentId) {
  // The hub requests run without the hub lock: a hub that never answers
  // must not hold up the stop, which takes that lock.
  const std::string parentPath = UsbUtility::HubPathOf(parentId);
  int32_t port = -1;
  if (UsbUtility::GetConnectionIndex(hubPath, parentPath, port) != kUsbOk) return kHandled;
  if (AssignHubTid(parentPath) == kNotIdentified) return kHandled;
  std::lock_guard<std::recursive_mutex> lock(hubLock_);
  if (Refused()) return kNotIdentified;
  // Looked up only now, under the lock, because the parent may have been passed over without a TID
  // or removed in the meantime.
  const auto parent = hubTids_.find(parentPath);
  if (parent == hubTids_.end()) return kHandled;
  const std::string tid = PortTid(parent->second, port);
  // emplace leaves an existing TID alone, so a repeated arrival changes and logs nothing.
  if (hubTids_.emplace(hubPath, tid).second) {
    PLX_LOG_INFO(kNoDeviceId, "%s <=> %s", tid.c_str(), hubPath.c_str());
  }
  return kHandled;
}

// Outside the configured mode, root hubs are numbered "0", "1" and so on in the order they are
// first identified. In the configured mode the controller's instance ID is the key in the file,
// and a controller without a text there gives false, which leaves its root hub without a TID.
bool DeviceIDMgr::GetRootTid(const std::string& controllerId, std::string& tid) {
  if (idMode_ != kIdModeConfigured) {
    tid = std::to_string(rootCounter_++);
    return true;
  }
  char text[kRootTidCapacity] = {};
  os::GetPrivateProfileString(kRootTidSection, controllerId.c_str(), "", text, sizeof(text),
                              configPath_);
  tid = text;
  return !tid.empty();
}

bool DeviceIDMgr::AddHostController(const std::string& controllerId, const std::string& rootHubPath,
                                    const std::string& rootTid) {
  HostControllerRecord record;
  if (!ReadHostControllerInfo(controllerId, record)) return false;
  const int32_t ports = UsbUtility::GetHubPortCount(rootHubPath);
  // A negative count means failure; as 0 ports it gives SmartAllocation nothing to number for this
  // controller.
  record.portCount = ports < 0 ? 0 : static_cast<uint32_t>(ports);
  record.rootTid = rootTid;
  const auto sameDevice = [&record](const HostControllerRecord& other) {
    return other.deviceId == record.deviceId;
  };
  if (std::none_of(hostControllers_.begin(), hostControllers_.end(), sameDevice)) {
    // Inserting at the upper bound keeps the list sorted by device ID, the order in which
    // SmartAllocation counts within a slot.
    const auto at =
        std::upper_bound(hostControllers_.begin(), hostControllers_.end(), record,
                         [](const HostControllerRecord& a, const HostControllerRecord& b) {
                           return a.deviceId < b.deviceId;
                         });
    hostControllers_.insert(at, record);
  }
  if (std::find(slots_.begin(), slots_.end(), record.deviceNumber) == slots_.end()) {
    slots_.push_back(record.deviceNumber);
  }
  return true;
}

// Static and free of locks: it touches only the caller's record. On false the record may be partly
// filled and should be discarded.
bool DeviceIDMgr::ReadHostControllerInfo(const std::string& controllerId,
                                         HostControllerRecord& record) {
  const std::string lower = ToLower(controllerId);
  // Drops the instance part after the last backslash. The scan then needs all four hexadecimal
  // fields: "pci\ven_1234&dev_5678&subsys_0&rev_2" gives 0x1234, 0x5678, 0 and 2.
  const std::string head = lower.substr(0, lower.rfind('\\'));
  unsigned vendor = 0, device = 0, subsystem = 0, revision = 0;
  if (std::sscanf(head.c_str(), "pci\\ven_%x&dev_%x&subsys_%x&rev_%x", &vendor, &device, &subsystem,
                  &revision) < 4) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed to scan instance id (%s)", controllerId.c_str());
    return false;
  }
  record.vendorId = vendor;
  record.deviceId = device;
  record.subsystemId = subsystem;
  record.revision = revision;
  std::string location;
  if (UsbUtility::GetDevNodeProperty(controllerId, os::kCmDrpLocationInformation, location) !=
      kPropertyRead) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed get location property (%s)", controllerId.c_str());
    return false;
  }
  location = ToLower(location);
  PLX_LOG_ERROR(kNoDeviceId, "location property = (%s)", location.c_str());
  ParseLocation(location, record);
  std::string service;
  if (UsbUtility::GetDevNodeProperty(controllerId, os::kCmDrpService, service) != kPropertyRead) {
    PLX_LOG_ERROR(kNoDeviceId, "Failed get hc service (%s)", controllerId.c_str());
    return false;
  }
  // usbehci is the Windows driver service for EHCI controllers; the flag makes SmartAllocation
  // restart its count for this controller.
  record.highSpeed = EqualsNoCase(service, kHighSpeedService) ? 1 : 0;
  return true;
}

bool DeviceIDMgr::EnumerateHubs() {
  const std::vector<std::string> paths = UsbUtility::EnumerateInterfaces(os::kUsbHubInterfaceClass);
  // No hubs at all counts as failure. One unidentified hub also makes the result false, but the
  // loop goes on so that the others still get their TIDs.
  bool assigned = !paths.empty();
  for (const std::string& path : paths) {
    if (AssignHubTid(path) != kHandled) assigned = false;
  }
  return assigned;
}

uint32_t DeviceIDMgr::OnHubEvent(const std::string& hubPath, bool removed) {
  if (!removed) return AssignHubTid(hubPath);
  // RemoveHub looks the path up as given, so it is folded here; AssignHubTid folds its own. A
  // removal returns 0 whatever happened.
  RemoveHub(ToLower(hubPath));
  return 0;
}

void DeviceIDMgr::RemoveHub(const std::string& hubPath) {
  std::lock_guard<std::recursive_mutex> hubLock(hubLock_);
  if (Refused()) return;
  const auto hub = hubTids_.find(hubPath);
  if (hub == hubTids_.end()) {
    PLX_ASSERT(false);
    return;
  }
  // Frees the IDs of ports behind the hub for LowestUnmappedId: removing hub 0.3 erases 0.3.1 and
  // 0.3.2.4. Root-hub ports, with one dot, stay. In smart mode the entries are kept, so a phone
  // that comes back at the same TID gets the same ID.
  if (idMode_ == kIdModeConfigured) {
    // Ports below the hub only: "0.3." must not match the ports of 0.30.
    const std::string below = hub->second + ".";
    std::lock_guard<std::recursive_mutex> mapLock(mapLock_);
    for (auto it = deviceIds_.begin(); it != deviceIds_.end();) {
      if (DotCount(it->first) >= 2 && it->first.starts_with(below)) {
        PLX_LOG_INFO(kNoDeviceId, "(%s, %d) removed", it->first.c_str(), it->second);
        it = deviceIds_.erase(it);
      } else {
        ++it;
      }
    }
  }
  PLX_LOG_INFO(kNoDeviceId, "(%s, %s) removed", hubPath.c_str(), hub->second.c_str());
  // Erased last, because the lines above still read the TID through this iterator.
  hubTids_.erase(hub);
}

bool DeviceIDMgr::IsKnownHub(const std::string& hubPath) {
  std::lock_guard<std::recursive_mutex> lock(hubLock_);
  return hubTids_.contains(hubPath);
}

std::vector<std::pair<std::string, std::string>> DeviceIDMgr::HubTids() {
  std::lock_guard<std::recursive_mutex> lock(hubLock_);
  return {hubTids_.begin(), hubTids_.end()};
}

bool DeviceIDMgr::MakeDeviceTid(const HubLocation& location, std::string& tid) {
  tid.clear();
  const std::string hubPath = ToLower(location.hubPath);
  if (LookUpPortTid(hubPath, location.port, tid)) return true;
  // A hub whose TID could not be formed (a hub request that failed once, a
  // parent hub without one) is asked again at each arrival behind it: else
  // its phones stay unserved until it is replugged. The hub requests run
  // without the hub lock, as at the hub's own arrival.
  if (!Refused()) AssignHubTid(hubPath);
  if (LookUpPortTid(hubPath, location.port, tid)) return true;
  PLX_LOG_ERROR(kNoDeviceId, "Failed to get TID");
  return false;
}

bool DeviceIDMgr::LookUpPortTid(const std::string& hubPath, int32_t port, std::string& tid) {
  std::lock_guard<std::recursive_mutex> lock(hubLock_);
  const auto hub = hubTids_.find(hubPath);
  if (hub == hubTids_.end()) return false;
  tid = PortTid(hub->second, port);
  return true;
}

uint16_t DeviceIDMgr::Allocate(DeviceEvent& event, const DeviceBlock& block) {
  uint16_t id = kNoDeviceId;
  // A thread that the stop gave up on gets no ID; the maps are checked again
  // under their lock where an allocation writes them.
  if (Refused()) {
    // The event is written on this path too, so event.deviceId and the returned ID agree in every
    // case.
    event.deviceId = kNoDeviceId;
    return kNoDeviceId;
  }
  switch (idMode_) {
    case kIdModeConfigured:
    case kIdModeSmart:
      id = AllocateMapped(event.deviceKey);
      break;
    case kIdModeGiven:
      // Nothing fills the event's ID before allocation, so this mode gives
      // no ID unless the event's maker supplies one.
      id = event.deviceId;
      if (id == kNoDeviceId) PLX_LOG_WARNING(kNoDeviceId, "No device ID given with the event");
      break;
    case kIdModeSerial:
      id = AllocateBySerial(block);
      break;
    case kIdModeFirstFree:
      id = AllocateDefault(event.deviceKey);
      break;
    default:
      PLX_ASSERT(false);
      break;
  }
  event.deviceId = id;
  PLX_LOG_INFO(kNoDeviceId, "Allocated DeviceID = (%d), TID = (%s)", id, event.deviceKey.c_str());
  return id;
}

uint16_t DeviceIDMgr::AllocateMapped(const std::string& tid) {
  // Held from the lookup to the store, so two threads cannot pick the same free ID for different
  // ports.
  std::lock_guard<std::recursive_mutex> lock(mapLock_);
  if (Refused()) return kNoDeviceId;
  const auto known = deviceIds_.find(tid);
  if (known != deviceIds_.end()) return known->second;
  // Root-hub ports are only ever configured or smart-allocated, never learned.
  if (DotCount(tid) <= 1) return kNoDeviceId;
  // Reached only for ports behind an external hub, such as "0.3.2"; an unmapped "0.3" has already
  // been turned away.
  const uint16_t candidate = LowestUnmappedId();
  if (candidate == kNoDeviceId) return kNoDeviceId;
  deviceIds_[tid] = candidate;
  PLX_LOG_INFO(kNoDeviceId, "(%s, %d) added to map", tid.c_str(), candidate);
  return candidate;
}

// The caller holds the map lock. With 0, 1 and 3 mapped the result is 2; an ID counts as used even
// when no phone is on its port, and with all 1000 used there is none to give.
uint16_t DeviceIDMgr::LowestUnmappedId() const {
  std::bitset<kIdCount> used;
  for (const auto& [tid, id] : deviceIds_) {
    // A configured ID can be above 999, which would make bitset::set throw.
    if (id < kIdCount) used.set(id);
  }
  for (size_t id = 0; id < kIdCount; ++id) {
    if (!used.test(id)) return static_cast<uint16_t>(id);
  }
  return kNoDeviceId;
}

uint16_t DeviceIDMgr::AllocateBySerial(const DeviceBlock& block) {
  // Index 0 names no string (it asks for the language list), so a phone
  // without a serial number string has no serial.
  const uint8_t index = block.deviceDescriptor[kSerialIndexOffset];
  char serial[kSerialCapacity] = {};
  if (index != 0) {
    // Asked before the map lock is taken, so a phone that is slow to answer does not hold up
    // Forget, which needs that lock.
    UsbUtility::GetStringDescriptor(block.hubLocation, serial, sizeof(serial), index);
  }
  uint16_t id = kNoDeviceId;
  if (serial[0] != '\0') {
    std::lock_guard<std::recursive_mutex> lock(mapLock_);
    const auto known = serialIds_.find(serial);
    if (Refused()) {
      id = kNoDeviceId;
    } else if (known != serialIds_.end()) {
      id = known->second;
    } else if (serialIds_.size() < kIdCount) {
      // The size serves as the next ID: the first serial gets 0, the second 1. This holds because
      // entries are never erased singly, only all together in Forget; a phone that returns before
      // then gets its old ID.
      id = static_cast<uint16_t>(serialIds_.size());
      serialIds_.emplace(serial, id);
    }
  }
  PLX_LOG_INFO(id, "Serial number ,device id mapping = <%s,%d>", serial, id);
  return id;
}

uint16_t DeviceIDMgr::AllocateDefault(const std::string& tid) {
  {
    // A phone whose session is still alive keeps that session's ID. The inner scope destroys the
    // iterator before LowestFreeId is called, and neither of this class's locks is taken here,
    // which keeps to the lock order in the header.
    SessionIterator sessions;
    if (sessions.FindByKey(tid) && sessions.Get() != nullptr) return sessions.Get()->GetId();
  }
  // The session list keeps the IDs in use counted: no walk of the sessions.
  return Supervisor::Instance().GetSessionMgr().LowestFreeId(static_cast<uint16_t>(kIdCount));
}

}  // namespace plx
