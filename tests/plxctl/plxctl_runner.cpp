#include "plxctl_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

namespace plxctl::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 50;
constexpr char kCtrlC = '\003';

std::vector<char*> Argv(const std::vector<std::string>& args, std::string& program) {
  program = PLXCTL_PATH;
  std::vector<char*> argv{program.data()};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

void Finish(pid_t pid, Outcome& outcome) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return;
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
}

// Kills the program once, at the deadline.
class Deadline {
 public:
  explicit Deadline(pid_t pid)
      : pid_(pid), end_(Clock::now() + std::chrono::seconds(PlxctlRunner::kDeadlineSeconds)) {}
  void Check() {
    if (!killed_ && Clock::now() >= end_) killed_ = kill(pid_, SIGKILL) == 0;
  }

 private:
  pid_t pid_;
  Clock::time_point end_;
  bool killed_ = false;
};

bool FileHolds(const std::string& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str().find(text) != std::string::npos;
}

// Reads the pipes or the terminal until all are closed.
void ReadAll(std::vector<pollfd> fds, const std::vector<std::string*>& sinks, Deadline& deadline,
             const std::function<void()>& onSlice) {
  size_t open = fds.size();
  char buffer[4096];
  while (open > 0) {
    deadline.Check();
    onSlice();
    if (poll(fds.data(), fds.size(), kPollMs) < 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
        continue;
      }
      // The terminal reports an error once the program has gone and its
      // side is closed.
      close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
}

}  // namespace

Outcome PlxctlRunner::Run(const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  Outcome outcome;
  // Close-on-exec: a program that another thread starts meanwhile (a
  // service beside its clients) must not hold this one's pipes open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return outcome;
  std::string program;
  std::vector<char*> argv = Argv(args, program);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    unsetenv("NO_COLOR");
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Deadline deadline(pid);
  ReadAll({{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}, {&outcome.out, &outcome.err}, deadline,
          [] {});
  Finish(pid, outcome);
  return outcome;
}

Outcome PlxctlRunner::RunOnTerminal(const std::vector<std::string>& args,
                                    const Interruption& interruption) {
  Outcome outcome;
  std::string program;
  std::vector<char*> argv = Argv(args, program);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    unsetenv("NO_COLOR");
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return outcome;
  bool sent = interruption.signal == 0;
  const auto interrupt = [&] {
    if (sent || !FileHolds(interruption.file, interruption.text)) return;
    sent = true;
    if (interruption.signal == SIGINT) {
      (void)write(terminal, &kCtrlC, 1);
    } else {
      kill(pid, interruption.signal);
    }
  };
  Deadline deadline(pid);
  ReadAll({{terminal, POLLIN, 0}}, {&outcome.out}, deadline, interrupt);
  Finish(pid, outcome);
  return outcome;
}

Started PlxctlRunner::Start(const std::vector<std::string>& args, const std::string& stem,
                            const std::string& workingDirectory) {
  Started started;
  started.outFile = stem + ".out";
  started.errFile = stem + ".err";
  std::string program;
  std::vector<char*> argv = Argv(args, program);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(started.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(started.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0)) {
      _exit(127);
    }
    dup2(out, 1);
    dup2(err, 2);
    unsetenv("NO_COLOR");
    execv(argv[0], argv.data());
    _exit(127);
  }
  started.pid = pid;
  return started;
}

Outcome PlxctlRunner::Await(const Started& started, int seconds) {
  Outcome outcome;
  if (started.pid <= 0) return outcome;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(started.pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= end) {
      kill(started.pid, SIGKILL);
      waitpid(started.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  const auto text = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  outcome.out = text(started.outFile);
  outcome.err = text(started.errFile);
  return outcome;
}

namespace {

// The process's directory goes at its exit when every test passed; a failed
// run keeps it for a look. Never freed: used by the exit handler.
const std::filesystem::path* processDirectory = nullptr;

void RemoveIfPassed() {
  const ::testing::UnitTest* run = ::testing::UnitTest::GetInstance();
  if (run == nullptr || !run->Passed()) return;
  std::error_code error;
  std::filesystem::remove_all(*processDirectory, error);
}

const std::filesystem::path& ProcessDirectory() {
  if (processDirectory == nullptr) {
    processDirectory = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                                 ("plxctl_test_" + std::to_string(getpid())));
    std::atexit(RemoveIfPassed);
  }
  return *processDirectory;
}

}  // namespace

std::string PlxctlRunner::MakeDirectory(const std::string& name, const std::string& settings) {
  const std::filesystem::path dir = ProcessDirectory() / name;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plx_core.ini") << settings;
  return dir.string();
}

std::string PlxctlRunner::Example(const std::string& relative) {
  return std::string(PLX_SOURCE_DIR) + "/examples/" + relative;
}

}  // namespace plxctl::test
