#include "commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "hex_text.h"
#include "lab_script.h"
#include "settings_check.h"
#include "terminal.h"
#include "text_table.h"

namespace plxctl {
namespace {

using nlohmann::json;

constexpr uint32_t kStartupWaitMs = 15000;
constexpr uint32_t kSwitchWaitMs = 30000;
constexpr uint32_t kSliceMs = 50;
constexpr auto kSettle = std::chrono::milliseconds(500);  // no arrival: the phone is all back
constexpr uint32_t kInfoCapacity = 4096;
constexpr uint32_t kReplyCapacity = 5000;  // the command layer's working buffer
constexpr uint32_t kDefaultIoTimeoutMs = 1000;
constexpr uint32_t kNotALibraryCode = 0xFFFFFFFFu;

std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local = {};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return text;
}

json DeviceJson(const DeviceView& device) {
  return {{"id", device.id},           {"tid", device.tid},         {"hubTid", device.hubTid},
          {"port", device.port},       {"hubPath", device.hubPath}, {"pid", device.pid},
          {"product", device.product}, {"path", device.path},       {"types", device.types}};
}

// Texts from phones, the command line or file names may hold bytes that are
// not UTF-8 (a Windows code page): they become U+FFFD rather than an
// exception.
std::string Dump(const json& document, int indent = -1) {
  return document.dump(indent, ' ', false, json::error_handler_t::replace);
}

void PrintJson(const json& document) { std::cout << Dump(document, 2) << "\n"; }

const char* UnservedReason(uint32_t reason) {
  switch (reason) {
    case PLX_UNSERVED_TOPOLOGY:
      return "its port or topology ID was not found";
    case PLX_UNSERVED_DESCRIPTORS:
      return "its descriptors could not be read";
    case PLX_UNSERVED_VENDOR:
      return "its vendor is not served ([VENDOR] in plx_core.ini)";
    case PLX_UNSERVED_NO_ID:
      return "no device ID was free for it";
    case PLX_UNSERVED_NO_MEMORY:
      return "no memory for its session";
    default:
      return "unknown";
  }
}

std::string Hex4(const char* prefix, uint16_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%s%04x", prefix, value);
  return text;
}

json UnservedJson(const UnservedEntry& entry) {
  json record = {{"tid", entry.tid},
                 {"hubPath", entry.hubPath},
                 {"port", entry.port},
                 {"path", entry.path},
                 {"interfaces", entry.interfaces},
                 {"reasonCode", entry.reason},
                 {"reason", UnservedReason(entry.reason)}};
  record["vid"] = entry.vendorId != 0 ? json(Hex4("vid_", entry.vendorId)) : json(nullptr);
  record["pid"] = entry.vendorId != 0 ? json(Hex4("pid_", entry.productId)) : json(nullptr);
  return record;
}

struct TreeIndex {
  std::map<std::string, const HubEntry*> hubsByParentPort;  // "parentTid/port" -> hub
  std::map<std::string, const DeviceView*> devicesByTid;
  std::map<std::string, const UnservedEntry*> unservedByTid;
};

std::string PortKey(const std::string& hubTid, uint32_t port) {
  return hubTid + "/" + std::to_string(port);
}

}  // namespace

Commands::Commands(const Options& options)
    : options_(options), terminal_(!options.json && Terminal::StdoutIsTerminal()) {}

std::string Commands::Paint(const std::string& text, Colour colour) const {
  return Terminal::Paint(text, colour, terminal_);
}

std::string Commands::Types(const std::vector<uint32_t>& types) const {
  if (types.empty()) return "-";
  std::string text;
  for (uint32_t type : types) text += (text.empty() ? "" : ",") + std::to_string(type);
  return text;
}

