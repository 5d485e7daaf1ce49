#include "lab_script.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace plxctl {
namespace {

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

void LabScript::RunDue(const Library& library, uint32_t elapsedMs,
                       std::vector<std::string>& errors) {
  for (; next_ < steps_.size() && steps_[next_].atMs <= elapsedMs; ++next_) {
    const LabStep& step = steps_[next_];
    int result = 0;
    if (step.action == "plug") {
      result = library.labPlug_(step.port.c_str(), step.model.c_str(), step.mode,
                                step.serial.empty() ? nullptr : step.serial.c_str());
    } else if (step.action == "unplug") {
      result = library.labUnplug_(step.port.c_str());
    } else {
      result = library.labSwitch_(step.port.c_str(), step.mode);
    }
    if (result != 0) {
      errors.push_back("line " + std::to_string(step.line) + ": lab " + step.action + " " +
                       step.port + " gave " + std::to_string(result));
    }
  }
}

}  // namespace plxctl
