#include "lab_file_parser.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "interface_classes.h"

namespace plx::lab {
namespace {

using nlohmann::json;

constexpr uint32_t kMaxSwitchDelayMs = 60000;
constexpr int kMaxPorts = 255;
constexpr int kMaxSlot = 31;
constexpr int kMaxFunction = 7;
constexpr int kMaxByte = 255;
constexpr int kMaxTickStepMs = 1000;
constexpr size_t kMaxTestReply = 4096;
constexpr int kMaxPolls = 1000;

// A broken rule at a JSON pointer.
struct SpecError : std::runtime_error {
  SpecError(const std::string& where, const std::string& what)
      : std::runtime_error((where.empty() ? "/" : where) + ": " + what) {}
};

std::string At(const std::string& path, const std::string& key) { return path + "/" + key; }
std::string At(const std::string& path, size_t index) { return path + "/" + std::to_string(index); }

void CheckKeys(const json& j, const std::string& path, std::initializer_list<const char*> keys) {
  if (!j.is_object()) throw SpecError(path, "expected an object");
  for (const auto& item : j.items()) {
    bool known = false;
    for (const char* key : keys) known = known || item.key() == key;
    if (!known) throw SpecError(At(path, item.key()), "unknown key");
  }
}

const json* Member(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const json& Required(const json& j, const std::string& path, const char* key) {
  const json* member = Member(j, key);
  if (member == nullptr) throw SpecError(At(path, key), "missing");
  return *member;
}

int64_t Integer(const json& j, const std::string& path, int64_t low, int64_t high) {
  if (!j.is_number_integer())
    throw SpecError(
        path, "expected an integer from " + std::to_string(low) + " to " + std::to_string(high));
  int64_t value = j.get<int64_t>();
  if (value < low || value > high)
    throw SpecError(path, "out of range " + std::to_string(low) + " to " + std::to_string(high));
  return value;
}

// A number, or hex digits in a string ("f1a0", "0xf1a0").
uint64_t Hex(const json& j, const std::string& path, int digits) {
  uint64_t limit = digits >= 16 ? ~uint64_t{0} : (uint64_t{1} << (4 * digits)) - 1;
  std::string problem =
      "expected a number or a hex text of at most " + std::to_string(digits) + " digits";
  if (j.is_number_unsigned() || j.is_number_integer()) {
    if (j.is_number_integer() && j.get<int64_t>() < 0) throw SpecError(path, problem);
    uint64_t value = j.get<uint64_t>();
    if (value > limit) throw SpecError(path, problem);
    return value;
  }
  if (!j.is_string()) throw SpecError(path, problem);
  std::string text = j.get<std::string>();
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text = text.substr(2);
  if (text.empty() || text.size() > static_cast<size_t>(digits)) throw SpecError(path, problem);
  uint64_t value = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) throw SpecError(path, problem);
    value = value * 16 + static_cast<uint64_t>(d);
  }
  return value;
}

bool Flag(const json& j, const std::string& path) {
  if (!j.is_boolean()) throw SpecError(path, "expected true or false");
  return j.get<bool>();
}

std::string Text(const json& j, const std::string& path) {
  if (!j.is_string()) throw SpecError(path, "expected a text");
  return j.get<std::string>();
}

const json& Array(const json& j, const std::string& path) {
  if (!j.is_array()) throw SpecError(path, "expected an array");
  return j;
}

Bytes RawBytes(const json& j, const std::string& path) {
  auto bytes = ParseHexBytes(Text(j, path));
  if (!bytes) throw SpecError(path, "expected hex bytes such as \"12 01 00 02\"");
  return *bytes;
}

template <typename T, typename Read>
std::vector<T> List(const json& parent, const std::string& path, const char* key, Read read) {
  std::vector<T> out;
  const json* member = Member(parent, key);
  if (member == nullptr) return out;
  std::string where = At(path, key);
  const json& array = Array(*member, where);
  for (size_t i = 0; i < array.size(); ++i) out.push_back(read(array[i], At(where, i)));
  return out;
}

EndpointSpec ReadEndpoint(const json& j, const std::string& path) {
  CheckKeys(j, path, {"address", "type", "maxPacket", "interval"});
  EndpointSpec ep;
  ep.address = static_cast<uint8_t>(Hex(Required(j, path, "address"), At(path, "address"), 2));
  if (const json* type = Member(j, "type")) {
    std::string t = Text(*type, At(path, "type"));
    if (t == "bulk") {
      ep.attributes = 2;
    } else if (t == "interrupt") {
      ep.attributes = 3;
    } else {
      throw SpecError(At(path, "type"), "expected \"bulk\" or \"interrupt\"");
    }
  }
  if (const json* m = Member(j, "maxPacket"))
    ep.maxPacket = static_cast<uint16_t>(Integer(*m, At(path, "maxPacket"), 0, 1024));
  if (const json* m = Member(j, "interval"))
    ep.interval = static_cast<uint8_t>(Integer(*m, At(path, "interval"), 0, kMaxByte));
  return ep;
}

DriverKind ReadDriver(const json& j, const std::string& path) {
  static const std::pair<const char*, DriverKind> kDrivers[] = {
      {"generic", DriverKind::kGeneric}, {"serial", DriverKind::kSerial},
      {"diag", DriverKind::kDiag},       {"qcdiag", DriverKind::kQcDiag},
      {"switch", DriverKind::kSwitch},   {"disk", DriverKind::kDisk},
      {"image", DriverKind::kImage},     {"boot", DriverKind::kBoot},
      {"r3x", DriverKind::kR3x},         {"adb", DriverKind::kAdb},
      {"winusb", DriverKind::kWinUsb},   {"network", DriverKind::kNetwork}};
  std::string name = Text(j, path);
  for (const auto& [text, kind] : kDrivers)
    if (name == text) return kind;
  throw SpecError(path,
                  "expected one of generic, serial, diag, qcdiag, switch, disk, image, boot, r3x, "
                  "adb, winusb, network");
}

TestFraming ReadFraming(const json& j, const std::string& path) {
  const std::string name = Text(j, path);
  if (name == "dadu") return TestFraming::kDadu;
  if (name == "r3x") return TestFraming::kR3x;
  throw SpecError(path, "expected \"dadu\" or \"r3x\"");
}

TestCommandSpec ReadTestCommand(const json& j, const std::string& path) {
  CheckKeys(j, path,
            {"opcode", "reply", "echo", "status", "error", "polls", "announcedSize", "silent"});
  TestCommandSpec command;
  command.opcode = static_cast<uint16_t>(Hex(Required(j, path, "opcode"), At(path, "opcode"), 4));
  if (const json* m = Member(j, "reply")) command.reply = RawBytes(*m, At(path, "reply"));
  if (command.reply.size() > kMaxTestReply)
    throw SpecError(At(path, "reply"), "longer than " + std::to_string(kMaxTestReply) + " bytes");
  if (const json* m = Member(j, "echo")) command.echo = Flag(*m, At(path, "echo"));
  if (const json* m = Member(j, "status"))
    command.status = static_cast<uint8_t>(Hex(*m, At(path, "status"), 2));
  if (const json* m = Member(j, "error")) command.errorFlag = Flag(*m, At(path, "error"));
  if (const json* m = Member(j, "silent")) command.silent = Flag(*m, At(path, "silent"));
  if (const json* m = Member(j, "polls"))
    command.polls = static_cast<uint32_t>(Integer(*m, At(path, "polls"), 0, kMaxPolls));
  if (const json* m = Member(j, "announcedSize"))
    command.announcedSize =
        static_cast<uint16_t>(Integer(*m, At(path, "announcedSize"), 0, 0xFFFF));
  return command;
}

FirmwareKind ReadFirmware(const json& j, const std::string& path) {
  static const std::pair<const char*, FirmwareKind> kFirmware[] = {
      {"none", FirmwareKind::kNone},
      {"adb", FirmwareKind::kAdb},
      {"fastboot", FirmwareKind::kFastboot},
      {"echo", FirmwareKind::kEcho},
      {"host", FirmwareKind::kHost}};
  std::string name = Text(j, path);
  for (const auto& [text, kind] : kFirmware)
    if (name == text) return kind;
  throw SpecError(path, "expected one of none, adb, fastboot, echo, host");
}

constexpr uint32_t kMaxAdapterDelayMs = 60000;
constexpr int kMaxPort = 65535;

template <typename Kind, size_t N>
Kind ReadName(const json& j, const std::string& path,
              const std::pair<const char*, Kind> (&names)[N]) {
  const std::string name = Text(j, path);
  std::string known;
  for (const auto& [text, kind] : names) {
    if (name == text) return kind;
    known += known.empty() ? text : std::string(", ") + text;
  }
  throw SpecError(path, "expected one of " + known);
}

// {"port", "answers": test, boot, qc, echo, silent, refuse, host, unaccepted or echo-once}
NetworkServiceSpec ReadNetworkService(const json& j, const std::string& path) {
  static const std::pair<const char*, ServiceKind> kKinds[] = {
      {"test", ServiceKind::kTest},
      {"boot", ServiceKind::kBoot},
      {"qc", ServiceKind::kQc},
      {"echo", ServiceKind::kEcho},
      {"silent", ServiceKind::kSilent},
      {"refuse", ServiceKind::kRefuse},
      {"host", ServiceKind::kHost},
      {"unaccepted", ServiceKind::kUnaccepted},
      {"echo-once", ServiceKind::kEchoOnce}};
  CheckKeys(j, path, {"port", "answers"});
  NetworkServiceSpec service;
  service.port =
      static_cast<uint16_t>(Integer(Required(j, path, "port"), At(path, "port"), 1, kMaxPort));
  if (const json* m = Member(j, "answers"))
    service.kind = ReadName(*m, At(path, "answers"), kKinds);
  return service;
}

// {"dhcp", "hostOctet", "adapterDelayMs", "leaseDelayMs", "services", "table", "tableText",
//  "announcedLength", "tableDelayMs"}
NetworkSpec ReadNetwork(const json& j, const std::string& path) {
  static const std::pair<const char*, TableAnswer> kTables[] = {
      {"whole", TableAnswer::kWhole},   {"split", TableAnswer::kSplit},
      {"short", TableAnswer::kShort},   {"close", TableAnswer::kClose},
      {"silent", TableAnswer::kSilent}, {"none", TableAnswer::kNone}};
  CheckKeys(j, path,
            {"dhcp", "hostOctet", "adapterDelayMs", "leaseDelayMs", "services", "table",
             "tableText", "announcedLength", "tableDelayMs"});
  NetworkSpec network;
  if (const json* m = Member(j, "dhcp")) network.dhcp = Flag(*m, At(path, "dhcp"));
  if (const json* m = Member(j, "hostOctet"))
    network.hostOctet = static_cast<uint8_t>(Integer(*m, At(path, "hostOctet"), 1, kMaxByte));
  if (const json* m = Member(j, "adapterDelayMs"))
    network.adapterDelayMs =
        static_cast<uint32_t>(Integer(*m, At(path, "adapterDelayMs"), 0, kMaxAdapterDelayMs));
  if (const json* m = Member(j, "leaseDelayMs"))
    network.leaseDelayMs =
        static_cast<uint32_t>(Integer(*m, At(path, "leaseDelayMs"), 0, kMaxAdapterDelayMs));
  network.services = List<NetworkServiceSpec>(j, path, "services", ReadNetworkService);
  if (const json* m = Member(j, "table")) network.table = ReadName(*m, At(path, "table"), kTables);
  if (const json* m = Member(j, "tableDelayMs"))
    network.tableDelayMs =
        static_cast<uint32_t>(Integer(*m, At(path, "tableDelayMs"), 0, kMaxAdapterDelayMs));
  if (const json* m = Member(j, "tableText")) network.tableText = Text(*m, At(path, "tableText"));
  if (const json* m = Member(j, "announcedLength"))
    network.announcedLength =
        static_cast<uint32_t>(Integer(*m, At(path, "announcedLength"), 0, 0xFFFFFFFFLL));
  return network;
}

// {"name", "reply", "data" (hex bytes) or "text", "takes" (bytes, or "*"), "echo"}
BootCommandSpec ReadBootCommand(const json& j, const std::string& path) {
  CheckKeys(j, path, {"name", "reply", "data", "text", "takes", "echo"});
  BootCommandSpec spec;
  spec.name = Text(Required(j, path, "name"), At(path, "name"));
  spec.reply = Text(Required(j, path, "reply"), At(path, "reply"));
  if (const json* m = Member(j, "data")) {
    spec.data = RawBytes(*m, At(path, "data"));
    spec.hasData = true;
  }
  if (const json* m = Member(j, "text")) {
    if (spec.hasData) throw SpecError(At(path, "text"), "give data or text, not both");
    const std::string text = Text(*m, At(path, "text"));
    spec.data.assign(text.begin(), text.end());
    spec.hasData = true;
  }
  if (const json* m = Member(j, "takes")) {
    const std::string where = At(path, "takes");
    spec.takes = m->is_string() && m->get<std::string>() == "*"
                     ? BootCommandSpec::kAnyLength
                     : static_cast<int>(Integer(*m, where, 0, 4096));
  }
  if (const json* m = Member(j, "echo")) {
    if (!m->is_boolean()) throw SpecError(At(path, "echo"), "expected true or false");
    spec.echo = m->get<bool>();
  }
  return spec;
}

// The Windows function keys of an interface or of the whole device.
FunctionSpec ReadFunction(const json& j, const std::string& path) {
  FunctionSpec f;
  if (const json* m = Member(j, "driver")) f.driver = ReadDriver(*m, At(path, "driver"));
  if (const json* m = Member(j, "firmware")) f.firmware = ReadFirmware(*m, At(path, "firmware"));
  const bool bulk = f.driver == DriverKind::kAdb || f.driver == DriverKind::kWinUsb;
  if (f.firmware != FirmwareKind::kNone && !bulk &&
      !(f.firmware == FirmwareKind::kHost && f.driver == DriverKind::kR3x))
    throw SpecError(At(path, "firmware"), "only the adb and winusb drivers have bulk firmware");
  if (const json* m = Member(j, "service")) f.service = Text(*m, At(path, "service"));
  if (const json* m = Member(j, "friendlyName"))
    f.friendlyName = Text(*m, At(path, "friendlyName"));
  f.lowerFilters = List<std::string>(j, path, "lowerFilters", Text);
  f.pipes = List<std::string>(j, path, "pipes", Text);
  if (!f.pipes.empty() && f.driver != DriverKind::kAdb)
    throw SpecError(At(path, "pipes"), "only the adb driver has pipe files");
  f.interfaceClasses = List<os::Guid>(j, path, "classes", [](const json& c, const std::string& p) {
    auto guid = InterfaceClassByName(Text(c, p));
    if (!guid) throw SpecError(p, "expected a class name (modem, comport, disk, ...) or a GUID");
    return *guid;
  });
  if (const json* m = Member(j, "framing"))
    f.testFirmware.framing = ReadFraming(*m, At(path, "framing"));
  f.testFirmware.commands = List<TestCommandSpec>(j, path, "testCommands", ReadTestCommand);
  f.bootCommands = List<BootCommandSpec>(j, path, "bootCommands", ReadBootCommand);
  if (const json* m = Member(j, "network")) {
    if (f.driver != DriverKind::kNetwork)
      throw SpecError(At(path, "network"), "only the network driver has a network");
    f.network = ReadNetwork(*m, At(path, "network"));
  }
  return f;
}

UsbInterfaceSpec ReadInterface(const json& j, const std::string& path) {
  CheckKeys(j, path,
            {"number", "class", "subclass", "protocol", "text", "endpoints", "driver", "service",
             "lowerFilters", "friendlyName", "classes", "bootCommands", "framing", "testCommands",
             "firmware", "pipes", "network"});
  UsbInterfaceSpec spec;
  spec.number =
      static_cast<uint8_t>(Integer(Required(j, path, "number"), At(path, "number"), 0, kMaxByte));
  if (const json* m = Member(j, "class"))
    spec.interfaceClass = static_cast<uint8_t>(Hex(*m, At(path, "class"), 2));
  if (const json* m = Member(j, "subclass"))
    spec.subclass = static_cast<uint8_t>(Hex(*m, At(path, "subclass"), 2));
  if (const json* m = Member(j, "protocol"))
    spec.protocol = static_cast<uint8_t>(Hex(*m, At(path, "protocol"), 2));
  if (const json* m = Member(j, "text")) spec.text = Text(*m, At(path, "text"));
  spec.endpoints = List<EndpointSpec>(j, path, "endpoints", ReadEndpoint);
  spec.function = ReadFunction(j, path);
  return spec;
}

PhoneModeSpec ReadMode(const json& j, const std::string& path) {
  CheckKeys(j, path,
            {"mode", "productId", "bcdDevice", "interfaces", "deviceFunction", "deviceDescriptor",
             "configDescriptor", "rawStrings"});
  PhoneModeSpec mode;
  mode.mode = static_cast<int>(Integer(Required(j, path, "mode"), At(path, "mode"), 0, kMaxByte));
  mode.productId =
      static_cast<uint16_t>(Hex(Required(j, path, "productId"), At(path, "productId"), 4));
  if (const json* m = Member(j, "bcdDevice"))
    mode.bcdDevice = static_cast<uint16_t>(Hex(*m, At(path, "bcdDevice"), 4));
  mode.interfaces = List<UsbInterfaceSpec>(j, path, "interfaces", ReadInterface);
  std::set<int> numbers;
  for (size_t i = 0; i < mode.interfaces.size(); ++i) {
    if (!numbers.insert(mode.interfaces[i].number).second)
      throw SpecError(At(At(At(path, "interfaces"), i), "number"), "interface number used twice");
  }
  if (const json* m = Member(j, "deviceFunction")) {
    std::string where = At(path, "deviceFunction");
    CheckKeys(*m, where, {"driver", "service", "lowerFilters", "friendlyName", "classes"});
    mode.deviceFunction = ReadFunction(*m, where);
    if (mode.deviceFunction->driver == DriverKind::kDisk ||
        mode.deviceFunction->driver == DriverKind::kAdb ||
        mode.deviceFunction->driver == DriverKind::kWinUsb ||
        mode.deviceFunction->driver == DriverKind::kNetwork)
      throw SpecError(At(where, "driver"), "this driver sits on a USB interface");
  }
  if (const json* m = Member(j, "deviceDescriptor"))
    mode.rawDeviceDescriptor = RawBytes(*m, At(path, "deviceDescriptor"));
  if (const json* m = Member(j, "configDescriptor"))
    mode.rawConfigDescriptor = RawBytes(*m, At(path, "configDescriptor"));
  if (const json* m = Member(j, "rawStrings")) {
    std::string where = At(path, "rawStrings");
    if (!m->is_object()) throw SpecError(where, "expected an object of index: hex bytes");
    for (const auto& item : m->items()) {
      int index = -1;
      try {
        index = std::stoi(item.key());
      } catch (const std::exception&) {
      }
      if (index < 0 || index > kMaxByte || std::to_string(index) != item.key())
        throw SpecError(At(where, item.key()), "expected a string index from 0 to 255");
      mode.rawStrings[static_cast<uint8_t>(index)] = RawBytes(item.value(), At(where, item.key()));
    }
  }
  return mode;
}

PhoneModelSpec ReadModel(const json& j, const std::string& path) {
  CheckKeys(j, path,
            {"name", "vendorId", "manufacturer", "product", "serial", "leaveDelayMs",
             "switchDelayMs", "leavesBeforeStatus", "modes"});
  PhoneModelSpec model;
  model.name = Text(Required(j, path, "name"), At(path, "name"));
  if (model.name.empty()) throw SpecError(At(path, "name"), "empty");
  model.vendorId =
      static_cast<uint16_t>(Hex(Required(j, path, "vendorId"), At(path, "vendorId"), 4));
  if (const json* m = Member(j, "manufacturer"))
    model.manufacturer = Text(*m, At(path, "manufacturer"));
  if (const json* m = Member(j, "product")) model.product = Text(*m, At(path, "product"));
  if (const json* m = Member(j, "serial")) model.serial = Text(*m, At(path, "serial"));
  if (const json* m = Member(j, "leaveDelayMs"))
    model.leaveDelayMs =
        static_cast<uint32_t>(Integer(*m, At(path, "leaveDelayMs"), 0, kMaxSwitchDelayMs));
  if (const json* m = Member(j, "switchDelayMs"))
    model.switchDelayMs =
        static_cast<uint32_t>(Integer(*m, At(path, "switchDelayMs"), 0, kMaxSwitchDelayMs));
  if (const json* m = Member(j, "leavesBeforeStatus"))
    model.leavesBeforeStatus = Flag(*m, At(path, "leavesBeforeStatus"));
  Required(j, path, "modes");
  model.modes = List<PhoneModeSpec>(j, path, "modes", ReadMode);
  if (model.modes.empty()) throw SpecError(At(path, "modes"), "a model needs at least one mode");
  std::set<int> modes;
  for (size_t i = 0; i < model.modes.size(); ++i) {
    if (!modes.insert(model.modes[i].mode).second)
      throw SpecError(At(At(At(path, "modes"), i), "mode"), "mode number used twice");
  }
  return model;
}

HubSpec ReadHub(const json& j, const std::string& path) {
  CheckKeys(j, path, {"port", "ports", "vendorId", "productId", "hubs"});
  HubSpec hub;
  hub.port = static_cast<int>(Integer(Required(j, path, "port"), At(path, "port"), 1, kMaxPorts));
  if (const json* m = Member(j, "ports"))
    hub.portCount = static_cast<int>(Integer(*m, At(path, "ports"), 1, kMaxPorts));
  if (const json* m = Member(j, "vendorId"))
    hub.vendorId = static_cast<uint16_t>(Hex(*m, At(path, "vendorId"), 4));
  if (const json* m = Member(j, "productId"))
    hub.productId = static_cast<uint16_t>(Hex(*m, At(path, "productId"), 4));
  hub.hubs = List<HubSpec>(j, path, "hubs", ReadHub);
  return hub;
}

ControllerSpec ReadController(const json& j, const std::string& path) {
  CheckKeys(j, path,
            {"vendorId", "deviceId", "subsystem", "revision", "bus", "slot", "function", "service",
             "ports", "hubs"});
  ControllerSpec c;
  if (const json* m = Member(j, "vendorId"))
    c.vendorId = static_cast<uint16_t>(Hex(*m, At(path, "vendorId"), 4));
  if (const json* m = Member(j, "deviceId"))
    c.deviceId = static_cast<uint16_t>(Hex(*m, At(path, "deviceId"), 4));
  if (const json* m = Member(j, "subsystem"))
    c.subsystem = static_cast<uint32_t>(Hex(*m, At(path, "subsystem"), 8));
  if (const json* m = Member(j, "revision"))
    c.revision = static_cast<uint8_t>(Hex(*m, At(path, "revision"), 2));
  if (const json* m = Member(j, "bus"))
    c.bus = static_cast<int>(Integer(*m, At(path, "bus"), 0, kMaxByte));
  if (const json* m = Member(j, "slot"))
    c.slot = static_cast<int>(Integer(*m, At(path, "slot"), 0, kMaxSlot));
  if (const json* m = Member(j, "function"))
    c.function = static_cast<int>(Integer(*m, At(path, "function"), 0, kMaxFunction));
  if (const json* m = Member(j, "service")) c.service = Text(*m, At(path, "service"));
  if (const json* m = Member(j, "ports"))
    c.portCount = static_cast<int>(Integer(*m, At(path, "ports"), 1, kMaxPorts));
  c.hubs = List<HubSpec>(j, path, "hubs", ReadHub);
  return c;
}

PlugSpec ReadPlug(const json& j, const std::string& path) {
  CheckKeys(j, path, {"port", "model", "mode", "serial"});
  PlugSpec plug;
  plug.port = Text(Required(j, path, "port"), At(path, "port"));
  plug.model = Text(Required(j, path, "model"), At(path, "model"));
  if (const json* m = Member(j, "mode"))
    plug.mode = static_cast<int>(Integer(*m, At(path, "mode"), 0, kMaxByte));
  if (const json* m = Member(j, "serial")) plug.serial = Text(*m, At(path, "serial"));
  return plug;
}

// Checks that hub ports fit their hubs and are used once.
void CheckHubs(const std::vector<HubSpec>& hubs, int portCount, const std::string& path) {
  std::set<int> used;
  for (size_t i = 0; i < hubs.size(); ++i) {
    std::string where = At(At(path, "hubs"), i);
    if (hubs[i].port > portCount) throw SpecError(At(where, "port"), "beyond the hub's ports");
    if (!used.insert(hubs[i].port).second) throw SpecError(At(where, "port"), "port used twice");
    CheckHubs(hubs[i].hubs, hubs[i].portCount, where);
  }
}

// Whether `port` names a free port of the machine ("root.port[.port...]").
std::string CheckPlugPort(const LabSpec& spec, const std::string& port) {
  std::vector<int> parts;
  std::stringstream stream(port);
  std::string part;
  while (std::getline(stream, part, '.')) {
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos)
      return "expected a port path such as \"0.3\"";
    parts.push_back(std::stoi(part));
  }
  if (parts.size() < 2 || port.back() == '.') return "expected a port path such as \"0.3\"";
  if (parts[0] >= static_cast<int>(spec.controllers.size())) return "no such root hub";
  int portCount = spec.controllers[parts[0]].portCount;
  const std::vector<HubSpec>* hubs = &spec.controllers[parts[0]].hubs;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] < 1 || parts[i] > portCount) return "no such port";
    const HubSpec* hub = nullptr;
    for (const auto& h : *hubs)
      if (h.port == parts[i]) hub = &h;
    if (i + 1 == parts.size()) return hub ? "a hub is plugged there" : "";
    if (hub == nullptr) return "no hub on port " + std::to_string(parts[i]);
    portCount = hub->portCount;
    hubs = &hub->hubs;
  }
  return "";
}

