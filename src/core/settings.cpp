/*
 * Reads a setting as text, strips its comment and, for numbers, converts what is left.
 * GetIntDefault builds on GetInt, and that on GetString, which goes back to the file each time;
 * only the file's path is kept, under its own lock.
 */
#include "core/settings.h"

#include <cctype>
#include <climits>

#include "core/module_directory.h"
#include "os/port.h"

namespace plx {
namespace {

constexpr char kSettingsFileName[] = "plx_core.ini";
constexpr uint32_t kValueBufferSize = 256;

// Blanks before the semicolon go too: "12 ; note" becomes "12". Text without a semicolon keeps its
// trailing blanks.
void DropComment(std::string& text) {
  const size_t semicolon = text.find(';');
  if (semicolon == std::string::npos) return;
  text.erase(semicolon);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
}

}  // namespace

std::string Settings::Path() {
  std::lock_guard<std::mutex> lock(pathLock_);
  if (path_.empty()) path_ = GetModuleDirectory() + kSettingsFileName;
  return path_;
}

Result Settings::GetString(const std::string& section, const std::string& key, std::string& value) {
  char buffer[kValueBufferSize] = {};
  const uint32_t copied = os::GetPrivateProfileString(section.c_str(), key.c_str(), "", buffer,
                                                      kValueBufferSize, Path());
  value.assign(buffer, copied < kValueBufferSize ? copied : kValueBufferSize - 1);
  DropComment(value);
  // Judged by the length before the comment was cut: a value of "; note" counts as found but
  // empty, so GetInt gives 0 and GetIntDefault does not use its default.
  return copied > 0 ? kOk : kNotFound;
}

Result Settings::GetInt(const std::string& section, const std::string& key, int32_t& value) {
  std::string text;
  if (GetString(section, key, text) != kOk) return kNotFound;
  value = ToInt(text);
  return kOk;
}

Result Settings::GetIntDefault(const std::string& section, const std::string& key,
                               int32_t defaultValue, int32_t& value) {
  if (GetInt(section, key, value) != kOk) value = defaultValue;
  return kOk;
}

int32_t Settings::ToInt(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int64_t number = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    number = number * 10 + (text[at] - '0');
    // Capping at each digit keeps the next multiplication within 64 bits. The cap is one above
    // INT32_MAX so that "-2147483648" keeps its value; "9999999999" stops at 2147483648 and ends
    // as 2147483647 below.
    if (number > static_cast<int64_t>(INT32_MAX) + 1) number = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) number = -number;
  if (number > INT32_MAX) number = INT32_MAX;
  return static_cast<int32_t>(number);
}

}  // namespace plx
