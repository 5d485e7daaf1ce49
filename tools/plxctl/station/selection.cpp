#include "selection.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace plxctl {
namespace {

constexpr char kPortPrefix = '@';
constexpr char kSerialPrefix[] = "serial:";
constexpr char kPidPrefix[] = "pid_";
constexpr size_t kPidDigits = 4;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsPort(const std::string& tid) {
  if (tid.empty() || tid.front() == '.' || tid.back() == '.') return false;
  for (size_t at = 0; at < tid.size(); ++at) {
    const char c = tid[at];
    if (c == '.' && tid[at - 1] == '.') return false;
    if (c != '.' && !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::vector<unsigned long> PortNumbers(const std::string& tid) {
  std::vector<unsigned long> numbers;
  unsigned long value = 0;
  bool digits = false;
  for (char c : tid) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      digits = true;
      continue;
    }
    if (digits) numbers.push_back(value);
    value = 0;
    digits = false;
  }
  if (digits) numbers.push_back(value);
  return numbers;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool PortLess(const std::string& left, const std::string& right) {
  return PortNumbers(left) < PortNumbers(right);
}

std::optional<Selection> Selection::Parse(const std::string& text, std::string& error) {
  if (!text.empty() && text.front() == kPortPrefix) {
    const std::string tid = text.substr(1);
    if (!IsPort(tid)) {
      error = "'" + text + "' is not a port: @ and its topology ID, e.g. @0.1.5";
      return std::nullopt;
    }
    Selection selection(Kind::kPort, text);
    selection.value_ = tid;
    return selection;
  }
  if (StartsWith(text, kSerialPrefix)) {
    const std::string serial = text.substr(sizeof kSerialPrefix - 1);
    if (serial.empty()) {
      error = "'" + text + "' names no serial number";
      return std::nullopt;
    }
    Selection selection(Kind::kSerial, text);
    selection.value_ = serial;
    return selection;
  }
  unsigned long id = 0;
  const char* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, id);
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || id >= PLX_NO_DEVICE_ID) {
    error = "'" + text + "' names no phone: a device ID, @PORT or serial:NUMBER";
    return std::nullopt;
  }
  Selection selection(Kind::kId, text);
  selection.id_ = static_cast<uint16_t>(id);
  return selection;
}

Selection Selection::All() { return Selection(Kind::kAll, "--all"); }

Selection Selection::OfType(uint32_t type) {
  Selection selection(Kind::kType, "--type " + std::to_string(type));
  selection.type_ = type;
  return selection;
}

std::optional<Selection> Selection::OfPid(const std::string& pid, std::string& error) {
  std::string digits = Lower(pid);
  if (StartsWith(digits, kPidPrefix)) digits = digits.substr(sizeof kPidPrefix - 1);
  const bool hex = digits.size() == kPidDigits &&
                   std::all_of(digits.begin(), digits.end(),
                               [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (!hex) {
    error = "'" + pid + "' is not a product ID: pid_ and 4 hex digits, e.g. pid_6210";
    return std::nullopt;
  }
  Selection selection(Kind::kPid, "--pid " + pid);
  selection.value_ = kPidPrefix + digits;
  return selection;
}

bool Selection::Matches(const DeviceView& device) const {
  switch (kind_) {
    case Kind::kId:
      return device.id == id_;
    case Kind::kPort:
      return device.tid == value_;
    case Kind::kSerial:
      return device.serial == value_;
    case Kind::kAll:
      return true;
    case Kind::kType:
      return std::find(device.types.begin(), device.types.end(), type_) != device.types.end();
    case Kind::kPid:
      return Lower(device.pid) == value_;
  }
  return false;
}

std::vector<DeviceView> Selection::Present(Station& station) const {
  std::vector<DeviceView> phones;
  for (const DeviceView& device : station.Devices()) {
    if (Matches(device)) phones.push_back(device);
  }
  std::sort(phones.begin(), phones.end(),
            [](const DeviceView& a, const DeviceView& b) { return PortLess(a.tid, b.tid); });
  return phones;
}

std::optional<Failure> Selection::Resolve(Station& station, std::vector<DeviceView>& phones) const {
  phones.clear();
  if (kind_ == Kind::kId) {
    // The library's own answer for an ID without a session.
    std::optional<DeviceView> device = station.Device(id_);
    if (!device) {
      device = DeviceView{};
      device->id = id_;
    }
    phones.push_back(*device);
    return std::nullopt;
  }
  phones = Present(station);
  if (Many() || phones.size() == 1) return std::nullopt;
  if (phones.size() > 1) {
    // Two phones that give one serial number: neither is meant more.
    return Failure{PLX_RESULT_NO_DEVICE, Operation::kDevice, text_,
                   "it names " + std::to_string(phones.size()) + " phones"};
  }
  const std::string what =
      kind_ == Kind::kPort ? "no phone on port " + value_ : "no phone with serial number " + value_;
  return Failure{PLX_RESULT_NO_DEVICE, Operation::kDevice, text_, what};
}

}  // namespace plxctl
