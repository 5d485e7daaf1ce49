#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "plx/plx_core.h"

namespace plx {

// A text into a fixed record field: cut to the field's size less its NUL.
template <size_t N>
inline void CopyText(char (&field)[N], const std::string& text) {
  static_assert(N > 0);
  const size_t length = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

}  // namespace plx
