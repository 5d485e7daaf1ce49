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

#include "batch.h"
#include "batch_report.h"
#include "device_record.h"
#include "hex_text.h"
#include "lab_script.h"
#include "phone_jobs.h"
#include "phone_wait.h"
#include "plx/plx_lab.h"
#include "selection.h"
#include "settings_check.h"
#include "terminal.h"
#include "text_table.h"

namespace plxctl {
namespace {

using nlohmann::json;

constexpr uint32_t kStartupWaitMs = 15000;
constexpr uint32_t kSliceMs = 50;
constexpr uint32_t kInfoCapacity = 4096;
constexpr uint32_t kNotALibraryCode = 0xFFFFFFFFu;
constexpr uint32_t kDefaultWaitMs = 30000;
constexpr size_t kRecordsAtOnce = 256;
constexpr size_t kLabErrorSize = 512;
// A change of the lab is all told once the library has told nothing more
// for this long (a phone's interfaces arrive one by one).
constexpr auto kLabSettle = std::chrono::milliseconds(500);

constexpr size_t kKeyWidth = 15;
constexpr size_t kNumberWidth = 4;
constexpr size_t kInterfaceWidth = 32;

// Padded with spaces to `width` bytes, as printf's "%-15s" pads.
std::string Padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

json DeviceJson(const DeviceView& device) { return DeviceRecord::Json(device); }

std::string Dump(const json& document, int indent = -1) {
  return DeviceRecord::Dump(document, indent);
}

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

// The interface table with the types each interface's arrivals told. The
// interface of a phone of one interface has a path without "mi_"; types
// told by message alone (a network adapter's services) have no path, and
// belong to the phone's interface when it has only one.
json InterfacesJson(const DeviceInfo& info, const std::vector<InterfaceTypes>& told) {
  json interfaces = json::array();
  for (const InterfaceEntry& entry : info.interfaces) {
    if (entry.interfaceNumber == 0xFFFFFFFFu && entry.interfaceString[0] == '\0') continue;
    interfaces.push_back(
        {{"number",
          entry.interfaceNumber == 0xFFFFFFFFu ? json(nullptr) : json(entry.interfaceNumber)},
         {"interfaceString", entry.interfaceString},
         {"types", json::array()}});
  }
  for (const InterfaceTypes& entry : told) {
    for (json& row : interfaces) {
      const bool same = entry.number ? row["number"] == *entry.number : interfaces.size() == 1;
      if (!same) continue;
      std::vector<uint32_t> types = row["types"].get<std::vector<uint32_t>>();
      types.insert(types.end(), entry.types.begin(), entry.types.end());
      std::sort(types.begin(), types.end());
      row["types"] = types;
    }
  }
  return interfaces;
}

}  // namespace

Commands::Commands(const Options& options, CommandOutput& output)
    : options_(options),
      output_(output),
      terminal_(!options.json && Terminal::StdoutIsTerminal()),
      errTerminal_(Terminal::StderrIsTerminal()),
      own_(std::make_unique<Station>()),
      station_(*own_),
      records_(station_) {}

// A client's output is no terminal of this process: plain text.
Commands::Commands(const Options& options, CommandOutput& output, SharedStation& shared,
                   std::string words)
    : options_(options),
      output_(output),
      shared_(&shared),
      words_(std::move(words)),
      terminal_(false),
      errTerminal_(false),
      station_(shared.GetStation()),
      records_(station_) {}

Commands::~Commands() = default;

void Commands::PrintJson(const json& document) { Print() << Dump(document, 2) << "\n"; }

void Commands::Activity(uint16_t id, const std::string& state, uint32_t code) {
  if (shared_ != nullptr) shared_->Activity(id, state, words_, code);
}

void Commands::End() {
  if (!shared_) station_.Stop();
}

int Commands::UsageFail(const std::string& message) {
  if (options_.json) {
    Print() << Dump({{"error", {{"what", "usage"}, {"message", message}, {"code", kExitUsage}}}})
            << "\n";
  }
  PrintErr() << Terminal::Paint("plxctl: error: ", Colour::kRed, errTerminal_) << message << "\n";
  return kExitUsage;
}

std::string Commands::Paint(const std::string& text, Colour colour) const {
  return Terminal::Paint(text, colour, terminal_);
}

// The command and its phone, as failures name them: a selection of many
// names its phones in the failure's text.
std::string Commands::What(const std::string& command) const {
  return options_.phone.empty() ? command : command + " " + options_.phone;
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
    Print() << Dump({{"error", error}}) << "\n";
  }
  PrintErr() << Terminal::Paint("plxctl: error: ", Colour::kRed, errTerminal_)
             << Terminal::Printable(message) << "\n";
  return kExitFailed;
}

