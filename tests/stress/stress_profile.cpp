/*
 * Builds the stress run's settings from the command line, the environment and built-in defaults,
 * in that order of precedence. SetStressArguments has to store the arguments before Load runs, or
 * only the environment and defaults count.
 */
#include "stress_profile.h"

#include <cstdlib>
#include <random>
#include <sstream>
#include <vector>

namespace plx::stress {
namespace {

std::vector<std::string> arguments;

// The value of --stress-<name>= on the command line, else of the variable.
std::string Option(const std::string& name, const char* variable) {
  const std::string prefix = "--stress-" + name + "=";
  for (const std::string& argument : arguments) {
    // The first match wins, and an empty value such as "--stress-seed=" still hides the variable.
    if (argument.rfind(prefix, 0) == 0) return argument.substr(prefix.size());
  }
  const char* value = std::getenv(variable);
  return value != nullptr ? value : "";
}

void ReadCount(const char* name, const char* variable, int& count) {
  const std::string text = Option(name, variable);
  // Empty text keeps the caller's count; text with no leading number makes std::stoi throw.
  if (!text.empty()) count = std::stoi(text);
}

}  // namespace

void SetStressArguments(int argc, char** argv) { arguments.assign(argv + 1, argv + argc); }

StressProfile StressProfile::Load() {
  StressProfile profile;
  profile.name = Option("profile", "PLX_STRESS_PROFILE");
  if (profile.name == "long") {
    profile.phones = 160;
    profile.cycles = 10;
    profile.cycleMs = 8000;
    profile.runLimitMs = 900000;
  } else {
    // An unknown name also becomes "short", so Describe prints the profile really run.
    profile.name = "short";
  }
  // Read after the profile, so that single counts override its values.
  ReadCount("phones", "PLX_STRESS_PHONES", profile.phones);
  ReadCount("cycles", "PLX_STRESS_CYCLES", profile.cycles);
  ReadCount("cycle-ms", "PLX_STRESS_CYCLE_MS", profile.cycleMs);
  const std::string seed = Option("seed", "PLX_STRESS_SEED");
  profile.seed = seed.empty() ? std::random_device{}() : std::stoull(seed);
  return profile;
}

// Overridden counts are not in the replay part and must be passed again.
std::string StressProfile::Describe() const {
  std::ostringstream text;
  text << "seed " << seed << " (replay: PLX_STRESS_SEED=" << seed << " PLX_STRESS_PROFILE=" << name
       << "), " << phones << " phones, " << cycles << " starts, " << cycleMs << " ms each";
  return text.str();
}

}  // namespace plx::stress
