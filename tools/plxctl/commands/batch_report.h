// What a batch shows: a line per phone as it finishes (its port, ID,
// product, result and time), a count redrawn on a terminal's stderr while
// phones are still busy, and a summary; JSON lines under --json.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "batch.h"
#include "command_output.h"
#include "printed_text.h"

namespace plxctl {

class BatchReport {
 public:
  // What a phone's line says of its success: a reply, a count of bytes.
  using Outcome = std::function<std::string(const PhoneResult&)>;
  using OutcomeJson = std::function<void(const PhoneResult&, nlohmann::json&)>;

  // `counting`: the count is drawn (stderr is a terminal).
  BatchReport(CommandOutput& output, bool json, bool colour, bool counting, size_t phones,
              Outcome outcome, OutcomeJson outcomeJson);

  void Started();
  void Finished(const PhoneResult& result);
  // The summary; the exit status: 1 when any phone failed.
  int End();

 private:
  void DrawCount();
  void ClearCount();
  PrintedText Print() {
    return PrintedText([this](std::string_view text) { output_.Out(text); });
  }
  PrintedText PrintErr() {
    return PrintedText([this](std::string_view text) { output_.Err(text); });
  }

  CommandOutput& output_;

  bool json_;
  bool colour_;
  bool counting_;  // stderr is a terminal
  size_t phones_;
  size_t done_ = 0;
  size_t failed_ = 0;
  size_t drawn_ = 0;  // the width of the count on the terminal
  Outcome outcome_;
  OutcomeJson outcomeJson_;
  std::chrono::steady_clock::time_point begun_;
};

}  // namespace plxctl
