// plxctl: a command-line host of the connectivity library. It uses only what
// any host has: the exported entry, the public headers, and the lab's C API
// for --lab.
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "library.h"
#include "process_output.h"
#include "service_station.h"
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

using plxctl::CommandLine;
using plxctl::CommandName;
using plxctl::CommandOutput;
using plxctl::Options;

constexpr auto kServeSlice = std::chrono::milliseconds(50);

// The service's front ends (the local endpoint its clients reach, the
// station page) start here with the backend, keyed by the library's
// directory; each gives the function that stops it. None yet: the service
// serves the commands handed to its backend.
std::vector<std::function<void()>> StartFrontEnds(plxctl::StationBackend& backend,
                                                  const std::string& directory,
                                                  CommandOutput& output) {
  (void)backend;
  (void)directory;
  (void)output;
  return {};
}

void PrintServing(const Options& options, const std::string& directory, CommandOutput& output) {
  if (options.json) {
    output.Out(nlohmann::json({{"serving", {{"directory", directory}}}})
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
               "\n");
    return;
  }
  std::ostringstream line;
  line << "plxctl: serving the library of " << plxctl::Terminal::Printable(directory);
  if (options.forSeconds > 0) {
    line << " for " << options.forSeconds << " s\n";
  } else {
    line << " until Ctrl-C\n";
  }
  output.Out(line.str());
}

// `plxctl serve`: the library started once for every command of its
// directory, until Ctrl-C, a SIGTERM or --for; then stopped cleanly.
int Serve(const Options& options, CommandOutput& output) {
  CatchInterrupt();
  plxctl::ServiceStation service;
  if (std::optional<plxctl::Failure> failure =
          service.Start(options.dir, options.lib, options.lab)) {
    // The failure as any command prints it.
    plxctl::Commands commands(options, output);
    return commands.Report(*failure);
  }
  const std::string directory = plxctl::Library::DirectoryFor(options.dir, options.lib);
  const std::vector<std::function<void()>> frontEnds = StartFrontEnds(service, directory, output);
  PrintServing(options, directory, output);
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(options.forSeconds));
  while (!interrupted && (options.forSeconds <= 0 || std::chrono::steady_clock::now() < end)) {
    std::this_thread::sleep_for(kServeSlice);
  }
  for (const std::function<void()>& stop : frontEnds) stop();
  service.Stop();
  return plxctl::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  SetUpConsole();
  plxctl::ProcessOutput output;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const plxctl::ParsedLine line = CommandLine::Parse(args, output);
  if (line.ended) return *line.ended;
  if (line.command == CommandName::kServe) return Serve(line.options, output);
  // Here a command finds the service of its library's directory,
  // Library::DirectoryFor(line.options.dir, line.options.lib), and sends
  // it its words without --dir, --lib and --lab.
  plxctl::Commands commands(line.options, output);
  // Only watch ends by Ctrl-C as its way of finishing; every other command
  // keeps the signals' own action, so that Ctrl-C or a kill stops it even
  // inside a long call of the library.
  if (line.command == CommandName::kWatch) CatchInterrupt();
  return CommandLine::Run(line, commands, interrupted);
}