int Commands::Fail(const Failure& failure) {
  const bool coded = failure.code != kNotALibraryCode;
  std::string message = failure.what + ": ";
  if (coded) message += ResultNames::Describe(failure.code, failure.operation);
  if (!failure.detail.empty()) message += (coded ? ": " : "") + failure.detail;
  if (options_.json) {
    json error = {{"what", failure.what}, {"message", message}};
    if (coded) {
      error["code"] = failure.code;
      error["name"] = ResultNames::Name(failure.code, failure.operation);
      error["meaning"] = ResultNames::Meaning(failure.code, failure.operation);
    }
    std::cout << Dump({{"error", error}}) << std::endl;
  }
  std::cerr << Terminal::Paint("plxctl: error: ", Colour::kRed, Terminal::StderrIsTerminal())
            << Terminal::Printable(message) << "\n";
  return kExitFailed;
}

int Commands::FailCode(uint32_t code, Operation operation, const std::string& what) {
  return Fail(Failure{code, operation, what, ""});
}

bool Commands::Begin() {
  std::optional<Failure> failure = station_.Start(options_.dir, options_.lib, options_.lab);
  if (!failure) {
    WarnOfSettings();
    failure = station_.WaitStartupTold(kStartupWaitMs);
  }
  if (!failure) return true;
  Fail(*failure);
  return false;
}

void Commands::WarnOfSettings() {
  const std::string warning = SettingsCheck::VendorWarning(station_.GetLibrary().Directory());
  if (warning.empty()) return;
  std::cerr << Terminal::Paint("plxctl: warning: ", Colour::kYellow, Terminal::StderrIsTerminal())
            << Terminal::Printable(warning) << "\n";
}

int Commands::List() {
  if (!Begin()) return kExitFailed;
  const std::vector<DeviceView> devices = station_.Devices();
  const std::vector<UnservedEntry> unserved = station_.Unserved();
  if (options_.json) {
    json list = json::array();
    for (const DeviceView& device : devices) list.push_back(DeviceJson(device));
    json document = {{"devices", list}};
    if (options_.all) {
      json refused = json::array();
      for (const UnservedEntry& entry : unserved) refused.push_back(UnservedJson(entry));
      document["unserved"] = refused;
    }
    PrintJson(document);
    return kExitOk;
  }
  if (devices.empty() && (unserved.empty() || !options_.all)) {
    std::cout << "no phones attached\n";
    // A setup mistake must not look like an empty station.
    if (!unserved.empty()) {
      std::cout << unserved.size()
                << " device(s) present without a session: see plxctl list --all\n";
    }
    return kExitOk;
  }
  TextTable table({{"ID", true},
                   {"TID", false, Colour::kCyan},
                   {"HUB"},
                   {"PORT", true},
                   {"PID"},
                   {"PRODUCT"},
                   {"TYPES"}});
  for (const DeviceView& device : devices) {
    table.AddRow({std::to_string(device.id), device.tid, device.hubTid, std::to_string(device.port),
                  device.pid, device.product, Types(device.types)});
  }
  if (options_.all) {
    for (const UnservedEntry& entry : unserved) {
      table.AddRow({"-", entry.tid[0] != '\0' ? entry.tid : "?", "",
                    entry.port != 0 ? std::to_string(entry.port) : "?",
                    entry.vendorId != 0 ? Hex4("pid_", entry.productId) : "-",
                    std::string("no session: ") + UnservedReason(entry.reason), "-"});
    }
  }
  std::cout << table.Render(terminal_);
  if (!options_.all && !unserved.empty()) {
    std::cout << unserved.size() << " device(s) present without a session: see plxctl list --all\n";
  }
  return kExitOk;
}

void Commands::PrintEvent(const InterfaceEvent& event) {
  const std::string when = Now();
  if (options_.json) {
    std::cout << Dump({{"time", when},
                       {"event", event.arrival ? "arrival" : "removal"},
                       {"id", event.deviceId},
                       {"types", event.types},
                       {"path", event.path},
                       {"product", event.product},
                       {"pid", event.pid}})
              << std::endl;
    return;
  }
  const std::string kind =
      event.arrival ? Paint("+ arrival", Colour::kGreen) : Paint("- removal", Colour::kYellow);
  const std::string id =
      event.deviceId == PLX_NO_DEVICE_ID ? std::string("-") : std::to_string(event.deviceId);
  std::cout << Paint(when, Colour::kDim) << "  " << kind << "  device " << id << "  type "
            << Types(event.types) << "  "
            << (event.path.empty() ? "-" : Terminal::Printable(event.path)) << std::endl;
}

