#include "phone_request.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace plxctl {
namespace {

using nlohmann::json;

constexpr uint64_t kMaxNumber = 0xFFFFFFFFu;
constexpr uint64_t kMaxDeviceId = 0xFFFEu;  // 0xFFFF is no device

// An integer within [low, high] (not 7.5, not "7").
std::optional<uint64_t> Whole(const json& value, uint64_t low, uint64_t high) {
  if (!value.is_number_integer() && !value.is_number_unsigned()) return std::nullopt;
  if (value.is_number_integer() && value.get<int64_t>() < 0) return std::nullopt;
  const uint64_t number = value.get<uint64_t>();
  if (number < low || number > high) return std::nullopt;
  return number;
}

// A database's command name: one word that cannot be taken for an option.
bool CommandName(const std::string& name) {
  if (name.empty() || name.size() > PhoneRequest::kMaxCommand || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isgraph(c) != 0; });
}

bool Hex(const std::string& text) {
  return text.size() % 2 == 0 && std::all_of(text.begin(), text.end(),
                                             [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

std::optional<PhoneRequest> PhoneRequest::Parse(Kind kind, const std::string& body,
                                                std::string& error) {
  const json document = json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    error = "the body is not a JSON object";
    return std::nullopt;
  }
  PhoneRequest request;
  request.kind_ = kind;
  if (!request.ParsePhones(document, error)) return std::nullopt;
  const bool parsed =
      kind == Kind::kRun ? request.ParseRun(document, error) : request.ParseSwitch(document, error);
  if (!parsed) return std::nullopt;
  return request;
}

bool PhoneRequest::ParsePhones(const json& body, std::string& error) {
  const auto phones = body.find("phones");
  if (phones == body.end() || !phones->is_array() || phones->empty() ||
      phones->size() > kMaxPhones) {
    error = "\"phones\" must be an array of 1 to " + std::to_string(kMaxPhones) + " device IDs";
    return false;
  }
  std::set<uint64_t> seen;
  for (const json& phone : *phones) {
    const std::optional<uint64_t> id = Whole(phone, 0, kMaxDeviceId);
    if (!id) {
      error = "\"phones\" holds " + phone.dump() + ", which is not a device ID";
      return false;
    }
    // Two commands at once on one phone would race each other.
    if (!seen.insert(*id).second) {
      error = "\"phones\" names device " + std::to_string(*id) + " twice";
      return false;
    }
    phones_.push_back(static_cast<uint16_t>(*id));
  }
  return true;
}

bool PhoneRequest::ParseRun(const json& body, std::string& error) {
  const std::optional<uint64_t> type = Whole(body.value("type", json()), 1, kMaxNumber);
  if (!type) {
    error = "\"type\" must be an interface type, 1 to 4294967295";
    return false;
  }
  number_ = static_cast<uint32_t>(*type);
  const json command = body.value("command", json());
  if (!command.is_string() || !CommandName(command.get<std::string>())) {
    error = "\"command\" must be a command's name (one word, not beginning with -)";
    return false;
  }
  command_ = command.get<std::string>();
  const json data = body.value("data", json(""));
  if (!data.is_string() || !Hex(data.get<std::string>())) {
    error = "\"data\" must be hexadecimal, two digits a byte";
    return false;
  }
  data_ = data.get<std::string>();
  if (body.contains("timeout")) {
    const std::optional<uint64_t> ms = Whole(body["timeout"], 1, kMaxTimeoutMs);
    if (!ms) {
      error = "\"timeout\" must be 1 to 3600000 ms";
      return false;
    }
    timeoutMs_ = static_cast<int64_t>(*ms);
  }
  return true;
}

bool PhoneRequest::ParseSwitch(const json& body, std::string& error) {
  const std::optional<uint64_t> mode = Whole(body.value("mode", json()), 0, kMaxNumber);
  if (!mode) {
    error = "\"mode\" must be a mode, 0 to 4294967295";
    return false;
  }
  number_ = static_cast<uint32_t>(*mode);
  return true;
}

std::vector<std::string> PhoneRequest::Args(uint16_t phone) const {
  std::vector<std::string> args;
  if (kind_ == Kind::kSwitch) {
    args = {"switch", std::to_string(phone), std::to_string(number_)};
  } else {
    args = {"run", std::to_string(phone), std::to_string(number_), command_};
    if (!data_.empty()) args.insert(args.end(), {"--data", data_});
    if (timeoutMs_) args.insert(args.end(), {"--timeout", std::to_string(*timeoutMs_)});
  }
  args.push_back("--json");
  return args;
}

}  // namespace plxctl
