#include "command_line.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "hex_text.h"
#include "library.h"
#include "plx/plx_lab.h"
#include "selection.h"

namespace plxctl {
namespace {

constexpr double kMaxWatchSeconds = 1e9;  // about 31 years, and no clock overflow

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
  return HexText::Parse(text) ? std::string() : "'" + text + "' is not hexadecimal";
}

void CheckHex(const std::string& name, const std::string& text) {
  const std::string error = HexError(text);
  if (!error.empty()) throw CLI::ValidationError(name, error);
}

// An option's check: CLI11 puts the option's name before the text.
std::string PhoneError(std::string& text) {
  std::string error;
  Selection::Parse(text, error);
  return error;
}

void CheckPhone(const std::string& text) {
  std::string error;
  if (!Selection::Parse(text, error)) throw CLI::ValidationError("PHONE", error);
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

// The lab's faults by the names a script gives them.
const std::map<std::string, int> kFaultKinds = {
    {"hub-request", PLX_LAB_FAULT_HUB_REQUEST},
    {"missing-string", PLX_LAB_FAULT_MISSING_STRING},
    {"never-complete", PLX_LAB_FAULT_NEVER_COMPLETE},
    {"io-error", PLX_LAB_FAULT_IO_ERROR},
    {"pull-on-transfer", PLX_LAB_FAULT_PULL_ON_TRANSFER},
    {"ignore-cancel", PLX_LAB_FAULT_IGNORE_CANCEL},
    {"write-timeout", PLX_LAB_FAULT_WRITE_TIMEOUT},
    {"open-error", PLX_LAB_FAULT_OPEN_ERROR},
    {"diag-reply", PLX_LAB_FAULT_DIAG_REPLY},
    {"hub-slow", PLX_LAB_FAULT_HUB_SLOW},
};

CLI::App* AddLabAction(CLI::App& lab, Options& options, const std::string& name,
                       const std::string& help) {
  CLI::App* action = lab.add_subcommand(name, help);
  action->fallthrough();
  action->callback([&options, name] { options.labAction = name; });
  return action;
}

void AddLab(CLI::App& app, Options& options) {
  CLI::App* lab = app.add_subcommand(
      "lab",
      "change the virtual phone lab: in a service its lab, else a lab of this command's own "
      "(--lab); prints what the library told of the change");
  lab->require_subcommand(1);
  lab->fallthrough();
  AddTimeout(*lab, options, "how long to wait until the change is told, ms (30000)");
  CLI::App* plug = AddLabAction(*lab, options, "plug", "plug a phone of a model into a port");
  plug->add_option("PORT", options.labPort, "the port, e.g. 0.3")->required();
  plug->add_option("MODEL", options.labModel, "a model of the lab file")->required();
  plug->add_option("MODE", options.labMode, "its USB mode (default: the model's first)");
  plug->add_option("SERIAL", options.labSerial, "its serial number (default: the model's)");
  CLI::App* pull = AddLabAction(*lab, options, "pull", "pull the phone out of a port");
  pull->add_option("PORT", options.labPort, "the port")->required();
  CLI::App* switcher = AddLabAction(*lab, options, "switch",
                                    "the phone leaves and comes back in MODE, as after a switch");
  switcher->add_option("PORT", options.labPort, "the port")->required();
  switcher->add_option("MODE", options.labMode, "the USB mode")->required();
  std::string kinds;
  for (const auto& [name, kind] : kFaultKinds) kinds += (kinds.empty() ? "" : ", ") + name;
  CLI::App* fault = AddLabAction(*lab, options, "fault", "break something: " + kinds);
  fault->add_option("KIND", options.faultKind, "the fault")
      ->required()
      ->transform(CLI::CheckedTransformer(kFaultKinds).description(""));
  fault->add_option("PATH", options.labPort, "the port or hub it is at, e.g. 0.3")->required();
  fault->add_option("ARG", options.faultArg,
                    "the fault's number: an interface (-1 all), a string index, a delay");
  fault->add_option("ERROR", options.faultError, "the error it gives");
  CLI::App* clear = AddLabAction(*lab, options, "clear-faults", "clear the faults at PATH or all");
  clear->add_option("PATH", options.labPort, "the port or hub (default: everywhere)");
  CLI::App* load =
      AddLabAction(*lab, options, "load", "replace the lab's machine with a lab file's");
  load->add_option("FILE", options.labFile, "the lab file")
      ->required()
      ->check(CLI::ExistingFile.description(""));
}

bool WantsJson(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--json") return true;
  }
  return false;
}

}  // namespace