int Commands::Watch(const std::atomic<bool>& interrupted) {
  LabScript script;
  std::string error;
  if (!options_.labScript.empty() && !script.Load(options_.labScript, error)) {
    return Fail(Failure{kNotALibraryCode, Operation::kStart, "lab script", error});
  }
  std::optional<Failure> failure = station_.Start(options_.dir, options_.lib, options_.lab);
  if (failure) return Fail(*failure);
  WarnOfSettings();
  if (!options_.labScript.empty() && !station_.GetLibrary().HasLab()) {
    return Fail(Failure{kNotALibraryCode, Operation::kStart, "lab script", "no lab"});
  }
  const auto begun = std::chrono::steady_clock::now();
  // Any positive --for ends, however short or long.
  const bool limited = options_.forSeconds > 0;
  const auto end = begun + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(limited ? options_.forSeconds : 0));
  bool refused = false;
  bool scripted = false;
  while (!interrupted && (!limited || std::chrono::steady_clock::now() < end)) {
    // The script's phones come once the phones present at the start are
    // told: one plugged meanwhile would be found twice, by the library's
    // first look and by its arrival.
    if (!scripted && station_.StartupTold()) {
      script.Start(station_.GetLibrary());
      scripted = true;
    }
    InterfaceEvent event;
    if (station_.NextEvent(kSliceMs, event)) PrintEvent(event);
    refused = ReportRefusedSteps(script) || refused;
  }
  station_.Stop();
  script.Stop();
  refused = ReportRefusedSteps(script) || refused;
  return refused ? kExitFailed : kExitOk;
}

// A step the lab refused fails the watch, which still runs to its end.
bool Commands::ReportRefusedSteps(LabScript& script) {
  const std::vector<LabStepFailure> failures = script.TakeFailures();
  for (const LabStepFailure& failure : failures) {
    const LabStep& step = failure.step;
    Fail(Failure{static_cast<uint32_t>(failure.result), Operation::kLab,
                 "lab script line " + std::to_string(step.line), step.action + " " + step.port});
  }
  return !failures.empty();
}

