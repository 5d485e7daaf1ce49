#include "batch_report.h"

#include <cstdio>

#include "device_record.h"
#include "result_names.h"
#include "terminal.h"

namespace plxctl {
namespace {

using nlohmann::json;

long long Milliseconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::string FailureText(const PhoneResult& result) {
  if (result.code == PLX_RESULT_OK) return result.detail;
  const std::string described = ResultNames::Describe(result.code, result.operation);
  return result.detail.empty() ? described : described + ": " + result.detail;
}

}  // namespace

BatchReport::BatchReport(CommandOutput& output, bool json, bool colour, bool counting,
                         size_t phones, Outcome outcome, OutcomeJson outcomeJson)
    : output_(output),
      json_(json),
      colour_(colour),
      counting_(!json && counting),
      phones_(phones),
      outcome_(std::move(outcome)),
      outcomeJson_(std::move(outcomeJson)),
      begun_(std::chrono::steady_clock::now()) {}

void BatchReport::Started() {
  begun_ = std::chrono::steady_clock::now();
  DrawCount();
}

// Redrawn over itself with a carriage return and spaces, which every
// console understands.
void BatchReport::DrawCount() {
  if (!counting_) return;
  std::string count = std::to_string(done_) + "/" + std::to_string(phones_) + " done";
  if (failed_ > 0) count += ", " + std::to_string(failed_) + " failed";
  const size_t width = count.size();
  if (count.size() < drawn_) count += std::string(drawn_ - count.size(), ' ');
  drawn_ = width;
  PrintErr() << "\r" << count;
}

void BatchReport::ClearCount() {
  if (!counting_ || drawn_ == 0) return;
  PrintErr() << "\r" << std::string(drawn_, ' ') << "\r";
  drawn_ = 0;
}

void BatchReport::Finished(const PhoneResult& result) {
  ++done_;
  if (!result.Ok()) ++failed_;
  const long long ms = Milliseconds(result.took);
  if (json_) {
    json line = DeviceRecord::Json(result.device);
    line["ok"] = result.Ok();
    line["ms"] = ms;
    if (result.Ok()) {
      outcomeJson_(result, line);
    } else {
      json error = {{"message", FailureText(result)}};
      if (result.code != PLX_RESULT_OK) {
        error["code"] = result.code;
        error["name"] = ResultNames::Name(result.code, result.operation);
        error["meaning"] = ResultNames::Meaning(result.code, result.operation);
      }
      line["error"] = error;
    }
    Print() << DeviceRecord::Dump(line) << "\n";
    return;
  }
  ClearCount();
  const DeviceView& phone = result.device;
  const std::string status =
      result.Ok() ? Terminal::Paint("ok", Colour::kGreen, colour_)
                  : Terminal::Paint("failed", Colour::kRed, colour_) + ": " + FailureText(result);
  std::string line = Terminal::Paint(phone.tid.empty() ? "-" : phone.tid, Colour::kCyan, colour_) +
                     "  device " + std::to_string(phone.id) + "  " +
                     Terminal::Printable(phone.product.empty() ? "-" : phone.product) + "  " +
                     status + "  " + std::to_string(ms) + " ms";
  if (result.Ok()) {
    const std::string said = outcome_(result);
    if (!said.empty()) line += "  " + Terminal::Printable(said);
  }
  Print() << line << "\n";
  DrawCount();
}

int BatchReport::End() {
  ClearCount();
  const long long ms = Milliseconds(std::chrono::steady_clock::now() - begun_);
  if (json_) {
    Print() << DeviceRecord::Dump({{"summary",
                                    {{"phones", phones_},
                                     {"ok", phones_ - failed_},
                                     {"failed", failed_},
                                     {"ms", ms}}}})
            << "\n";
  } else {
    Print() << phones_ << " phones: " << (phones_ - failed_) << " ok, " << failed_ << " failed, "
            << ms << " ms\n";
  }
  return failed_ > 0 ? 1 : 0;
}

}  // namespace plxctl
