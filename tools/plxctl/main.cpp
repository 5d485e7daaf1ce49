// plxctl: a command-line host of the connectivity library. It uses only what
// any host has: the exported entry, the public headers, and the lab's C API
// for --lab.
#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "commands.h"
#include "hex_text.h"
#include "library.h"
#include "selection.h"
#include "terminal.h"

#ifdef _WIN32
#include <windows.h>
#endif

#if defined(__SANITIZE_THREAD__)
// The library's thread_local objects live in the dynamic TLS of a module
// loaded at run time. glibc frees a finished detached thread's block when
// another thread takes over its cached stack, a hand-over that
// ThreadSanitizer does not see: it reports the free as racing with the
// finished thread's own destructors.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:_dl_deallocate_tls\n";
}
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
  // A reader that goes ends the watch through the failed write, which
  // stops the library, rather than killing the process inside it.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

// A classic Windows console shows UTF-8 (the tree's lines) and colour codes
// once asked to; where it cannot, colours are off (Terminal::Plain).
void SetUpConsole() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE console = GetStdHandle(which);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) continue;
    if (!SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
      plxctl::Terminal::SetPlain();
    }
  }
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

constexpr char kPhoneHelp[] =
    "PHONE: a device ID, @PORT (its topology ID, e.g. @0.1.5) or serial:NUMBER";
constexpr char kTypeHelp[] = "TYPE: the interface type (21 QC diagnostic, 2 test commands, ...)";

uint32_t Number(const std::string& name, const std::string& text) {
  try {
    size_t used = 0;
    const unsigned long value = std::stoul(text, &used);
    if (used == text.size() && value <= 0xFFFFFFFFul) return static_cast<uint32_t>(value);
  } catch (const std::exception&) {
  }
  throw CLI::ValidationError(name, "'" + text + "' is not a number");
}

// Bytes that are not hexadecimal are a command line not understood, as a
// MODE that is not a number.
std::string HexError(const std::string& text) {
  return plxctl::HexText::Parse(text) ? std::string() : "'" + text + "' is not hexadecimal";
}

void CheckHex(const std::string& name, const std::string& text) {
  const std::string error = HexError(text);
  if (!error.empty()) throw CLI::ValidationError(name, error);
}

// An option's check: CLI11 puts the option's name before the text.
std::string PhoneError(std::string& text) {
  std::string error;
  plxctl::Selection::Parse(text, error);
  return error;
}

void CheckPhone(const std::string& text) {
  std::string error;
  if (!plxctl::Selection::Parse(text, error)) throw CLI::ValidationError("PHONE", error);
}

bool Selects(const Options& options) {
  return options.selectAll || options.selectType != 0 || !options.selectPid.empty();
}

// A command's words: the phone (left out with a selection of many), then
// `names`, which `take` stores. `optionalPhone`: the phone may be left out
// (wait: any phone).
void AddWords(CLI::App& command, Options& options, std::vector<std::string>& words,
              const std::vector<std::string>& names, const std::string& help,
              std::function<void(const std::vector<std::string>&)> take,
              bool optionalPhone = false) {
  std::string usage = "[PHONE]";
  for (const std::string& name : names) usage += " " + name;
  command.add_option("WORDS", words, usage + ": " + help)->required(!optionalPhone);
  command.callback([&options, &words, names, take, optionalPhone, usage] {
    const bool selected = Selects(options);
    const size_t phones = words.size() > names.size() ? words.size() - names.size() : 0;
    const bool fits = words.size() >= names.size() && phones <= 1 &&
                      (phones == 1 ? !selected : selected || optionalPhone);
    if (!fits) {
      throw CLI::ValidationError("WORDS",
                                 "expected " + usage +
                                     (selected ? " without PHONE (a selection names the phones)"
                                               : " (PHONE, or one of --all, --type, --pid)"));
    }
    if (phones == 1) {
      options.phone = words.front();
      CheckPhone(options.phone);
    }
    take(std::vector<std::string>(words.begin() + static_cast<long>(phones), words.end()));
  });
}

// --all, --type, --pid: the phones of a batch.
void AddSelection(CLI::App& command, Options& options) {
  CLI::Option* all = command.add_flag("--all", options.selectAll, "every phone");
  CLI::Option* type =
      command.add_option("--type", options.selectType, "the phones with an interface of TYPE")
          ->type_name("TYPE")
          ->check(CLI::Range(1u, 0xFFFFFFFFu).description(""));
  CLI::Option* pid = command.add_option("--pid", options.selectPid, "the phones of a product ID")
                         ->type_name("pid_XXXX");
  all->excludes(type)->excludes(pid);
  type->excludes(pid);
}

void AddLabScript(CLI::App& command, Options& options, const std::string& when) {
  command
      .add_option("--lab-script", options.labScript,
                  "with --lab: phones to plug, pull and switch meanwhile, one step a line at MS "
                  "milliseconds " +
                      when +
                      ": 'MS plug PORT MODEL MODE [SERIAL]', 'MS unplug PORT', 'MS switch PORT "
                      "MODE'; a step the lab refuses fails the command")
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""));
}

// 0 is refused: a USB pipe takes it as no time-out at all, a socket as no
// wait, so it means nothing one could count on.
void AddTimeout(CLI::App& command, Options& options, const std::string& what) {
  command.add_option("--timeout", options.timeoutMs, what + ", 1 to 3600000")
      ->type_name("MS")
      ->check(CLI::Range(1, 3600000).description(""));
}

}  // namespace

