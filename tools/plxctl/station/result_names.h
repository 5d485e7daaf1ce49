// What a result code means, for people: its name and a short meaning. The
// layers share numbers (5 is a failed start, a missing command database or
// a port that did not open), so the operation that gave the code picks the
// meaning where they differ.
#pragma once

#include <cstdint>
#include <string>

namespace plxctl {

// The operations whose codes mean something of their own; kLab is the
// lab's C API, whose codes are its own altogether.
enum class Operation { kStart, kDevice, kSwitch, kCommand, kTransfer, kTopology, kLab };

class ResultNames {
 public:
  static std::string Name(uint32_t code, Operation operation);
  static std::string Meaning(uint32_t code, Operation operation);
  // "4: no such device (PLX_RESULT_NO_DEVICE)".
  static std::string Describe(uint32_t code, Operation operation);
};

}  // namespace plxctl