void CheckSpec(const LabSpec& spec) {
  std::set<std::pair<int, int>> functions;
  for (size_t i = 0; i < spec.controllers.size(); ++i) {
    const auto& c = spec.controllers[i];
    std::string where = At("/controllers", i);
    if (!functions.insert({c.bus * 256 + c.slot, c.function}).second)
      throw SpecError(At(where, "function"),
                      "two controllers at the same PCI bus, slot and function");
    CheckHubs(c.hubs, c.portCount, where);
  }
  std::set<std::string> names;
  for (size_t i = 0; i < spec.models.size(); ++i) {
    if (!names.insert(spec.models[i].name).second)
      throw SpecError(At(At("/models", i), "name"), "model name used twice");
  }
  std::set<std::string> ports;
  for (size_t i = 0; i < spec.plugged.size(); ++i) {
    const auto& plug = spec.plugged[i];
    std::string where = At("/plugged", i);
    if (std::string problem = CheckPlugPort(spec, plug.port); !problem.empty())
      throw SpecError(At(where, "port"), problem);
    if (!ports.insert(plug.port).second) throw SpecError(At(where, "port"), "port used twice");
    const PhoneModelSpec* model = spec.FindModel(plug.model);
    if (model == nullptr) throw SpecError(At(where, "model"), "no model of that name");
    if (plug.mode >= 0 && model->FindMode(plug.mode) == nullptr)
      throw SpecError(At(where, "mode"), "the model has no such mode");
  }
}

