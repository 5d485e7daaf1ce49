// plxctl: a command-line host of the connectivity library. It uses only what
// any host has: the exported entry, the public headers, and the lab's C API
// for --lab.
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "library.h"
#include "process_output.h"
#include "service_client.h"
#include "service_server.h"
#include "service_station.h"
#include "service_words.h"
#include "terminal.h"

#ifdef PLXCTL_HAS_WEB
#include "station_page.h"
#endif

#ifdef _WIN32
#include <windows.h>
#endif

#if defined(__SANITIZE_THREAD__)
// The library's thread_local objects live in the dynamic TLS of a module
// loaded at run time. glibc frees a finished detached thread's block when
// another thread takes over its cached stack, a hand-over that
// ThreadSanitizer does not see: it reports the free as racing with the
// finished thread's own destructors. Debian's HTTP library is a shared
// library built without ThreadSanitizer: its own locks are not seen, so its
// threads' hand-overs of its buffers are reported as races.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:_dl_deallocate_tls\ncalled_from_lib:libcpp-httplib.so\nrace:libcpp-httplib.so\n";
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

using plxctl::CommandLine;
using plxctl::CommandName;
using plxctl::CommandOutput;
using plxctl::Options;

constexpr auto kServeSlice = std::chrono::milliseconds(50);

// Fails with the message on stderr, as any command's error; under --json
// as an error record on stdout too.
int FailWith(const std::string& what, const std::string& message, const Options& options,
             CommandOutput& output) {
  if (options.json) {
    output.Out(nlohmann::json({{"error", {{"what", what}, {"message", message}}}})
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
               "\n");
  }
  output.Err(plxctl::Terminal::Paint("plxctl: error: ", plxctl::Colour::kRed,
                                     plxctl::Terminal::StderrIsTerminal()) +
             message + "\n");
  return plxctl::kExitFailed;
}

void PrintServing(const Options& options, const std::string& directory, const std::string& page,
                  CommandOutput& output) {
  if (options.json) {
    nlohmann::json serving = {{"directory", directory}};
    if (!page.empty()) serving["page"] = page;
    output.Out(nlohmann::json({{"serving", serving}})
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
               "\n");
    return;
  }
  // The page's address first, alone on its line: a script or a person
  // takes it from there.
  if (!page.empty()) output.Out(page + "\n");
  std::ostringstream line;
  line << "plxctl: serving the library of " << plxctl::Terminal::Printable(directory);
  if (options.forSeconds > 0) {
    line << " for " << options.forSeconds << " s\n";
  } else {
    line << " until Ctrl-C\n";
  }
  output.Out(line.str());
}

// The station page, when asked for; its address, or an error.
class PageFrontEnd {
 public:
  bool Start(plxctl::StationBackend& backend, const std::string& address, std::string& error) {
#ifdef PLXCTL_HAS_WEB
    if (address.empty()) return true;
    page_ = std::make_unique<plxctl::StationPage>(backend, address, std::cerr);
    std::optional<std::string> served = page_->Start(error);
    if (!served) return false;
    address_ = *served;
    return true;
#else
    (void)backend;
    (void)address;
    (void)error;
    return true;
#endif
  }
  const std::string& Address() const { return address_; }
  void Stop() {
#ifdef PLXCTL_HAS_WEB
    if (page_) page_->Stop();
#endif
  }

 private:
#ifdef PLXCTL_HAS_WEB
  std::unique_ptr<plxctl::StationPage> page_;
#endif
  std::string address_;
};

// `plxctl serve`: the library started once for every command of its
// directory, until Ctrl-C, a SIGTERM or --for; then stopped cleanly. Its
// clients reach it on the directory's local endpoint, a browser on the
// station page.
int Serve(const Options& options, CommandOutput& output) {
#ifndef PLXCTL_HAS_WEB
  if (!options.http.empty()) {
    return CommandLine::UsageError(
        "--http: this plxctl has no station page (its HTTP library has no Windows build)",
        options.json, output);
  }
#endif
  CatchInterrupt();
  const std::string directory = plxctl::Library::DirectoryFor(options.dir, options.lib);
  // Refused before the library starts: two libraries on the same phones
  // would take each other's interfaces.
  std::string error;
  if (plxctl::ServiceClient other; other.Connect(directory, error)) {
    return FailWith("serve", "a service already runs for " + directory, options, output);
  }
  plxctl::ServiceStation service;
  if (std::optional<plxctl::Failure> failure =
          service.Start(options.dir, options.lib, options.lab)) {
    // The failure as any command prints it.
    plxctl::Commands commands(options, output);
    return commands.Report(*failure);
  }
  plxctl::ServiceServer server(service);
  PageFrontEnd page;
  if (!server.Listen(directory, error) || !page.Start(service, options.http, error)) {
    server.Stop(std::chrono::milliseconds(0));
    service.Stop();
    return FailWith("serve", error, options, output);
  }
  PrintServing(options, directory, page.Address(), output);
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(options.forSeconds));
  while (!interrupted && (options.forSeconds <= 0 || std::chrono::steady_clock::now() < end)) {
    std::this_thread::sleep_for(kServeSlice);
  }
  // The address stays while the station stops: a command that comes then
  // is refused by the service rather than run beside it with a second
  // library on the same phones. The page's server returns only once its
  // requests have, whose commands end when the station lets them go: it
  // stops beside the station, not before it.
  std::thread pageStop([&page] { page.Stop(); });
  service.Stop();
  server.Stop();
  pageStop.join();
  return plxctl::kExitOk;
}

// A command goes through the service of its library's directory when one
// runs; nothing when none does.
std::optional<int> ThroughService(const plxctl::ParsedLine& line,
                                  const std::vector<std::string>& args, CommandOutput& output) {
  const Options& options = line.options;
  const std::string directory = plxctl::Library::DirectoryFor(options.dir, options.lib);
  plxctl::ServiceClient client;
  std::string error;
  if (!client.Connect(directory, error)) {
    if (!error.empty()) return FailWith("service", error, options, output);
    if (options.verbose) {
      output.Err("plxctl: no service runs for " + directory +
                 ": the library starts in this process\n");
    }
    return std::nullopt;
  }
  if (options.verbose) output.Err("plxctl: through the service of " + directory + "\n");
  if (!options.lab.empty()) {
    output.Err(plxctl::Terminal::Paint("plxctl: warning: ", plxctl::Colour::kYellow,
                                       plxctl::Terminal::StderrIsTerminal()) +
               "the service of " + directory + " runs on its own machine: --lab " + options.lab +
               " is not loaded\n");
  }
  const bool watch = line.command == CommandName::kWatch;
  if (watch) CatchInterrupt();
  return client.Run(plxctl::ServiceWords::For(args, line), output, watch ? &interrupted : nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  SetUpConsole();
  plxctl::ProcessOutput output;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const plxctl::ParsedLine line = CommandLine::Parse(args, output);
  if (line.ended) return *line.ended;
  if (line.command == CommandName::kServe) return Serve(line.options, output);
  if (std::optional<int> status = ThroughService(line, args, output)) return *status;
  plxctl::Commands commands(line.options, output);
  // Only watch ends by Ctrl-C as its way of finishing; every other command
  // keeps the signals' own action, so that Ctrl-C or a kill stops it even
  // inside a long call of the library.
  if (line.command == CommandName::kWatch) CatchInterrupt();
  return CommandLine::Run(line, commands, interrupted);
}
