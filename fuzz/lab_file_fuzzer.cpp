// Lab files are user input: any text is refused with a message or loaded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lab/lab_file_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const auto spec = plx::lab::LabFileParser::ParseText(
      std::string(reinterpret_cast<const char*>(data), size), &error);
  if (!spec && error.empty()) __builtin_trap();  // a refusal always says why
  return 0;
}
