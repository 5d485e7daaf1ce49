#include "plxctl_process_backend.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "plxctl_runner.h"

namespace plxctl::test {
namespace {

using nlohmann::json;

constexpr int kExitUsage = 2;

// The words before the first option: `run 7 21 Version`.
std::string CommandWords(const std::vector<std::string>& args) {
  std::string words;
  for (const std::string& arg : args) {
    if (arg.rfind("--", 0) == 0) break;
    words += (words.empty() ? "" : " ") + arg;
  }
  return words;
}

}  // namespace

PlxctlProcessBackend::PlxctlProcessBackend(std::string dir, std::string lab)
    : dir_(std::move(dir)), lab_(std::move(lab)) {}

std::vector<std::string> PlxctlProcessBackend::Station(std::vector<std::string> args) const {
  args.insert(args.begin(), {"--dir", dir_, "--lab", lab_});
  return args;
}

int PlxctlProcessBackend::Run(const std::vector<std::string>& args, CommandOutput& output) {
  for (const std::string& arg : args) {
    if (arg.rfind("--dir", 0) == 0 || arg.rfind("--lib", 0) == 0 || arg.rfind("--lab", 0) == 0) {
      output.Err("plxctl: error: " + arg + " is the service's\n");
      return kExitUsage;
    }
  }
  const bool acts = !args.empty() && (args[0] == "run" || args[0] == "switch") && args.size() > 1;
  json activity = {{"event", "activity"}, {"command", CommandWords(args)}};
  if (acts) {
    activity["deviceId"] = std::stoi(args[1]);
    activity["state"] = args[0] == "run" ? "running" : "switching";
    history_.Add(activity);
  }
  const Outcome outcome = PlxctlRunner::Run(Station(args));
  output.Out(outcome.out);
  output.Err(outcome.err);
  if (acts) {
    activity["state"] = outcome.status == 0 ? "done" : "failed";
    const json said = json::parse(outcome.out, nullptr, false);
    if (outcome.status != 0 && said.is_object() && said.contains("error") &&
        said["error"].contains("code")) {
      activity["code"] = said["error"]["code"];
    }
    history_.Add(activity);
  }
  return outcome.status;
}

bool PlxctlProcessBackend::TellArrivals(std::string& error) {
  const Outcome outcome = PlxctlRunner::Run(Station({"--json", "watch", "--for", "0.5"}));
  if (outcome.status != 0) {
    error = outcome.err;
    return false;
  }
  std::istringstream lines(outcome.out);
  for (std::string line; std::getline(lines, line);) history_.Add(json::parse(line));
  return true;
}

}  // namespace plxctl::test
