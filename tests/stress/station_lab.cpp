/*
 * Builds a simulated USB bench as text: controllers with two levels of hubs, and phone models in a
 * repeating mix of kinds. The constructor fixes the phones and the port paths, LabText renders
 * them as JSON, and PhoneOfProduct leads from a product text back to a phone number. The small
 * builders nest from endpoints through interfaces and modes to a model, each returning a fragment
 * that the next one embeds. Constructor and LabText walk the same hub constants, which keeps the
 * paths in step with the rendered tree.
 */
#include "station_lab.h"

#include <algorithm>
#include <cctype>

namespace plx::stress {
namespace {

constexpr int kControllers = 2;
constexpr int kRootPorts = 4;
constexpr int kHubPorts = 7;
constexpr int kNestedHubs = 3;  // on ports 1 to 3 of every external hub
// Must stay lower case, because PhoneOfProduct compares it with lowered text.
constexpr const char* kProductPrefix = "stress phone ";

// Phone n gets entry n modulo 11, so phones 0 and 11 are both kDiag. Repeated entries set the mix:
// three modems and two diags in each round.
constexpr PhoneKind kKindCycle[] = {PhoneKind::kDiag,    PhoneKind::kModem,     PhoneKind::kModem,
                                    PhoneKind::kStorage, PhoneKind::kMultiMode, PhoneKind::kMixed,
                                    PhoneKind::kAdb,     PhoneKind::kModem,     PhoneKind::kDiag,
                                    PhoneKind::kForeign, PhoneKind::kBroken};

// Starts with a comma and also closes the interface object, so it has to be the last piece of an
// interface. Interface 0 gets addresses 81 and 01, interface 3 gets 84 and 04; the addresses stay
// two digits long only up to interface 8.
std::string Endpoints(int number) {
  const std::string n = std::to_string(number + 1);
  return R"(, "endpoints": [ { "address": "8)" + n + R"(" }, { "address": "0)" + n + R"(" } ] })";
}

std::string Serial(int number, const char* text) {
  return R"({ "number": )" + std::to_string(number) + R"(, "class": "ff", "text": ")" + text +
         R"(", "driver": "diag", "service": "hvxser", "classes": ["comport"])" + Endpoints(number);
}

// The filtered form differs only by the added lowerFilters entry.
std::string Modem(int number, bool filtered) {
  return R"({ "number": )" + std::to_string(number) +
         R"(, "class": "02", "subclass": "02", "protocol": "01", "text": "Stress Modem",)" +
         R"( "driver": "serial", "service": "usbser", "classes": ["modem"])" +
         (filtered ? R"(, "lowerFilters": ["devarada"])" : "") + Endpoints(number);
}

std::string Disk(int number) {
  return R"({ "number": )" + std::to_string(number) +
         R"(, "class": "08", "subclass": "06", "protocol": "50", "text": "Storage",)" +
         R"( "driver": "disk")" + Endpoints(number);
}

std::string Generic(int number, const char* text, const char* interfaceClass) {
  return R"({ "number": )" + std::to_string(number) + R"(, "class": "ff", "text": ")" + text +
         R"(", "driver": "generic", "classes": [")" + interfaceClass + R"("])" + Endpoints(number);
}

// `interfaces` is a list already joined by commas. `extra` is pasted right after the product ID,
// so when it is not empty it must begin with its own comma.
std::string Mode(int mode, const char* productId, const std::string& interfaces,
                 const std::string& extra = "") {
  return R"({ "mode": )" + std::to_string(mode) + R"(, "productId": ")" + productId + "\"" + extra +
         R"(, "interfaces": [ )" + interfaces + " ] }";
}

// Returns the modes joined by commas, without the enclosing brackets. Interface numbers start at 0
// again in each mode. The mode numbers here must match those that ModeNumbers gives for the same
// kind.
std::string Modes(PhoneKind kind) {
  const std::string switchDriver =
      R"(, "deviceFunction": { "driver": "switch", "service": "hvxswitch", "classes": ["switch"] })";
  switch (kind) {
    case PhoneKind::kDiag:
      return Mode(1, "6101", Serial(0, "Stress Diag"));
    case PhoneKind::kModem:
      return Mode(2, "6102", Serial(0, "Stress Diag") + ", " + Modem(1, false)) + ", " +
             Mode(5, "6105", Modem(0, false));
    case PhoneKind::kStorage:
      return Mode(1, "6110", Disk(0));
    case PhoneKind::kAdb:
      return Mode(1, "6120", Generic(0, "Stress ADB", "adb"));
    case PhoneKind::kMixed:
      return Mode(1, "6130",
                  Serial(0, "Stress Diag") + ", " + Generic(1, "Stress ADB", "adb") + ", " +
                      Generic(2, "Halvex Networking Interface", "ndis") + ", " + Disk(3));
    case PhoneKind::kMultiMode:
      // Only this first mode carries the switch function; modes 5 and 7 of the same phone come
      // without it.
      return Mode(2, "6140", Modem(0, true) + ", " + Serial(1, "Stress Diag") + ", " + Disk(2),
                  switchDriver) +
             ", " + Mode(5, "6145", Serial(0, "Stress Flash")) + ", " +
             Mode(7, "6147", Generic(0, "Stress ADB", "adb"));
    case PhoneKind::kForeign:
      return Mode(1, "6150", Serial(0, "Stress Diag"));
    case PhoneKind::kBroken:
      // The two modes replace different descriptors: the first passes its own configuration
      // descriptor and a raw string, the second its own device descriptor.
      return Mode(
                 1, "6160", Serial(0, "Stress Diag"),
                 R"(, "configDescriptor": "09 02 40 00 01 01 00 80 fa 09 04 00 00 00 ff 00 00 00",)"
                 R"( "rawStrings": { "2": "07 03 42 00 72 00" })") +
             ", " +
             Mode(2, "6161", Generic(0, "Stress Broken", "comport"),
                  R"(, "deviceDescriptor": "12 01 00 02 00 00 00 40 04 10 01 60")");
  }
  return "";
}

