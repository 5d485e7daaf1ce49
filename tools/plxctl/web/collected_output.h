// A command's output kept whole, for a reply that is sent once the command
// has finished (the page's requests).
#pragma once

#include <mutex>
#include <string>

#include "command_output.h"

namespace plxctl {

class CollectedOutput : public CommandOutput {
 public:
  void Out(std::string_view text) override;
  void Err(std::string_view text) override;
  bool ReaderThere() const override;
  std::string OutText() const;
  std::string ErrText() const;

 private:
  mutable std::mutex lock_;
  std::string out_;
  std::string err_;
};

}  // namespace plxctl