int CommandLine::UsageError(const std::string& message, bool json, CommandOutput& output) {
  if (json) {
    const nlohmann::json record = {
        {"error", {{"what", "usage"}, {"message", message}, {"code", kExitUsage}}}};
    output.Out(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
  return kExitUsage;
}

ParsedLine CommandLine::Parse(const std::vector<std::string>& args, CommandOutput& output) {
  ParsedLine line;
  CLI::App app{
      "plxctl: the phones on this station, through the connectivity library.\n"
      "Every command starts the library, waits until it has told the phones present,\n"
      "does its job and stops the library (watch tells the phones present as arrivals).\n"
      "A failure is printed with its result code, name and meaning, and the exit status\n"
      "is 1 (2 or more for a command line that is not understood). Ctrl-C ends watch\n"
      "with status 0 and any other command at once. plxctl serve keeps the library\n"
      "started for the commands of its library directory, with the same device IDs.",
      "plxctl"};
  app.require_subcommand(1);
  // Global options also after the command: `plxctl list --json`.
  app.fallthrough();
  app.set_version_flag("--version", [] { return Library::VersionText(); });
  app.add_option("--lab", line.options.lab, "run on the virtual phone lab of this JSON file")
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""));
  CLI::Option* dir =
      app.add_option("--dir", line.options.dir,
                     "the library's directory, which must exist: its plx_core.ini, plx_core.log "
                     "and command databases; a library already there is used, else plxctl's "
                     "(default: beside plxctl)")
          ->type_name("DIR")
          ->check(CLI::ExistingDirectory.description(""));
  app.add_option("--lib", line.options.lib,
                 "load this library file; its directory holds its settings and log")
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""))
      ->excludes(dir);
  app.add_flag("--json", line.options.json,
               "output for scripts: one JSON document (watch: one JSON line per event)");
  app.add_flag("--verbose", line.options.verbose,
               "say on stderr whether the command went through the service of its library "
               "directory or started the library itself");

  CLI::App* list = app.add_subcommand("list",
                                      "every attached phone: ID, topology ID, hub and "
                                      "port, PID, product, interface types");
  list->add_flag("--all", line.options.all,
                 "also the devices present that got no session, with the reason");
  list->add_option("--sort", line.options.sort, "the order of the rows: id (default) or port")
      ->type_name("id|port")
      ->check(CLI::IsMember({"id", "port"}).description(""));
  CLI::App* watch = app.add_subcommand(
      "watch", "interface arrivals and removals as they happen, until Ctrl-C or --for");
  watch->add_option("--for", line.options.forSeconds, "stop after SECONDS (fractions allowed)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber.description(""))
      ->check(CLI::Range(0.0, kMaxWatchSeconds).description(""));
  AddLabScript(*watch, line.options, "after the phones present have been told");
  watch
      ->add_option("--since", line.options.since,
                   "with a service: from its record of sequence N on (its \"sequence\"), "
                   "the records kept since then first")
      ->type_name("N")
      ->check(CLI::NonNegativeNumber.description(""));
  CLI::App* tree = app.add_subcommand(
      "tree", "the USB tree: host controllers, hubs, ports with their topology IDs and phones");
  std::vector<std::string> words;
  CLI::App* info = app.add_subcommand(
      "info", "a phone's strings, descriptors, switch settings and interface table");
  info->add_option("PHONE", line.options.phone, std::string(kPhoneHelp))
      ->required()
      ->check(CLI::Validator(PhoneError, ""));
  const std::string batch =
      ". With --all, --type or --pid on every phone selected at once, a line per phone as it "
      "finishes, a summary, exit status 1 if any failed";
  const std::string scriptStart = "after every phone's thread has started";
  CLI::App* switcher = app.add_subcommand(
      "switch",
      "switch a phone's USB mode, wait for it to come back and say its device ID" + batch);
  AddWords(*switcher, line.options, words, {"MODE"},
           std::string(kPhoneHelp) + "; MODE: the mode, 0 runs the phone's FLASH command",
           [&line](const std::vector<std::string>& rest) {
             line.options.mode = Number("MODE", rest[0]);
           });
  AddSelection(*switcher, line.options);
  AddTimeout(*switcher, line.options, "how long to wait for the phone to come back, ms (30000)");
  AddLabScript(*switcher, line.options, scriptStart);
  CLI::App* run = app.add_subcommand(
      "run",
      "run a command of the interface type's database; prints the reply as hex and text" + batch);
  AddWords(*run, line.options, words, {"TYPE", "COMMAND"},
           std::string(kPhoneHelp) + "; " + kTypeHelp + "; COMMAND: its name in its database",
           [&line](const std::vector<std::string>& rest) {
             line.options.type = Number("TYPE", rest[0]);
             line.options.command = rest[1];
           });
  AddSelection(*run, line.options);
  run->add_option("--data", line.options.data, "the command's data, hexadecimal")
      ->type_name("HEX")
      ->check(CLI::Validator([](std::string& text) { return HexError(text); }, ""));
  AddTimeout(*run, line.options, "time-out in ms (default: the command's own)");
  AddLabScript(*run, line.options, scriptStart);
  CLI::App* read = app.add_subcommand("read", "read raw bytes from an interface" + batch);
  AddWords(*read, line.options, words, {"TYPE"}, std::string(kPhoneHelp) + "; " + kTypeHelp,
           [&line](const std::vector<std::string>& rest) {
             line.options.type = Number("TYPE", rest[0]);
           });
  AddSelection(*read, line.options);
  read->add_option("--max", line.options.max, "at most BYTES (4096), 1 to 1048576")
      ->type_name("BYTES")
      ->check(CLI::Range(1, 1 << 20).description(""));
  AddTimeout(*read, line.options,
             "time-out in ms (1000); a serial port keeps its own: up to 2 s and 1 ms a byte");
  AddLabScript(*read, line.options, scriptStart);
  CLI::App* write = app.add_subcommand("write", "write raw bytes to an interface" + batch);
  AddWords(*write, line.options, words, {"TYPE", "HEX"},
           std::string(kPhoneHelp) + "; " + kTypeHelp + "; HEX: the bytes, e.g. 41540d",
           [&line](const std::vector<std::string>& rest) {
             line.options.type = Number("TYPE", rest[0]);
             CheckHex("HEX", rest[1]);
             line.options.data = rest[1];
           });
  AddSelection(*write, line.options);
  AddTimeout(*write, line.options,
             "time-out in ms (1000); a serial port keeps its own: up to 8 s and 2 ms a byte");
  AddLabScript(*write, line.options, scriptStart);
  CLI::App* wait = app.add_subcommand(
      "wait",
      "wait until phones are present: PHONE (a device ID, @PORT or serial:NUMBER), or --count "
      "of --all (default), --type or --pid; exit status 1 on the time-out");
  AddWords(
      *wait, line.options, words, {}, kPhoneHelp, [](const std::vector<std::string>&) {}, true);
  AddSelection(*wait, line.options);
  wait->add_option("--count", line.options.count, "this many phones (1)")
      ->type_name("N")
      ->check(CLI::Range(1, PLX_MAX_LISTED_DEVICES).description(""));
  AddTimeout(*wait, line.options, "how long to wait, ms (30000)");
  AddLabScript(*wait, line.options, "after the phones present have been told");

  CLI::App* serve = app.add_subcommand(
      "serve",
      "keep the library started for every plxctl command of this library directory (the same "
      "device IDs for all of them) until Ctrl-C, a SIGTERM or --for");
  serve->add_option("--for", line.options.forSeconds, "stop after SECONDS (fractions allowed)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber.description(""))
      ->check(CLI::Range(0.0, kMaxWatchSeconds).description(""));
  serve
      ->add_option("--http", line.options.http,
                   "also serve the station page on HOST:PORT (127.0.0.1:8080; port 0 picks a "
                   "free one); its address with its access token is the first line printed")
      ->type_name("HOST:PORT");
  AddLab(app, line.options);

  // Help and --version end with 0 as CLI11 prints them; a command line
  // that is not understood gives 2, with a JSON error record under --json.
  std::ostringstream out;
  std::ostringstream err;
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {
      line.ended = app.exit(error, out, err);
    } else {
      UsageError(error.what(), WantsJson(args), output);
      app.exit(error, out, err);
      line.ended = kExitUsage;
    }
    if (!out.str().empty()) output.Out(out.str());
    if (!err.str().empty()) output.Err(err.str());
    return line;
  }
  line.choosesLibrary = app.get_option("--dir")->count() + app.get_option("--lib")->count() +
                            app.get_option("--lab")->count() >
                        0;
  const std::pair<CLI::App*, CommandName> chosen[] = {
      {list, CommandName::kList},
      {watch, CommandName::kWatch},
      {tree, CommandName::kTree},
      {info, CommandName::kInfo},
      {switcher, CommandName::kSwitch},
      {run, CommandName::kRun},
      {read, CommandName::kRead},
      {write, CommandName::kWrite},
      {wait, CommandName::kWait},
      {serve, CommandName::kServe},
      {app.get_subcommand("lab"), CommandName::kLab}};
  for (const auto& [command, name] : chosen) {
    if (command->parsed()) line.command = name;
  }
  return line;
}

int CommandLine::Run(const ParsedLine& line, Commands& commands,
                     const std::atomic<bool>& interrupted) {
  switch (line.command) {
    case CommandName::kList:
      return commands.List();
    case CommandName::kWatch:
      return commands.Watch(interrupted);
    case CommandName::kTree:
      return commands.Tree();
    case CommandName::kInfo:
      return commands.Info();
    case CommandName::kSwitch:
      return commands.Switch();
    case CommandName::kRun:
      return commands.Run();
    case CommandName::kRead:
      return commands.Read();
    case CommandName::kWrite:
      return commands.Write();
    case CommandName::kWait:
      return commands.Wait();
    case CommandName::kLab:
      return commands.Lab();
    case CommandName::kServe:
      break;
  }
  return kExitUsage;
}

}  // namespace plxctl