int Commands::Tree() {
  if (!Begin()) return kExitFailed;
  const std::vector<HubEntry> hubs = station_.Hubs();
  const std::vector<DeviceView> devices = station_.Devices();
  TreeIndex index;
  for (const HubEntry& hub : hubs) {
    if (hub.parentTid[0] != '\0')
      index.hubsByParentPort[PortKey(hub.parentTid, hub.parentPort)] = &hub;
  }
  for (const DeviceView& device : devices) index.devicesByTid[device.tid] = &device;
  const std::vector<UnservedEntry> unserved = station_.Unserved();
  for (const UnservedEntry& entry : unserved) {
    if (entry.tid[0] != '\0') index.unservedByTid[entry.tid] = &entry;
  }

  // Recursion over the hubs below `hub`: JSON and the drawing in one walk.
  std::function<json(const HubEntry&, const std::string&)> walk =
      [&](const HubEntry& hub, const std::string& indent) -> json {
    json node = {{"tid", hub.tid}, {"path", hub.path}, {"portCount", hub.portCount}};
    json ports = json::array();
    for (uint32_t port = 1; port <= hub.portCount; ++port) {
      const std::string tid = std::string(hub.tid) + "." + std::to_string(port);
      const bool last = port == hub.portCount;
      std::string line = indent + (last ? "└── " : "├── ") + Paint(tid, Colour::kCyan);
      json entry = {{"port", port}, {"tid", tid}};
      const auto child = index.hubsByParentPort.find(PortKey(hub.tid, port));
      const auto device = index.devicesByTid.find(tid);
      const auto refused = index.unservedByTid.find(tid);
      if (device != index.devicesByTid.end()) {
        const DeviceView& view = *device->second;
        entry["device"] = DeviceJson(view);
        line += "  " + Paint("device " + std::to_string(view.id), Colour::kGreen) + "  " +
                Terminal::Printable(view.product + "  " + view.pid) + "  types " +
                Types(view.types);
      } else if (refused != index.unservedByTid.end()) {
        const UnservedEntry& view = *refused->second;
        entry["unserved"] = UnservedJson(view);
        line += "  " + Paint("no session", Colour::kRed) + ": " + UnservedReason(view.reason);
        if (view.vendorId != 0) {
          line += "  " + Hex4("vid_", view.vendorId) + " " + Hex4("pid_", view.productId);
        }
      } else if (child == index.hubsByParentPort.end()) {
        line += Paint("  ·", Colour::kDim);
      }
      if (child != index.hubsByParentPort.end()) {
        line += "  " + Paint("hub", Colour::kBold) + " (" +
                std::to_string(child->second->portCount) + " ports)";
      }
      if (!options_.json) std::cout << line << "\n";
      if (child != index.hubsByParentPort.end()) {
        entry["hub"] = walk(*child->second, indent + (last ? "    " : "│   "));
      }
      ports.push_back(entry);
    }
    node["ports"] = ports;
    return node;
  };

  json controllers = json::array();
  for (const HubEntry& hub : hubs) {
    if (hub.parentTid[0] != '\0') continue;
    if (!options_.json) {
      std::cout << Paint(Terminal::Printable(hub.controller), Colour::kBold) << "\n"
                << "└── root hub " << Paint(hub.tid, Colour::kCyan) << " (" << hub.portCount
                << " ports)\n";
    }
    controllers.push_back({{"controller", hub.controller}, {"rootHub", walk(hub, "    ")}});
  }
  if (options_.json) PrintJson({{"controllers", controllers}});
  return kExitOk;
}

int Commands::Info() {
  if (!Begin()) return kExitFailed;
  DeviceRequest request = {options_.deviceId};
  DeviceStrings strings = {};
  const std::string what = "info " + std::to_string(options_.deviceId);
  uint32_t result = station_.Call(OP_GET_DEVICE_STRINGS, &request, &strings);
  if (result != PLX_RESULT_OK) return FailCode(result, Operation::kDevice, what);
  uint32_t capacity = kInfoCapacity;
  auto info = std::make_unique<DeviceInfo>();
  info->capacity = &capacity;
  result = station_.Call(OP_GET_DEVICE_INFO, &request, info.get());
  if (result != PLX_RESULT_OK) return FailCode(result, Operation::kDevice, what);
  DeviceTopology topology = {};
  result = station_.Call(OPX_GET_DEVICE_TOPOLOGY, &request, &topology);
  if (result != PLX_RESULT_OK) return FailCode(result, Operation::kTopology, what);
  const std::optional<DeviceView> view = station_.Device(options_.deviceId);

  json interfaces = json::array();
  for (const InterfaceEntry& entry : info->interfaces) {
    if (entry.interfaceNumber == 0xFFFFFFFFu && entry.interfaceString[0] == '\0') continue;
    interfaces.push_back(
        {{"number",
          entry.interfaceNumber == 0xFFFFFFFFu ? json(nullptr) : json(entry.interfaceNumber)},
         {"interfaceString", entry.interfaceString}});
  }
  const json document = {{"id", options_.deviceId},
                         {"product", strings.productText},
                         {"pid", strings.pidText},
                         {"path", strings.pathText},
                         {"tid", topology.tid},
                         {"hubTid", topology.hubTid},
                         {"port", topology.port},
                         {"hubPath", topology.hubPath},
                         {"serialNumber", info->serialNumber},
                         {"manufacturer", info->manufacturer},
                         {"productString", info->product},
                         {"configuration", info->configuration},
                         {"networkAddress", info->networkAddress},
                         {"autoSwitch", info->autoSwitch},
                         {"msdConfiguration", info->msdConfiguration},
                         {"configurationLength", capacity},
                         {"types", view ? view->types : std::vector<uint32_t>{}},
                         {"interfaces", interfaces}};
  if (options_.json) {
    PrintJson(document);
    return kExitOk;
  }
  std::cout << Paint("device " + std::to_string(options_.deviceId), Colour::kBold) << "  "
            << Terminal::Printable(strings.productText) << "\n";
  const auto row = [](const char* key, const std::string& value) {
    std::printf("  %-15s %s\n", key, value.empty() ? "-" : Terminal::Printable(value).c_str());
  };
  row("topology ID", std::string(topology.tid) + "  (hub " + topology.hubTid + ", port " +
                         std::to_string(topology.port) + ")");
  row("PID", strings.pidText);
  row("path", strings.pathText);
  row("hub path", topology.hubPath);
  row("serial number", info->serialNumber);
  row("manufacturer", info->manufacturer);
  row("product", info->product);
  row("configuration", info->configuration);
  row("network address", info->networkAddress);
  row("auto-switch", std::to_string(info->autoSwitch));
  row("MSD config", std::to_string(info->msdConfiguration));
  row("types", Types(document["types"].get<std::vector<uint32_t>>()));
  std::printf("  interfaces\n");
  for (const json& entry : interfaces) {
    std::printf(
        "    %-4s %s\n",
        entry["number"].is_null() ? "-" : std::to_string(entry["number"].get<uint32_t>()).c_str(),
        Terminal::Printable(entry["interfaceString"].get<std::string>()).c_str());
  }
  return kExitOk;
}

