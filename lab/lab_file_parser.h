// Reads a lab file (JSON) into a LabSpec. A file that breaks a rule is
// refused with a message that names the problem and its place: the JSON
// pointer of the value ("/models/0/modes/1/productId"), or the line and
// column of a syntax error.
#pragma once

#include <optional>
#include <string>

#include "lab_layout.h"

namespace plx::lab {

class LabFileParser {
 public:
  static constexpr size_t kMaxFileSize = 4 * 1024 * 1024;

  // The parsed lab, or nothing with `error` set.
  static std::optional<LabSpec> ParseText(const std::string& text, std::string* error);
  static std::optional<LabSpec> ParseFile(const std::string& path, std::string* error);
};

}  // namespace plx::lab
