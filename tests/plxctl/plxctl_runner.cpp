#include "plxctl_runner.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace plxctl::test {
namespace {

std::vector<char*> Argv(const std::vector<std::string>& args, std::string& program) {
  program = PLXCTL_PATH;
  std::vector<char*> argv{program.data()};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int Status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Reads both pipes until both are closed.
void ReadAll(int outFd, int errFd, Outcome& outcome) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
        continue;
      }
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
  if (pipe(out) != 0 || pipe(err) != 0) return outcome;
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
  ReadAll(out[0], err[0], outcome);
  outcome.status = Status(pid);
  return outcome;
}

Outcome PlxctlRunner::RunOnTerminal(const std::vector<std::string>& args) {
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
  char buffer[4096];
  // The terminal reports an error once the program has gone and its side is closed.
  for (ssize_t got; (got = read(terminal, buffer, sizeof buffer)) > 0;) {
    outcome.out.append(buffer, static_cast<size_t>(got));
  }
  close(terminal);
  outcome.status = Status(pid);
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