int main(int argc, char** argv) {
  SetUpConsole();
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
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""));
  CLI::Option* dir =
      app.add_option("--dir", options.dir,
                     "the library's directory, which must exist: its plx_core.ini, plx_core.log "
                     "and command databases; a library already there is used, else plxctl's "
                     "(default: beside plxctl)")
          ->type_name("DIR")
          ->check(CLI::ExistingDirectory.description(""));
  app.add_option("--lib", options.lib,
                 "load this library file; its directory holds its settings and log")
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""))
      ->excludes(dir);
  app.add_flag("--json", options.json,
               "output for scripts: one JSON document (watch: one JSON line per event)");

  CLI::App* list = app.add_subcommand("list",
                                      "every attached phone: ID, topology ID, hub and "
                                      "port, PID, product, interface types");
  list->add_flag("--all", options.all,
                 "also the devices present that got no session, with the reason");
  list->add_option("--sort", options.sort, "the order of the rows: id (default) or port")
      ->type_name("id|port")
      ->check(CLI::IsMember({"id", "port"}).description(""));
  CLI::App* watch = app.add_subcommand(
      "watch", "interface arrivals and removals as they happen, until Ctrl-C or --for");
  watch->add_option("--for", options.forSeconds, "stop after SECONDS (fractions allowed)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber.description(""))
      ->check(CLI::Range(0.0, kMaxWatchSeconds).description(""));
  AddLabScript(*watch, options, "after the phones present have been told");
  CLI::App* tree = app.add_subcommand(
      "tree", "the USB tree: host controllers, hubs, ports with their topology IDs and phones");
  std::vector<std::string> words;
  CLI::App* info = app.add_subcommand(
      "info", "a phone's strings, descriptors, switch settings and interface table");
  info->add_option("PHONE", options.phone, std::string(kPhoneHelp))
      ->required()
      ->check(CLI::Validator(PhoneError, ""));
  const std::string batch =
      ". With --all, --type or --pid on every phone selected at once, a line per phone as it "
      "finishes, a summary, exit status 1 if any failed";
  const std::string scriptStart = "after every phone's thread has started";
  CLI::App* switcher = app.add_subcommand(
      "switch",
      "switch a phone's USB mode, wait for it to come back and say its device ID" + batch);
  AddWords(
      *switcher, options, words, {"MODE"},
      std::string(kPhoneHelp) + "; MODE: the mode, 0 runs the phone's FLASH command",
      [&options](const std::vector<std::string>& rest) { options.mode = Number("MODE", rest[0]); });
  AddSelection(*switcher, options);
  AddTimeout(*switcher, options, "how long to wait for the phone to come back, ms (30000)");
  AddLabScript(*switcher, options, scriptStart);
  CLI::App* run = app.add_subcommand(
      "run",
      "run a command of the interface type's database; prints the reply as hex and text" + batch);
  AddWords(*run, options, words, {"TYPE", "COMMAND"},
           std::string(kPhoneHelp) + "; " + kTypeHelp + "; COMMAND: its name in its database",
           [&options](const std::vector<std::string>& rest) {
             options.type = Number("TYPE", rest[0]);
             options.command = rest[1];
           });
  AddSelection(*run, options);
  run->add_option("--data", options.data, "the command's data, hexadecimal")
      ->type_name("HEX")
      ->check(CLI::Validator([](std::string& text) { return HexError(text); }, ""));
  AddTimeout(*run, options, "time-out in ms (default: the command's own)");
  AddLabScript(*run, options, scriptStart);
  CLI::App* read = app.add_subcommand("read", "read raw bytes from an interface" + batch);
  AddWords(
      *read, options, words, {"TYPE"}, std::string(kPhoneHelp) + "; " + kTypeHelp,
      [&options](const std::vector<std::string>& rest) { options.type = Number("TYPE", rest[0]); });
  AddSelection(*read, options);
  read->add_option("--max", options.max, "at most BYTES (4096), 1 to 1048576")
      ->type_name("BYTES")
      ->check(CLI::Range(1, 1 << 20).description(""));
  AddTimeout(*read, options,
             "time-out in ms (1000); a serial port keeps its own: up to 2 s and 1 ms a byte");
  AddLabScript(*read, options, scriptStart);
  CLI::App* write = app.add_subcommand("write", "write raw bytes to an interface" + batch);
  AddWords(*write, options, words, {"TYPE", "HEX"},
           std::string(kPhoneHelp) + "; " + kTypeHelp + "; HEX: the bytes, e.g. 41540d",
           [&options](const std::vector<std::string>& rest) {
             options.type = Number("TYPE", rest[0]);
             CheckHex("HEX", rest[1]);
             options.data = rest[1];
           });
  AddSelection(*write, options);
  AddTimeout(*write, options,
             "time-out in ms (1000); a serial port keeps its own: up to 8 s and 2 ms a byte");
  AddLabScript(*write, options, scriptStart);
  CLI::App* wait = app.add_subcommand(
      "wait",
      "wait until phones are present: PHONE (a device ID, @PORT or serial:NUMBER), or --count "
      "of --all (default), --type or --pid; exit status 1 on the time-out");
  AddWords(
      *wait, options, words, {}, kPhoneHelp, [](const std::vector<std::string>&) {}, true);
  AddSelection(*wait, options);
  wait->add_option("--count", options.count, "this many phones (1)")
      ->type_name("N")
      ->check(CLI::Range(1, PLX_MAX_LISTED_DEVICES).description(""));
  AddTimeout(*wait, options, "how long to wait, ms (30000)");
  AddLabScript(*wait, options, "after the phones present have been told");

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
  if (*wait) return commands.Wait();
  return commands.Write();
}
