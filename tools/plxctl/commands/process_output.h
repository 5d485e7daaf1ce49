// plxctl's own output: its stdout and stderr.
#pragma once

#include <string_view>

#include "command_output.h"

namespace plxctl {

class ProcessOutput : public CommandOutput {
 public:
  // Each text goes out at once, so that a watch's line is seen as it
  // happens and a reader that went is noticed at the next write.
  void Out(std::string_view text) override;
  void Err(std::string_view text) override;
  // False once a write to stdout failed (`watch --json | head -1`).
  bool ReaderThere() const override;
};

}  // namespace plxctl
