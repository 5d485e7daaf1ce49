#include "service_protocol.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace plxctl {
namespace {

using nlohmann::json;

// Text from a phone may hold bytes that are not UTF-8: they become U+FFFD
// rather than failing the record.
std::string Line(const json& record) {
  return record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string Text(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string ServiceProtocol::Request(const std::vector<std::string>& args) {
  return Line({{"args", args}, {"version", kVersion}});
}

std::string ServiceProtocol::Out(std::string_view text) { return Line({{"out", text}}); }

std::string ServiceProtocol::Err(std::string_view text) { return Line({{"err", text}}); }

std::string ServiceProtocol::Exit(int status) { return Line({{"exit", status}}); }

std::string ServiceProtocol::Error(std::string_view what, std::string_view message) {
  return Line({{"error", {{"what", what}, {"message", message}}}});
}

bool ServiceProtocol::ParseRequest(const std::string& line, std::vector<std::string>& args,
                                   std::string& message) {
  const json request = json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    message = "not a JSON object";
    return false;
  }
  const auto version = request.find("version");
  if (version == request.end() || !version->is_number_integer()) {
    message = "no \"version\"";
    return false;
  }
  if (*version != kVersion) {
    message = "version " + version->dump() + " is not known (this service speaks " +
              std::to_string(kVersion) + ")";
    return false;
  }
  const auto words = request.find("args");
  if (words == request.end() || !words->is_array() || words->empty()) {
    message = "no \"args\": a list of the command's words";
    return false;
  }
  args.clear();
  for (const json& word : *words) {
    if (!word.is_string()) {
      message = "\"args\" holds " + std::string(word.type_name()) + ", not only strings";
      return false;
    }
    args.push_back(word.get<std::string>());
  }
  return true;
}

ServiceProtocol::Record ServiceProtocol::ParseRecord(const std::string& line) {
  Record record;
  const json parsed = json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 1) return record;
  const auto item = parsed.items().begin();
  const std::string& key = item.key();
  const json& value = item.value();
  if ((key == "out" || key == "err") && value.is_string()) {
    record.kind = key == "out" ? Kind::kOut : Kind::kErr;
    record.text = value.get<std::string>();
  } else if (key == "exit" && value.is_number_integer() &&
             value.get<int64_t>() >= std::numeric_limits<int>::min() &&
             value.get<int64_t>() <= std::numeric_limits<int>::max()) {
    record.kind = Kind::kExit;
    record.status = value.get<int>();
  } else if (key == "error" && value.is_object()) {
    record.kind = Kind::kError;
    record.what = Text(value, "what");
    record.text = Text(value, "message");
  }
  return record;
}

}  // namespace plxctl
