#include "lab_script.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

namespace plxctl {
namespace {

constexpr auto kSlice = std::chrono::milliseconds(10);

bool ParseStep(const std::string& text, LabStep& step) {
  std::istringstream words(text);
  if (!(words >> step.atMs >> step.action >> step.port)) return false;
  if (step.action == "unplug") return true;
  if (step.action == "switch") return static_cast<bool>(words >> step.mode);
  if (step.action != "plug" || !(words >> step.model >> step.mode)) return false;
  words >> step.serial;
  return true;
}

}  // namespace

bool LabScript::Load(const std::string& file, std::string& error) {
  std::ifstream in(file);
  if (!in) {
    error = "cannot read " + file;
    return false;
  }
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    text = text.substr(0, text.find('#'));
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    LabStep step;
    step.line = line;
    if (!ParseStep(text, step)) {
      error = file + ":" + std::to_string(line) + ": not a step: " + text;
      return false;
    }
    steps_.push_back(step);
  }
  std::stable_sort(steps_.begin(), steps_.end(),
                   [](const LabStep& a, const LabStep& b) { return a.atMs < b.atMs; });
  return true;
}

LabScript::~LabScript() { Stop(); }

void LabScript::Start(const Library& library) {
  const auto begun = std::chrono::steady_clock::now();
  thread_ = std::thread([this, &library, begun] {
    while (!stop_ && next_ < steps_.size()) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - begun);
      RunDue(library, static_cast<uint32_t>(elapsed.count()));
      std::this_thread::sleep_for(kSlice);
    }
  });
}

void LabScript::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<LabStepFailure> LabScript::TakeFailures() {
  std::lock_guard<std::mutex> hold(lock_);
  return std::exchange(failures_, {});
}

int LabScript::RunStep(const Library& library, const LabStep& step) const {
  if (step.action == "plug") {
    return library.labPlug_(step.port.c_str(), step.model.c_str(), step.mode,
                            step.serial.empty() ? nullptr : step.serial.c_str());
  }
  if (step.action == "unplug") return library.labUnplug_(step.port.c_str());
  return library.labSwitch_(step.port.c_str(), step.mode);
}

void LabScript::RunDue(const Library& library, uint32_t elapsedMs) {
  for (; next_ < steps_.size() && steps_[next_].atMs <= elapsedMs; ++next_) {
    const int result = RunStep(library, steps_[next_]);
    if (result == 0) continue;
    std::lock_guard<std::mutex> hold(lock_);
    failures_.push_back({steps_[next_], result});
  }
}

}  // namespace plxctl
