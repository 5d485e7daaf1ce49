#include "at_modem.h"

#include <cctype>
#include <charconv>

namespace plx::lab {
namespace {

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr const char* kOk = "\r\nOK\r\n";
constexpr const char* kError = "\r\nERROR\r\n";
constexpr std::string_view kModeCommand = "AT+MODE=";

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

Bytes AtModem::OnHostBytes(const uint8_t* data, size_t size) {
  std::string answer;
  for (size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == kLineFeed) continue;
    if (c != kCarriageReturn) {
      if (line_.size() < kLineLimit) line_.push_back(c);
      continue;
    }
    std::string line = Trim(line_);
    line_.clear();
    if (!line.empty()) answer += Execute(line);
  }
  return Bytes(answer.begin(), answer.end());
}

std::string AtModem::Execute(const std::string& line) {
  std::string upper = ToUpper(line);
  if (upper.rfind("AT", 0) != 0) return kError;
  if (upper.rfind(kModeCommand, 0) == 0) {
    std::string digits = upper.substr(kModeCommand.size());
    int mode = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), mode);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
      return kError;
    return switchMode_ && switchMode_(mode) ? kOk : kError;
  }
  // Plain AT, ATZ, ATE0 and the other set-up commands a host sends first.
  bool known = upper == "AT" || upper == "ATZ" || upper.rfind("ATE", 0) == 0 ||
               upper.rfind("ATV", 0) == 0 || upper.rfind("AT&F", 0) == 0;
  return known ? kOk : kError;
}

}  // namespace plx::lab
