// plxctl: a command-line host of the connectivity library. It uses only what
// any host has: the exported entry, the public headers, and the lab's C API
// for --lab.
#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "commands.h"
#include "library.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::atomic<bool> interrupted{false};

#ifdef _WIN32
BOOL WINAPI OnConsoleEvent(DWORD) {
  interrupted = true;
  return TRUE;
}
#else
void OnSignal(int) { interrupted = true; }
#endif

void CatchInterrupt() {
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#endif
}

using plxctl::Options;

constexpr double kMaxWatchSeconds = 1e9;  // about 31 years, and no clock overflow
constexpr int kExitUsage = 2;

bool WantsJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--json") return true;
  }
  return false;
}

// Help and --version end with 0 as CLI11 prints them; a command line that
// is not understood gives 2, with a JSON error record under --json.
int UsageError(CLI::App& app, const CLI::ParseError& error, int argc, char** argv) {
  if (error.get_exit_code() == 0) return app.exit(error);
  if (WantsJson(argc, argv)) {
    const nlohmann::json record = {
        {"error", {{"what", "usage"}, {"message", error.what()}, {"code", kExitUsage}}}};
    std::cout << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  }
  app.exit(error);
  return kExitUsage;
}

void AddDevice(CLI::App& command, Options& options) {
  command.add_option("ID", options.deviceId, "device ID (see `plxctl list`)")->required();
}

void AddType(CLI::App& command, Options& options) {
  command
      .add_option("TYPE", options.type, "interface type (21 QC diagnostic, 2 test commands, ...)")
      ->required();
}

// 0 is refused: a USB pipe takes it as no time-out at all, a socket as no
// wait, so it means nothing one could count on.
void AddTimeout(CLI::App& command, Options& options, const std::string& what) {
  command.add_option("--timeout", options.timeoutMs, what + ", 1 to 3600000")
      ->check(CLI::Range(1, 3600000));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{
      "plxctl: the phones on this station, through the connectivity library.\n"
      "Every command starts the library, waits until it has told the phones present,\n"
      "does its job and stops the library (watch tells the phones present as arrivals).\n"
      "A failure is printed with its result code, name and meaning, and the exit status\n"
      "is 1 (2 or more for a command line that is not understood). Ctrl-C ends watch\n"
      "with status 0 and any other command at once.",
      "plxctl"};
  app.require_subcommand(1);
  // Global options also after the command: `plxctl list --json`.
  app.fallthrough();
  app.set_version_flag("--version", [] { return plxctl::Library::VersionText(); });
  app.add_option("--lab", options.lab, "run on the virtual phone lab of this JSON file")
      ->check(CLI::ExistingFile);
  CLI::Option* dir =
      app.add_option("--dir", options.dir,
                     "the library's directory, which must exist: its plx_core.ini, plx_core.log "
                     "and command databases; a library already there is used, else plxctl's "
                     "(default: beside plxctl)")
          ->check(CLI::ExistingDirectory);
  app.add_option("--lib", options.lib,
                 "load this library file; its directory holds its settings and log")
      ->check(CLI::ExistingFile)
      ->excludes(dir);
  app.add_flag("--json", options.json,
               "output for scripts: one JSON document (watch: one JSON line per event)");

  CLI::App* list = app.add_subcommand("list",
                                      "every attached phone: ID, topology ID, hub and "
                                      "port, PID, product, interface types");
  list->add_flag("--all", options.all,
                 "also the devices present that got no session, with the reason");
  CLI::App* watch = app.add_subcommand(
      "watch", "interface arrivals and removals as they happen, until Ctrl-C or --for");
  watch->add_option("--for", options.forSeconds, "stop after SECONDS (fractions allowed)")
      ->check(CLI::PositiveNumber)
      ->check(CLI::Range(0.0, kMaxWatchSeconds));
  watch
      ->add_option("--lab-script", options.labScript,
                   "with --lab: phones to plug, pull and switch meanwhile, one step a line at MS "
                   "milliseconds after the phones present have been told: 'MS plug PORT MODEL MODE "
                   "[SERIAL]', "
                   "'MS unplug PORT', 'MS switch PORT MODE'; a step the lab refuses fails the "
                   "watch")
      ->check(CLI::ExistingFile);
  CLI::App* tree = app.add_subcommand(
      "tree", "the USB tree: host controllers, hubs, ports with their topology IDs and phones");
  CLI::App* info = app.add_subcommand(
      "info", "a phone's strings, descriptors, switch settings and interface table");
  AddDevice(*info, options);
  CLI::App* switcher = app.add_subcommand(
      "switch", "switch a phone's USB mode, wait for it to come back and say its device ID");
  AddDevice(*switcher, options);
  switcher->add_option("MODE", options.mode, "the mode; 0 runs the phone's FLASH command")
      ->required();
  AddTimeout(*switcher, options, "how long to wait for the phone to come back, ms (30000)");
  CLI::App* run = app.add_subcommand(
      "run", "run a command of the interface type's database; prints the reply as hex and text");
  AddDevice(*run, options);
  AddType(*run, options);
  run->add_option("COMMAND", options.command, "the command's name in its database")->required();
  run->add_option("--data", options.data, "the command's data, hexadecimal");
  AddTimeout(*run, options, "time-out in ms (default: the command's own)");
  CLI::App* read = app.add_subcommand("read", "read raw bytes from an interface");
  AddDevice(*read, options);
  AddType(*read, options);
  read->add_option("--max", options.max, "at most N bytes (4096)")->check(CLI::Range(1, 1 << 20));
  AddTimeout(*read, options,
             "time-out in ms (1000); a serial port keeps its own: up to 2 s and 1 ms a byte");
  CLI::App* write = app.add_subcommand("write", "write raw bytes to an interface");
  AddDevice(*write, options);
  AddType(*write, options);
  write->add_option("HEX", options.data, "the bytes, hexadecimal, e.g. 41540d")->required();
  AddTimeout(*write, options,
             "time-out in ms (1000); a serial port keeps its own: up to 8 s and 2 ms a byte");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return UsageError(app, error, argc, argv);
  }
  plxctl::Commands commands(options);
  if (*list) return commands.List();
  // Only watch ends by Ctrl-C as its way of finishing; every other command
  // keeps the signals' own action, so that Ctrl-C or a kill stops it even
  // inside a long call of the library.
  if (*watch) {
    CatchInterrupt();
    return commands.Watch(interrupted);
  }
  if (*tree) return commands.Tree();
  if (*info) return commands.Info();
  if (*switcher) return commands.Switch();
  if (*run) return commands.Run();
  if (*read) return commands.Read();
  return commands.Write();
}
