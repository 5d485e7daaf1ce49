#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/result_codes.h"

namespace plx {

// Reads plx_core.ini beside the library on every call (no cache, so an edit
// takes effect at the next read). Values are at most 255 characters; text
// from the first ';' on is a comment.
class Settings {
 public:
  Result GetString(const std::string& section, const std::string& key, std::string& value);
  Result GetInt(const std::string& section, const std::string& key, int32_t& value);
  Result GetIntDefault(const std::string& section, const std::string& key, int32_t defaultValue,
                       int32_t& value);

  // Decimal conversion of the settings: blanks, a sign, digits; 0 without digits.
  static int32_t ToInt(const std::string& text);

 private:
  std::string Path();

  std::mutex pathLock_;
  std::string path_;  // set once, on first use
};

}  // namespace plx
