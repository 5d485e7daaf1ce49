#include "settings_check.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace plxctl {
namespace {

constexpr char kSettingsFile[] = "plx_core.ini";

std::string Trim(const std::string& text) {
  const auto first = std::find_if_not(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isspace(c) != 0; });
  const auto last = std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) {
                      return std::isspace(c) != 0;
                    }).base();
  return first < last ? std::string(first, last) : std::string();
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// As the library reads the section: names without regard to case, a value
// by its leading number, a ';' starting a comment.
bool ServesAVendor(std::ifstream& file) {
  bool inVendor = false;
  std::string line;
  while (std::getline(file, line)) {
    line = Trim(line.substr(0, line.find(';')));
    if (line.empty()) continue;
    if (line.front() == '[') {
      inVendor = Lower(line) == "[vendor]";
      continue;
    }
    const size_t equals = line.find('=');
    if (!inVendor || equals == std::string::npos) continue;
    if (std::strtol(Trim(line.substr(equals + 1)).c_str(), nullptr, 10) != 0) return true;
  }
  return false;
}

}  // namespace

std::string SettingsCheck::VendorWarning(const std::string& directory) {
  const std::filesystem::path path = std::filesystem::path(directory) / kSettingsFile;
  std::ifstream file(path);
  if (!file) return "no " + path.string() + ": the library serves no phone";
  if (ServesAVendor(file)) return "";
  return path.string() +
         " serves no vendor ([VENDOR] has no non-zero entry): the library serves no phone";
}

}  // namespace plxctl