int Commands::Switch() {
  if (!Begin()) return kExitFailed;
  const std::string what = "switch " + std::to_string(options_.deviceId);
  DeviceRequest request = {options_.deviceId};
  DeviceTopology before = {};
  uint32_t result = station_.Call(OPX_GET_DEVICE_TOPOLOGY, &request, &before);
  if (result != PLX_RESULT_OK) return FailCode(result, Operation::kSwitch, what);
  SwitchRequest switchRequest = {};
  switchRequest.deviceId = options_.deviceId;
  switchRequest.mode = options_.mode;
  result = station_.Call(OP_SWITCH, &switchRequest, nullptr);
  if (result != PLX_RESULT_OK) return FailCode(result, Operation::kSwitch, what);
  if (!options_.json) {
    std::cout << "device " << options_.deviceId << " on " << before.tid << " switching to mode "
              << options_.mode << "...\n"
              << std::flush;
  }
  const uint32_t waitMs =
      options_.timeoutMs > 0 ? static_cast<uint32_t>(options_.timeoutMs) : kSwitchWaitMs;
  bool left = false;
  const std::optional<DeviceView> back = WaitBack(
      before.tid, std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs), left);
  if (!back) {
    return Fail(
        Failure{kNotALibraryCode, Operation::kSwitch, what,
                left ? "the phone did not come back in time" : "the phone did not leave in time"});
  }
  if (options_.json) {
    PrintJson({{"id", options_.deviceId}, {"mode", options_.mode}, {"back", DeviceJson(*back)}});
  } else {
    std::cout << "back on " << back->tid << " as "
              << Paint("device " + std::to_string(back->id), Colour::kGreen) << "  "
              << Terminal::Printable(back->product + "  " + back->pid) << "\n";
  }
  return kExitOk;
}

// Back when a phone arrives on the same port after the device has left.
// Its interfaces arrive one by one, and nothing says which is the last:
// it is all there once none has come for a while.
std::optional<DeviceView> Commands::WaitBack(const std::string& tid,
                                             std::chrono::steady_clock::time_point end,
                                             bool& left) {
  std::optional<uint16_t> backId;
  auto lastArrival = std::chrono::steady_clock::now();
  for (auto now = lastArrival; now < end; now = std::chrono::steady_clock::now()) {
    if (backId && now - lastArrival >= kSettle) return station_.Device(*backId);
    InterfaceEvent event;
    if (!station_.NextEvent(kSliceMs, event)) continue;
    if (!event.arrival && event.deviceId == options_.deviceId) left = true;
    if (!event.arrival || !left) continue;
    if (backId && event.deviceId == *backId) lastArrival = std::chrono::steady_clock::now();
    if (backId) continue;
    const std::optional<DeviceView> view = station_.Device(event.deviceId);
    if (!view || view->tid != tid) continue;
    backId = view->id;
    lastArrival = std::chrono::steady_clock::now();
  }
  return backId ? station_.Device(*backId) : std::nullopt;
}