int Commands::FailCode(uint32_t code, Operation operation, const std::string& what) {
  return Fail(Failure{code, operation, what, ""});
}

bool Commands::Begin() {
  if (shared_ != nullptr) {
    WarnOfSettings();
    return true;
  }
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
  PrintErr() << Terminal::Paint("plxctl: warning: ", Colour::kYellow, errTerminal_)
             << Terminal::Printable(warning) << "\n";
}

int Commands::List() {
  if (!Begin()) return kExitFailed;
  std::vector<DeviceView> devices = station_.Devices();
  if (options_.sort == "port") {
    std::stable_sort(devices.begin(), devices.end(), [](const DeviceView& a, const DeviceView& b) {
      return PortLess(a.tid, b.tid);
    });
  }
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
    Print() << "no phones attached\n";
    // A setup mistake must not look like an empty station.
    if (!unserved.empty()) {
      Print() << unserved.size() << " device(s) present without a session: see plxctl list --all\n";
    }
    return kExitOk;
  }
  TextTable table({{"ID", true},
                   {"TID", false, Colour::kCyan},
                   {"HUB"},
                   {"PORT", true},
                   {"VID"},
                   {"PID"},
                   {"SERIAL"},
                   {"PRODUCT"},
                   {"TYPES"}});
  const auto orDash = [](const std::string& text) { return text.empty() ? "-" : text; };
  for (const DeviceView& device : devices) {
    table.AddRow({std::to_string(device.id), device.tid, device.hubTid, std::to_string(device.port),
                  orDash(device.vid), device.pid, orDash(device.serial), device.product,
                  Types(device.types)});
  }
  if (options_.all) {
    for (const UnservedEntry& entry : unserved) {
      table.AddRow({"-", entry.tid[0] != '\0' ? entry.tid : "?", "",
                    entry.port != 0 ? std::to_string(entry.port) : "?",
                    entry.vendorId != 0 ? Hex4("vid_", entry.vendorId) : "-",
                    entry.vendorId != 0 ? Hex4("pid_", entry.productId) : "-", "-",
                    std::string("no session: ") + UnservedReason(entry.reason), "-"});
    }
  }
  Print() << table.Render(terminal_);
  if (!options_.all && !unserved.empty()) {
    Print() << unserved.size() << " device(s) present without a session: see plxctl list --all\n";
  }
  return kExitOk;
}

void Commands::PrintRecord(const json& record) {
  if (options_.json) {
    Print() << Dump(record) << "\n";
    return;
  }
  const bool arrival = record["event"] == "arrival";
  const std::string kind =
      arrival ? Paint("+ arrival", Colour::kGreen) : Paint("- removal", Colour::kYellow);
  const uint16_t deviceId = record["id"].get<uint16_t>();
  const std::string id = deviceId == PLX_NO_DEVICE_ID ? std::string("-") : std::to_string(deviceId);
  const auto orDash = [&record](const char* key) {
    const std::string text = record[key].get<std::string>();
    return text.empty() ? std::string("-") : Terminal::Printable(text);
  };
  Print() << Paint(record["time"].get<std::string>(), Colour::kDim) << "  " << kind << "  device "
          << id << "  type " << Types(record["types"].get<std::vector<uint32_t>>()) << "  port "
          << Paint(orDash("tid"), Colour::kCyan) << "  serial " << orDash("serial") << "  "
          << orDash("product") << "  " << orDash("interfacePath") << "\n";
}

