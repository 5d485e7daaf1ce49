#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "plx/plx_core.h"

namespace plx {

// A text into a fixed record field: at most 255 characters and its NUL.
inline void CopyText(char (&field)[PLX_TEXT_FIELD], const std::string& text) {
  const size_t length = std::min(text.size(), size_t{PLX_TEXT_FIELD - 1});
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

}  // namespace plx