void Commands::PrintBytes(const char* label, const std::vector<uint8_t>& bytes) {
  if (options_.json) {
    PrintJson({{"id", options_.deviceId},
               {"type", options_.type},
               {"length", bytes.size()},
               {label, HexText::Plain(bytes)},
               {"text", HexText::Printable(bytes)}});
    return;
  }
  std::cout << bytes.size() << " bytes\n" << HexText::Dump(bytes);
}

int Commands::Run() {
  const std::optional<std::vector<uint8_t>> data = HexText::Parse(options_.data);
  if (!data) {
    return Fail(Failure{kNotALibraryCode, Operation::kCommand, "run", "--data is not hexadecimal"});
  }
  if (!Begin()) return kExitFailed;
  CommandRequest request = {};
  request.deviceId = options_.deviceId;
  std::snprintf(request.commandName, sizeof request.commandName, "%s", options_.command.c_str());
  request.reserved2 = -1;
  request.data = data->empty() ? nullptr : data->data();
  request.dataLength = static_cast<uint32_t>(data->size());
  request.interfaceType = options_.type;
  request.timeoutMs = options_.timeoutMs;
  std::vector<uint8_t> reply(kReplyCapacity);
  uint32_t length = kReplyCapacity;
  CommandResponse response = {0, reply.data(), &length};
  const uint32_t result = station_.Call(OP_RUN_COMMAND, &request, &response);
  if (result != PLX_RESULT_OK) {
    return FailCode(result, Operation::kCommand, "run " + options_.command);
  }
  reply.resize(std::min(length, kReplyCapacity));
  PrintBytes("reply", reply);
  return kExitOk;
}

int Commands::Read() {
  if (!Begin()) return kExitFailed;
  std::vector<uint8_t> buffer(options_.max);
  InterfaceIORequest request = {};
  request.deviceId = options_.deviceId;
  request.data = buffer.empty() ? nullptr : buffer.data();
  request.length = options_.max;
  request.timeoutMs =
      options_.timeoutMs >= 0 ? static_cast<uint32_t>(options_.timeoutMs) : kDefaultIoTimeoutMs;
  request.interfaceType = options_.type;
  const uint32_t result = station_.Call(OP_READ_INTERFACE, &request, nullptr);
  if (result != PLX_RESULT_OK) {
    return FailCode(result, Operation::kTransfer, "read " + std::to_string(options_.deviceId));
  }
  buffer.resize(std::min(request.length, options_.max));
  PrintBytes("data", buffer);
  return kExitOk;
}

int Commands::Write() {
  std::optional<std::vector<uint8_t>> bytes = HexText::Parse(options_.data);
  if (!bytes)
    return Fail(Failure{kNotALibraryCode, Operation::kTransfer, "write", "not hexadecimal"});
  if (!Begin()) return kExitFailed;
  InterfaceIORequest request = {};
  request.deviceId = options_.deviceId;
  request.data = bytes->empty() ? nullptr : bytes->data();
  request.length = static_cast<uint32_t>(bytes->size());
  request.timeoutMs =
      options_.timeoutMs >= 0 ? static_cast<uint32_t>(options_.timeoutMs) : kDefaultIoTimeoutMs;
  request.interfaceType = options_.type;
  const uint32_t result = station_.Call(OP_WRITE_INTERFACE, &request, nullptr);
  if (result != PLX_RESULT_OK) {
    return FailCode(result, Operation::kTransfer, "write " + std::to_string(options_.deviceId));
  }
  if (options_.json) {
    PrintJson({{"id", options_.deviceId}, {"type", options_.type}, {"written", request.length}});
  } else {
    std::cout << request.length << " bytes written\n";
  }
  return kExitOk;
}

}  // namespace plxctl