int Commands::Watch(const std::atomic<bool>& interrupted) {
  if (shared_ != nullptr) return WatchHistory(interrupted);
  if (options_.since >= 0) {
    return UsageFail("watch --since: no service of this library directory runs");
  }
  LabScript script;
  std::string error;
  if (!options_.labScript.empty() && !script.Load(options_.labScript, error)) {
    return Fail(Failure{kNotALibraryCode, Operation::kStart, "lab script", error});
  }
  std::optional<Failure> failure = station_.Start(options_.dir, options_.lib, options_.lab);
  if (failure) return Fail(*failure);
  WarnOfSettings();
  if (!ScriptHasLab()) return kExitFailed;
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
    if (station_.NextEvent(kSliceMs, event)) PrintRecord(records_.Record(event));
    refused = ReportRefusedSteps(script) || refused;
    // The reader went (`watch --json | head -1`): the library stops cleanly.
    if (!output_.ReaderThere()) break;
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
      if (!options_.json) Print() << line << "\n";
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
      Print() << Paint(Terminal::Printable(hub.controller), Colour::kBold) << "\n"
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
  std::vector<DeviceView> phones;
  const std::string what = "info " + options_.phone;
  if (!Choose(what, phones)) return kExitFailed;
  const uint16_t id = phones.front().id;
  DeviceRequest request = {id};
  DeviceStrings strings = {};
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
  const std::optional<DeviceView> view = station_.Device(id);

  const json interfaces = InterfacesJson(*info, station_.Interfaces(id));
  const json document = {{"id", id},
                         {"product", strings.productText},
                         {"pid", strings.pidText},
                         {"path", strings.pathText},
                         {"tid", topology.tid},
                         {"hubTid", topology.hubTid},
                         {"port", topology.port},
                         {"hubPath", topology.hubPath},
                         {"vid", view ? view->vid : std::string()},
                         {"serial", info->serialNumber},  // as list calls it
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
  Print() << Paint("device " + std::to_string(id), Colour::kBold) << "  "
          << Terminal::Printable(strings.productText) << "\n";
  const auto row = [this](const char* key, const std::string& value) {
    Print() << "  " << Padded(key, kKeyWidth) << " "
            << (value.empty() ? "-" : Terminal::Printable(value)) << "\n";
  };
  row("topology ID", std::string(topology.tid) + "  (hub " + topology.hubTid + ", port " +
                         std::to_string(topology.port) + ")");
  row("VID", view ? view->vid : std::string());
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
  Print() << "  interfaces\n";
  for (const json& entry : interfaces) {
    const std::vector<uint32_t> types = entry["types"].get<std::vector<uint32_t>>();
    const std::string number =
        entry["number"].is_null() ? "-" : std::to_string(entry["number"].get<uint32_t>());
    Print() << "    " << Padded(number, kNumberWidth) << " "
            << Padded(Terminal::Printable(entry["interfaceString"].get<std::string>()),
                      kInterfaceWidth)
            << " " << (types.empty() ? "no type" : "type " + Types(types)) << "\n";
  }
  return kExitOk;
}

// A lab script needs the lab's functions, which the product DLL lacks.
bool Commands::ScriptHasLab() {
  if (options_.labScript.empty() || station_.GetLibrary().HasLab()) return true;
  Fail(Failure{kNotALibraryCode, Operation::kStart, "lab script", "no lab"});
  return false;
}

std::optional<Selection> Commands::Selected(std::string& error) const {
  if (options_.selectAll) return Selection::All();
  if (options_.selectType != 0) return Selection::OfType(options_.selectType);
  if (!options_.selectPid.empty()) return Selection::OfPid(options_.selectPid, error);
  if (options_.phone.empty()) return Selection::All();
  return Selection::Parse(options_.phone, error);
}

bool Commands::Choose(const std::string& what, std::vector<DeviceView>& phones) {
  std::string error;
  const std::optional<Selection> selection = Selected(error);
  if (!selection) {
    Fail(Failure{kNotALibraryCode, Operation::kDevice, what, error});
    return false;
  }
  std::optional<Failure> failure = selection->Resolve(station_, phones);
  if (!failure && selection->Many() && phones.empty()) {
    failure = Failure{kNotALibraryCode, Operation::kDevice, what,
                      "no phone matches " + selection->Text()};
  }
  if (!failure) return true;
  failure->what = what;
  Fail(*failure);
  return false;
}

int Commands::OnPhones(const std::string& what, const Batch::Job& job, const SingleOutput& single,
                       const BatchReport::Outcome& outcome,
                       const BatchReport::OutcomeJson& outcomeJson, const std::string& state) {
  LabScript script;
  std::string error;
  if (!options_.labScript.empty() && !script.Load(options_.labScript, error)) {
    return Fail(Failure{kNotALibraryCode, Operation::kStart, "lab script", error});
  }
  if (!Begin()) return kExitFailed;
  if (!ScriptHasLab()) return kExitFailed;
  std::vector<DeviceView> phones;
  if (!Choose(what, phones)) return kExitFailed;
  const bool many = Selected(error)->Many();
  // The script's steps count from the moment every phone's thread runs:
  // a phone pulled then is pulled while the batch works on it.
  const auto started = [&] {
    if (!options_.labScript.empty()) script.Start(station_.GetLibrary());
  };
  for (const DeviceView& phone : phones) Activity(phone.id, state);
  const auto ended = [this](const PhoneResult& result) {
    Activity(result.device.id, result.Ok() ? "done" : "failed", result.code);
  };
  Batch batch(station_, job);
  int status = kExitOk;
  if (!many) {
    const std::vector<PhoneResult> results = batch.Run(phones, ended, started);
    const PhoneResult& result = results.front();
    if (result.code != PLX_RESULT_OK) {
      status = Fail(Failure{result.code, result.operation, what, result.detail});
    } else if (!result.detail.empty()) {
      status = Fail(Failure{kNotALibraryCode, result.operation, what, result.detail});
    } else {
      single(result);
    }
  } else {
    BatchReport report(output_, options_.json, terminal_, errTerminal_, phones.size(), outcome,
                       outcomeJson);
    report.Started();
    batch.Run(
        phones,
        [&](const PhoneResult& result) {
          ended(result);
          report.Finished(result);
        },
        started);
    status = report.End();
  }
  End();
  script.Stop();
  return ReportRefusedSteps(script) ? kExitFailed : status;
}

int Commands::Switch() {
  JobParams params;
  params.mode = options_.mode;
  params.timeoutMs = options_.timeoutMs;
  const auto single = [this](const PhoneResult& result) {
    const DeviceView& phone = result.device;
    const DeviceView& back = *result.back;  // a phone not back failed its switch
    if (options_.json) {
      PrintJson({{"id", phone.id}, {"mode", options_.mode}, {"back", DeviceJson(back)}});
      return;
    }
    Print() << "device " << phone.id << " on " << phone.tid << " switched to mode " << options_.mode
            << "\n"
            << "back on " << back.tid << " as "
            << Paint("device " + std::to_string(back.id), Colour::kGreen) << "  "
            << Terminal::Printable(back.product + "  " + back.pid) << "\n";
  };
  const auto outcome = [](const PhoneResult& result) {
    return "back as device " + std::to_string(result.back->id) + "  " + result.back->pid;
  };
  const auto outcomeJson = [](const PhoneResult& result, json& line) {
    line["back"] = DeviceJson(*result.back);
  };
  return OnPhones(What("switch"), PhoneJobs::Switch(station_, params), single, outcome, outcomeJson,
                  "switching");
}

void Commands::PrintBytes(const char* label, uint16_t id, const std::vector<uint8_t>& bytes) {
  if (options_.json) {
    PrintJson({{"id", id},
               {"type", options_.type},
               {"length", bytes.size()},
               {label, HexText::Plain(bytes)},
               {"text", HexText::Printable(bytes)}});
    return;
  }
  Print() << bytes.size() << " bytes\n" << HexText::Dump(bytes);
}

// A batch's line of bytes: their count and their text.
BatchReport::Outcome Commands::BytesOutcome() {
  return [](const PhoneResult& result) {
    const std::string text = HexText::Printable(result.bytes);
    return std::to_string(result.bytes.size()) + " bytes" + (text.empty() ? "" : "  " + text);
  };
}

BatchReport::OutcomeJson Commands::BytesJson(const char* label) {
  return [this, label](const PhoneResult& result, json& line) {
    line["type"] = options_.type;
    line["length"] = result.bytes.size();
    line[label] = HexText::Plain(result.bytes);
    line["text"] = HexText::Printable(result.bytes);
  };
}

int Commands::Run() {
  const std::optional<std::vector<uint8_t>> data = HexText::Parse(options_.data);
  if (!data) {
    return Fail(Failure{kNotALibraryCode, Operation::kCommand, "run", "--data is not hexadecimal"});
  }
  JobParams params;
  params.type = options_.type;
  params.command = options_.command;
  params.data = *data;
  params.timeoutMs = options_.timeoutMs;
  const auto single = [this](const PhoneResult& result) {
    PrintBytes("reply", result.device.id, result.bytes);
  };
  return OnPhones("run " + options_.command, PhoneJobs::Run(station_, params), single,
                  BytesOutcome(), BytesJson("reply"));
}

int Commands::Read() {
  JobParams params;
  params.type = options_.type;
  params.max = options_.max;
  params.timeoutMs = options_.timeoutMs;
  const auto single = [this](const PhoneResult& result) {
    PrintBytes("data", result.device.id, result.bytes);
  };
  return OnPhones(What("read"), PhoneJobs::Read(station_, params), single, BytesOutcome(),
                  BytesJson("data"));
}

int Commands::Write() {
  std::optional<std::vector<uint8_t>> bytes = HexText::Parse(options_.data);
  if (!bytes)
    return Fail(Failure{kNotALibraryCode, Operation::kTransfer, "write", "not hexadecimal"});
  JobParams params;
  params.type = options_.type;
  params.data = *bytes;
  params.timeoutMs = options_.timeoutMs;
  const auto single = [this](const PhoneResult& result) {
    if (options_.json) {
      PrintJson({{"id", result.device.id}, {"type", options_.type}, {"written", result.length}});
    } else {
      Print() << result.length << " bytes written\n";
    }
  };
  const auto outcome = [](const PhoneResult& result) {
    return std::to_string(result.length) + " bytes written";
  };
  const auto outcomeJson = [this](const PhoneResult& result, json& line) {
    line["type"] = options_.type;
    line["written"] = result.length;
  };
  return OnPhones(What("write"), PhoneJobs::Write(station_, params), single, outcome, outcomeJson);
}

int Commands::Wait() {
  LabScript script;
  std::string error;
  if (!options_.labScript.empty() && !script.Load(options_.labScript, error)) {
    return Fail(Failure{kNotALibraryCode, Operation::kStart, "lab script", error});
  }
  const std::optional<Selection> selection = Selected(error);
  const std::string what = "wait";
  if (!selection) return Fail(Failure{kNotALibraryCode, Operation::kDevice, what, error});
  if (!Begin() || !ScriptHasLab()) return kExitFailed;
  if (!options_.labScript.empty()) script.Start(station_.GetLibrary());
  const uint32_t waitMs =
      options_.timeoutMs > 0 ? static_cast<uint32_t>(options_.timeoutMs) : kDefaultWaitMs;
  std::vector<DeviceView> present;
  const bool came = PhoneWait::Until(
      station_, *selection, options_.count,
      std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs), present);
  End();
  script.Stop();
  if (ReportRefusedSteps(script)) return kExitFailed;
  const std::string which = selection->GetKind() == Selection::Kind::kAll
                                ? std::string("phones")
                                : "phones of " + selection->Text();
  if (!came) {
    return Fail(Failure{kNotALibraryCode, Operation::kDevice, what,
                        "timed out after " + std::to_string(waitMs) +
                            " ms: " + std::to_string(present.size()) + " of " +
                            std::to_string(options_.count) + " " + which});
  }
  if (options_.json) {
    json list = json::array();
    for (const DeviceView& device : present) list.push_back(DeviceJson(device));
    PrintJson({{"devices", list}});
    return kExitOk;
  }
  for (const DeviceView& device : present) {
    Print() << Paint(device.tid, Colour::kCyan) << "  device " << device.id << "  "
            << Terminal::Printable(device.product) << "  " << device.pid << "\n";
  }
  return kExitOk;
}