LabSpec ReadSpec(const json& root) {
  CheckKeys(root, "",
            {"programFiles", "systemDirectory", "winUsb", "hubService", "tickStepMs", "controllers",
             "models", "plugged"});
  LabSpec spec;
  if (const json* m = Member(root, "programFiles")) spec.programFiles = Text(*m, "/programFiles");
  if (spec.programFiles.empty() || spec.programFiles.size() + 1 > os::kMaxPath)
    throw SpecError("/programFiles", "expected a path of 1 to 259 characters");
  if (const json* m = Member(root, "systemDirectory"))
    spec.systemDirectory = Text(*m, "/systemDirectory");
  if (spec.systemDirectory.empty() || spec.systemDirectory.size() + 1 > os::kMaxPath)
    throw SpecError("/systemDirectory", "expected a path of 1 to 259 characters");
  if (const json* m = Member(root, "winUsb")) {
    if (!m->is_boolean()) throw SpecError("/winUsb", "expected true or false");
    spec.winUsb = m->get<bool>();
  }
  if (const json* m = Member(root, "hubService")) spec.hubService = Text(*m, "/hubService");
  if (spec.hubService.empty()) throw SpecError("/hubService", "expected a service name");
  if (const json* m = Member(root, "tickStepMs"))
    spec.tickStepMs = static_cast<uint32_t>(Integer(*m, "/tickStepMs", 0, kMaxTickStepMs));
  spec.controllers = List<ControllerSpec>(root, "", "controllers", ReadController);
  if (Member(root, "controllers") == nullptr) spec.controllers = DefaultLabSpec().controllers;
  spec.models = List<PhoneModelSpec>(root, "", "models", ReadModel);
  spec.plugged = List<PlugSpec>(root, "", "plugged", ReadPlug);
  CheckSpec(spec);
  return spec;
}

std::string WithoutExceptionTag(const std::string& what) {
  size_t end = what.find("] ");
  return what.rfind("[json.exception", 0) == 0 && end != std::string::npos ? what.substr(end + 2)
                                                                           : what;
}

}  // namespace

std::optional<LabSpec> LabFileParser::ParseText(const std::string& text, std::string* error) {
  try {
    return ReadSpec(json::parse(text));
  } catch (const json::parse_error& e) {
    *error = WithoutExceptionTag(e.what());
  } catch (const SpecError& e) {
    *error = e.what();
  } catch (const std::exception& e) {
    *error = WithoutExceptionTag(e.what());
  }
  return std::nullopt;
}

std::optional<LabSpec> LabFileParser::ParseFile(const std::string& path, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = path + ": cannot be opened";
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(file.gcount()));
    if (text.size() > kMaxFileSize) {
      *error = path + ": larger than " + std::to_string(kMaxFileSize) + " bytes";
      return std::nullopt;
    }
  }
  auto spec = ParseText(text, error);
  if (!spec) *error = path + ": " + *error;
  return spec;
}

}  // namespace plx::lab
