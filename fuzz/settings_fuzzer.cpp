// plx_core.ini is written by people: every value read through the settings
// is at most 255 characters with its comment dropped, and every number is
// the decimal reading of that value, within 32 bits, whatever the file
// holds. The keys asked are the library's own and those the file names.
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "discovery/device_block.h"
#include "discovery/usb_utility.h"
#include "library_directory.h"

namespace {

using Key = std::pair<std::string, std::string>;

const Key kLibraryKeys[] = {
    {"DEVICEID", "Mode"},           {"VENDOR", "vid_f1a0"},
    {"USB_INTERFACE", "pid_61fe"},  {"USB_INTERFACE", "pid_61fe.Diag"},
    {"DELAY_TIMER", "pid_61fe"},    {"USBLAN", "pid_61fe"},
    {"HALVMODEM", "pid_61fe"},      {"TC_PROTOCOL", "pid_61fe"},
    {"COMMAND_DB", "Boot_Command"}, {"COMMAND_DB", "Test_Command"},
    {"COMMAND_DB", "QC_Command"},   {"VZWMSD", "pid_61fe"},
    {"AUTO_SWITCH", "pid_61fe"},
};

// The sections and keys that the file's own lines name, as a reader would
// see them: "[name]" and "key=" at the start of a line.
std::vector<Key> KeysOf(const std::string& text) {
  std::vector<Key> keys;
  std::string section;
  size_t start = 0;
  while (start < text.size() && keys.size() < 32) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (!line.empty() && line[0] == '[') {
      section = line.substr(
          1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1);
    } else if (const size_t equals = line.find('='); equals != std::string::npos) {
      keys.emplace_back(section, line.substr(0, equals));
    }
    start = end + 1;
  }
  return keys;
}

// The settings' decimal reading, by another route: blanks, a sign, digits.
int64_t Reference(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int64_t number = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    if (number <= INT64_C(1) << 40) number = number * 10 + (text[at] - '0');
  }
  number = negative ? -number : number;
  if (number > INT32_MAX) return INT32_MAX;
  if (number < INT32_MIN) return INT32_MIN;
  return number;
}

void Check(plx::Settings& settings, const Key& key) {
  std::string value;
  const plx::Result found = settings.GetString(key.first, key.second, value);
  if (value.size() > 255 || value.find(';') != std::string::npos) __builtin_trap();
  int32_t number = 0;
  const plx::Result read = settings.GetInt(key.first, key.second, number);
  if (read != found) __builtin_trap();
  if (read == plx::kOk && number != Reference(value)) __builtin_trap();
  int32_t fallback = 0;
  settings.GetIntDefault(key.first, key.second, -7, fallback);
  if (fallback != (read == plx::kOk ? number : -7)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plx::fuzz::LibraryDirectory::WriteFile("plx_core.ini", data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  plx::Settings settings;
  for (const Key& key : kLibraryKeys) Check(settings, key);
  for (const Key& key : KeysOf(text)) Check(settings, key);
  // A consumer of a setting: the vendor list, read for a phone's vendor.
  uint8_t descriptor[plx::kDeviceDescriptorLength] = {18, 1};
  descriptor[8] = 0xA0;
  descriptor[9] = 0xF1;
  plx::UsbUtility::IsVendorAccepted(descriptor);
  return 0;
}