// The history's records as they come: with --since, from that record on;
// that one; else the phones present as arrivals first, as a watch of its
// own library tells them.
int Commands::WatchHistory(const std::atomic<bool>& interrupted) {
  LabScript script;
  std::string error;
  if (!options_.labScript.empty() && !script.Load(options_.labScript, error)) {
    return Fail(Failure{kNotALibraryCode, Operation::kStart, "lab script", error});
  }
  if (!Begin() || !ScriptHasLab()) return kExitFailed;
  EventHistory& history = shared_->History();
  uint64_t after = 0;
  if (options_.since >= 0) {
    after = options_.since > 0 ? static_cast<uint64_t>(options_.since) - 1 : 0;
    const uint64_t oldest = history.Oldest();
    if (oldest > after + 1 && history.Last() >= oldest) {
      PrintErr() << Terminal::Paint("plxctl: warning: ", Colour::kYellow, errTerminal_)
                 << "the records " << after + 1 << " to " << oldest - 1
                 << " are no longer kept: from " << oldest << " on\n";
    }
  } else {
    for (const json& record : shared_->Present(after)) PrintRecord(record);
  }
  if (!options_.labScript.empty()) script.Start(station_.GetLibrary());
  const auto begun = std::chrono::steady_clock::now();
  const bool limited = options_.forSeconds > 0;
  const auto end = begun + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(limited ? options_.forSeconds : 0));
  bool refused = false;
  while (!interrupted && output_.ReaderThere() && !history.Closed()) {
    const auto now = std::chrono::steady_clock::now();
    if (limited && now >= end) break;
    // In slices, so that a reader that went or a stop is noticed.
    const auto slice = now + std::chrono::milliseconds(kSliceMs);
    history.WaitAfter(after, limited ? std::min(end, slice) : slice);
    for (const HistoryEntry& entry : history.Since(after, kRecordsAtOnce)) {
      after = entry.sequence;
      const std::string kind = entry.record.value("event", "");
      if (kind == "arrival" || kind == "removal") PrintRecord(entry.record);
    }
    refused = ReportRefusedSteps(script) || refused;
  }
  script.Stop();
  refused = ReportRefusedSteps(script) || refused;
  return refused ? kExitFailed : kExitOk;
}