// Kinds not named here have the single mode 1. A kind that gains a mode in Modes needs a case here
// as well.
std::vector<int> ModeNumbers(PhoneKind kind) {
  switch (kind) {
    case PhoneKind::kModem:
      return {2, 5};
    case PhoneKind::kMultiMode:
      return {2, 5, 7};
    case PhoneKind::kBroken:
      return {1, 2};
    default:
      return {1};
  }
}

std::string Model(const Phone& phone) {
  // A foreign phone has the same interface as a diag phone but a vendor ID that Settings does not
  // list.
  const bool foreign = phone.kind == PhoneKind::kForeign;
  return R"({ "name": "K)" + std::to_string(phone.number) + R"(", "vendorId": ")" +
         (foreign ? "f1b0" : "f1a0") + R"(", "manufacturer": "Halvex", "product": ")" +
         phone.Product() + R"(", "serial": "SP)" + std::to_string(phone.number) +
         R"(", "leaveDelayMs": 20, "switchDelayMs": 40, "modes": [ )" + Modes(phone.kind) + " ] }";
}

// With no nested hubs the "hubs" key is left out altogether instead of being written as an empty
// list.
std::string Hub(int port, int ports, const std::string& hubs = "") {
  return R"({ "port": )" + std::to_string(port) + R"(, "ports": )" + std::to_string(ports) +
         (hubs.empty() ? "" : R"(, "hubs": [ )" + hubs + " ]") + " }";
}

}  // namespace

// Phone numbers equal their index in phones_, which is what lets PhoneOfProduct check a number
// against the size alone.
StationLab::StationLab(int phones) {
  for (int n = 0; n < phones; ++n) {
    const PhoneKind kind = kKindCycle[n % std::size(kKindCycle)];
    phones_.push_back({n, kind, ModeNumbers(kind)});
  }
  for (int c = 0; c < kControllers; ++c) {
    for (int root = 1; root <= kRootPorts; ++root) {
      const std::string hub = std::to_string(c) + "." + std::to_string(root);
      for (int port = 1; port <= kHubPorts; ++port) {
        const std::string path = hub + "." + std::to_string(port);
        if (port > kNestedHubs) {
          ports_.push_back(path);
          continue;
        }
        for (int leaf = 1; leaf <= kHubPorts; ++leaf)
          ports_.push_back(path + "." + std::to_string(leaf));
      }
    }
  }
}

std::string StationLab::LabText() const {
  std::string controllers;
  for (int c = 0; c < kControllers; ++c) {
    std::string hubs;
    for (int root = 1; root <= kRootPorts; ++root) {
      std::string nested;
      for (int port = 1; port <= kNestedHubs; ++port)
        nested += (port > 1 ? ", " : "") + Hub(port, kHubPorts);
      hubs += (root > 1 ? ", " : "") + Hub(root, kHubPorts, nested);
    }
    // Device ID and slot are chosen for exactly two controllers; a third would repeat those of the
    // second. The "ports" value is written out here and has to follow kRootPorts by hand.
    controllers += std::string(c > 0 ? ",\n" : "") + R"({ "vendorId": "f1c0", "deviceId": ")" +
                   (c == 0 ? "293c" : "293a") +
                   R"(", "subsystem": "20f017aa", "revision": "02", "bus": 0, "slot": )" +
                   (c == 0 ? "29" : "26") +
                   R"(, "function": 7, "service": "usbehci", "ports": 4, "hubs": [ )" + hubs +
                   " ] }";
  }
  std::string models;
  for (const Phone& phone : phones_)
    models += std::string(models.empty() ? "" : ",\n") + Model(phone);
  return "{ \"controllers\": [ " + controllers + " ],\n\"models\": [ " + models + " ] }";
}

// The interface names must match the texts that Modes gives to Serial and Modem, or the entries
// would apply to no interface of the lab.
std::string StationLab::Settings() {
  return "[VENDOR]\nvid_f1a0=1\n"
         "[USB_INTERFACE]\nStress Diag=21\nStress Modem=3\nStress Flash=1000\n";
}

int StationLab::PhoneOfProduct(const std::string& product) const {
  std::string lower = product;
  // Taking the character as unsigned matters, since tolower is undefined for negative values other
  // than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (lower.rfind(kProductPrefix, 0) != 0) return -1;
  const std::string digits = lower.substr(std::char_traits<char>::length(kProductPrefix));
  // The rest must be digits only. With 20 phones, "Stress Phone 7" gives 7, while "stress phone
  // 7b", a bare prefix and "stress phone 20" all give -1.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return -1;
  const int number = std::stoi(digits);
  return number < static_cast<int>(phones_.size()) ? number : -1;
}

const char* StationLab::KindName(PhoneKind kind) {
  // Follows the order of PhoneKind, whose value is the index; a new kind needs its name at the
  // same position.
  static const char* const kNames[] = {"diag",  "modem",      "storage", "adb",
                                       "mixed", "multi-mode", "foreign", "broken"};
  return kNames[static_cast<int>(kind)];
}

}  // namespace plx::stress
