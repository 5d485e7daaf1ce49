#pragma once

#include <cstdint>

#include "core/result_codes.h"
#include "plx/plx_core.h"

namespace plx {

class CInterface;

// Runs one command on one interface of one device and returns the reply.
class CmdSupervisor {
 public:
  static constexpr uint32_t kWorkingBufferSize = 5000;
  static constexpr uint32_t kRawTimeoutMs = 8000;

  Result Execute(const CommandRequest& request, CommandResponse* response);
  static bool IsProtocolType(uint32_t interfaceType);
  void Cleanup();

 private:
  Result ExecuteRaw(const CommandRequest& request, CommandResponse* response, CInterface& target);
};

}  // namespace plx