// The lab's call for the action; its result code, and in `done` what a
// change that tells nothing prints.
int Commands::LabCall(std::string& done) {
  const Library& library = station_.GetLibrary();
  const std::string& action = options_.labAction;
  const char* port = options_.labPort.c_str();
  if (action == "plug") {
    return library.labPlug_(port, options_.labModel.c_str(), options_.labMode,
                            options_.labSerial.empty() ? nullptr : options_.labSerial.c_str());
  }
  if (action == "pull") return library.labUnplug_(port);
  if (action == "switch") return library.labSwitch_(port, options_.labMode);
  if (action == "load") return library.labLoadFile_(options_.labFile.c_str());
  if (action == "fault") {
    done = "fault set at " + options_.labPort;
    return library.labSetFault_(options_.faultKind, port, options_.faultArg, options_.faultError);
  }
  done = options_.labPort.empty() ? "faults cleared" : "faults cleared at " + options_.labPort;
  return library.labClearFaults_(options_.labPort.empty() ? nullptr : port);
}

// Whether what was told is the whole change: a phone on the port after a
// plug, none after a pull, the phone gone and back after a switch; a new
// machine tells what it tells.
bool Commands::LabToldAll(const std::vector<json>& told, std::optional<uint16_t> onPort) {
  const std::string& action = options_.labAction;
  if (action == "load") return !told.empty();
  // The phone listed on the port is not yet its arrival told: a switched
  // phone may be back in the list before its arrivals are taken.
  bool left = false;
  bool arrived = false;
  for (const json& record : told) {
    const std::string event = record.value("event", "");
    if (event == "removal" && onPort && record.value("id", -1) == *onPort) left = true;
    if (event == "arrival" && record.value("tid", "") == options_.labPort &&
        (left || action == "plug")) {
      arrived = true;
    }
  }
  bool there = false;
  for (const DeviceView& phone : station_.Devices()) there = there || phone.tid == options_.labPort;
  if (action == "plug") return there && arrived;
  if (action == "pull") return left && !there;
  return left && arrived && there;
}

