#include "station.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

namespace plxctl {
namespace {

constexpr uint32_t kSliceMs = 10;
constexpr uint32_t kNoLab = 0xFFFFFFFFu;  // the Failure code of a missing lab API
constexpr size_t kLabErrorSize = 512;
constexpr size_t kEventsKept = 4096;
constexpr uint32_t kInfoCapacity = 4096;

// "vid_f1a0" from a path that holds it.
std::string VendorOf(const std::string& path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t at = lower.find("vid_");
  constexpr size_t kLength = 8;
  return at == std::string::npos || lower.size() < at + kLength ? std::string()
                                                                : lower.substr(at, kLength);
}

// The interface number of "...&mi_01#..." paths.
std::optional<uint32_t> InterfaceNumberOf(const std::string& path) {
  const size_t at = path.find("mi_");
  constexpr size_t kDigits = 2;
  if (at == std::string::npos || path.size() < at + 3 + kDigits) return std::nullopt;
  const std::string digits = path.substr(at + 3, kDigits);
  if (!std::isxdigit(static_cast<unsigned char>(digits[0])) ||
      !std::isxdigit(static_cast<unsigned char>(digits[1]))) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
}

}  // namespace

// The lab's phones live in this process: a machine without phones lets
// their threads (the network services' among them) end before it does.
Station::~Station() {
  Stop();
  if (labLoaded_ && library_.labLoadDefault_ != nullptr) library_.labLoadDefault_();
}

std::optional<Failure> Station::Start(const std::string& dir, const std::string& lib,
                                      const std::string& labFile) {
  std::string error;
  if (!library_.Load(dir, lib, error)) return Failure{kNoLab, Operation::kStart, "load", error};
  if (!labFile.empty()) {
    if (!library_.HasLab()) {
      return Failure{kNoLab, Operation::kStart, "lab",
                     "this build of the library has no lab (the product DLL)"};
    }
    const int result = library_.labLoadFile_(labFile.c_str());
    if (result != 0) {
      char message[kLabErrorSize] = {};
      library_.labLastError_(message, sizeof message);
      // The lab's message names the file.
      return Failure{static_cast<uint32_t>(result), Operation::kLab, "lab", message};
    }
    labLoaded_ = true;
  }
  hostThread_ = std::this_thread::get_id();
  if (!inbox_.Open()) return Failure{kNoLab, Operation::kStart, "start", "no host window"};
  StartParams params = {};
  params.hostWindow = inbox_.Window();
  params.clientObject = inbox_.ClientObject();
  params.callback = &HostInbox::Callback;
  ResultRecord record = {};
  const uint32_t result = library_.Call(OP_START, &params, &record);
  if (result != PLX_RESULT_OK) return Failure{result, Operation::kStart, "start", ""};
  started_ = true;
  return std::nullopt;
}

std::optional<Failure> Station::WaitStartupTold(uint32_t timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  DeviceList list = {};
  for (;;) {
    const uint32_t result = library_.Call(OPX_GET_DEVICES, nullptr, &list);
    if (result != PLX_RESULT_OK) return Failure{result, Operation::kTopology, "devices", ""};
    if (list.flags & PLX_DEVICES_STARTUP_TOLD) break;
    if (std::chrono::steady_clock::now() >= end) {
      return Failure{PLX_RESULT_START_FAILED, Operation::kStart, "start",
                     "the library did not finish telling the phones present"};
    }
    // The callbacks wait for this thread: serve them while waiting.
    InterfaceEvent event;
    if (NextEvent(kSliceMs, event)) continue;
  }
  for (const InterfaceEvent& event : inbox_.Drain()) Remember(event);
  return std::nullopt;
}

bool Station::StartupTold() {
  DeviceList list = {};
  return library_.Call(OPX_GET_DEVICES, nullptr, &list) == PLX_RESULT_OK &&
         (list.flags & PLX_DEVICES_STARTUP_TOLD) != 0;
}

void Station::Stop() {
  if (!started_) return;
  inbox_.Close();
  library_.Call(OP_STOP, nullptr, nullptr);
  started_ = false;
}

namespace {

void Apply(const InterfaceEvent& event, std::vector<uint32_t>& types) {
  for (uint32_t type : event.types) {
    const auto found = std::find(types.begin(), types.end(), type);
    if (event.arrival && found == types.end()) types.push_back(type);
    if (!event.arrival && found != types.end()) types.erase(found);
  }
}

}  // namespace

void Station::Remember(const InterfaceEvent& event) {
  {
    std::lock_guard<std::mutex> hold(typesLock_);
    Apply(event, types_[event.deviceId]);
    std::map<std::string, std::vector<uint32_t>>& interfaces = interfaces_[event.deviceId];
    Apply(event, interfaces[event.path]);
    if (interfaces[event.path].empty()) interfaces.erase(event.path);
  }
  std::lock_guard<std::mutex> hold(eventsLock_);
  StationEvent told;
  told.sequence = events_.empty() ? 1 : events_.back().sequence + 1;
  told.arrival = event.arrival;
  told.deviceId = event.deviceId;
  told.taken = std::chrono::steady_clock::now();
  events_.push_back(told);
  if (events_.size() > kEventsKept) events_.pop_front();
  eventTaken_.notify_all();
}

std::optional<StationEvent> Station::WaitEvent(uint64_t after,
                                               std::chrono::steady_clock::time_point end) {
  std::unique_lock<std::mutex> hold(eventsLock_);
  const auto newer = [&] {
    return ending_ || (!events_.empty() && events_.back().sequence > after);
  };
  if (!eventTaken_.wait_until(hold, end, newer)) return std::nullopt;
  for (const StationEvent& event : events_) {
    if (event.sequence > after) return event;
  }
  return std::nullopt;
}

void Station::PassTime(uint32_t ms) {
  if (TakesEvents()) {
    InterfaceEvent event;
    NextEvent(ms, event);
    return;
  }
  // Once waits end at once, the slice still passes: no spinning while the
  // commands' last calls return.
  if (ending_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  WaitEvent(LastEvent(), std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

void Station::EndWaits() {
  std::lock_guard<std::mutex> hold(eventsLock_);
  ending_ = true;
  eventTaken_.notify_all();
}

uint64_t Station::LastEvent() {
  std::lock_guard<std::mutex> hold(eventsLock_);
  return events_.empty() ? 0 : events_.back().sequence;
}

std::vector<InterfaceTypes> Station::Interfaces(uint16_t id) {
  std::vector<InterfaceTypes> entries;
  std::lock_guard<std::mutex> hold(typesLock_);
  for (const auto& [path, types] : interfaces_[id]) {
    InterfaceTypes entry;
    entry.number = InterfaceNumberOf(path);
    entry.path = path;
    entry.types = types;
    std::sort(entry.types.begin(), entry.types.end());
    entries.push_back(entry);
  }
  return entries;
}

bool Station::NextEvent(uint32_t ms, InterfaceEvent& event) {
  if (!inbox_.Next(ms, event)) return false;
  Remember(event);
  NameUntold(event);
  return true;
}

std::vector<InterfaceEvent> Station::DrainEvents() {
  std::vector<InterfaceEvent> events = inbox_.Drain();
  for (InterfaceEvent& event : events) {
    Remember(event);
    NameUntold(event);
  }
  return events;
}

// Types told by message alone come with no texts: the session has them.
void Station::NameUntold(InterfaceEvent& event) {
  DeviceRequest request = {event.deviceId};
  DeviceStrings strings = {};
  if (event.path.empty() && library_.Call(OP_GET_DEVICE_STRINGS, &request, &strings) == 0) {
    event.product = strings.productText;
    event.pid = strings.pidText;
  }
}

std::vector<uint16_t> Station::DeviceIds() {
  DeviceList list = {};
  if (library_.Call(OPX_GET_DEVICES, nullptr, &list) != PLX_RESULT_OK) return {};
  return {list.deviceIds, list.deviceIds + list.count};
}

std::optional<DeviceView> Station::Device(uint16_t id) {
  DeviceRequest request = {id};
  DeviceStrings strings = {};
  DeviceTopology topology = {};
  if (library_.Call(OP_GET_DEVICE_STRINGS, &request, &strings) != PLX_RESULT_OK) return {};
  if (library_.Call(OPX_GET_DEVICE_TOPOLOGY, &request, &topology) != PLX_RESULT_OK) return {};
  DeviceView view;
  view.id = id;
  view.tid = topology.tid;
  view.hubTid = topology.hubTid;
  view.hubPath = topology.hubPath;
  view.port = topology.port;
  view.product = strings.productText;
  view.pid = strings.pidText;
  view.path = strings.pathText;
  view.vid = VendorOf(view.path);
  uint32_t capacity = kInfoCapacity;
  auto info = std::make_unique<DeviceInfo>();
  info->capacity = &capacity;
  if (library_.Call(OP_GET_DEVICE_INFO, &request, info.get()) == PLX_RESULT_OK) {
    view.serial = info->serialNumber;
  }
  {
    std::lock_guard<std::mutex> hold(typesLock_);
    view.types = types_[id];
  }
  std::sort(view.types.begin(), view.types.end());
  return view;
}

std::vector<DeviceView> Station::Devices() {
  std::vector<DeviceView> views;
  for (uint16_t id : DeviceIds()) {
    if (std::optional<DeviceView> view = Device(id)) views.push_back(*view);
  }
  return views;
}

std::vector<UnservedEntry> Station::Unserved() {
  UnservedListRequest request = {0, nullptr};
  UnservedList list = {};
  library_.Call(OPX_GET_UNSERVED, &request, &list);
  std::vector<UnservedEntry> entries(list.count);
  request = {static_cast<uint32_t>(entries.size()), entries.data()};
  while (library_.Call(OPX_GET_UNSERVED, &request, &list) == PLX_RESULT_CAPACITY) {
    entries.resize(list.count);
    request = {static_cast<uint32_t>(entries.size()), entries.data()};
  }
  entries.resize(std::min<size_t>(entries.size(), list.count));
  return entries;
}

std::vector<HubEntry> Station::Hubs() {
  HubListRequest request = {0, nullptr};
  HubList list = {};
  library_.Call(OPX_GET_HUBS, &request, &list);
  std::vector<HubEntry> hubs(list.count);
  request = {static_cast<uint32_t>(hubs.size()), hubs.data()};
  // A hub may arrive between the two calls: ask until the room fits.
  while (library_.Call(OPX_GET_HUBS, &request, &list) == PLX_RESULT_CAPACITY) {
    hubs.resize(list.count);
    request = {static_cast<uint32_t>(hubs.size()), hubs.data()};
  }
  hubs.resize(std::min<size_t>(hubs.size(), list.count));
  return hubs;
}

}  // namespace plxctl