int Commands::Lab() {
  if (!Begin()) return kExitFailed;
  const std::string what = "lab " + options_.labAction;
  if (!station_.GetLibrary().HasLab() || !station_.GetLibrary().labSetFault_) {
    End();
    return Fail(Failure{kNotALibraryCode, Operation::kLab, what, "no lab"});
  }
  const uint64_t before = shared_ ? shared_->History().Last() : 0;
  // The phones present now, so that their removals name their ports.
  std::optional<uint16_t> onPort;
  for (const DeviceView& phone : station_.Devices()) {
    records_.Know(phone);
    if (phone.tid == options_.labPort) onPort = phone.id;
  }
  std::vector<json> told;
  auto last = std::chrono::steady_clock::now();
  const auto take = [&](const json& record) {
    PrintRecord(record);
    told.push_back(record);
    last = std::chrono::steady_clock::now();
  };
  // The lab tells its change from the thread that makes it, and the
  // library's callbacks wait for the thread that takes the events: on a
  // station of the command's own that is this one, which takes them
  // meanwhile.
  std::string done;
  int result = PLX_LAB_OK;
  char message[kLabErrorSize] = {};
  std::atomic<bool> called{false};
  std::thread caller([&] {
    result = LabCall(done);
    // The lab's message is the calling thread's.
    if (result == PLX_LAB_E_LAB_FILE) station_.GetLibrary().labLastError_(message, sizeof message);
    called = true;
  });
  while (shared_ == nullptr && !called) {
    InterfaceEvent event;
    if (station_.NextEvent(kSliceMs, event)) take(records_.Record(event));
  }
  caller.join();
  if (result != PLX_LAB_OK) {
    End();
    return Fail(Failure{static_cast<uint32_t>(result), Operation::kLab, what, message});
  }
  if (!done.empty()) {
    if (options_.json) {
      PrintJson({{"lab", options_.labAction}, {"done", done}});
    } else {
      Print() << done << "\n";
    }
    End();
    return kExitOk;
  }
  const uint32_t waitMs =
      options_.timeoutMs > 0 ? static_cast<uint32_t>(options_.timeoutMs) : kDefaultWaitMs;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  uint64_t after = before;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last >= kLabSettle && LabToldAll(told, onPort)) break;
    if (now >= end || station_.Ending()) {
      End();
      return Fail(Failure{kNotALibraryCode, Operation::kLab, what,
                          "the change was not told within " + std::to_string(waitMs) + " ms"});
    }
    if (shared_ == nullptr) {
      InterfaceEvent event;
      if (station_.NextEvent(kSliceMs, event)) take(records_.Record(event));
      continue;
    }
    EventHistory& history = shared_->History();
    history.WaitAfter(after, std::min(end, now + std::chrono::milliseconds(kSliceMs)));
    for (const HistoryEntry& entry : history.Since(after, kRecordsAtOnce)) {
      after = entry.sequence;
      const std::string kind = entry.record.value("event", "");
      if (kind == "arrival" || kind == "removal") take(entry.record);
    }
  }
  End();
  return kExitOk;
}

}  // namespace plxctl
