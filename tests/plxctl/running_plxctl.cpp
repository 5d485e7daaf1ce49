/*
 * Runs plxctl as a child process while a reader thread collects its two output streams, so a test
 * can wait for text, send a signal and fetch the outcome. The reader appends to out_ and err_
 * under lock_ and wakes waiters through changed_; ended_ marks that both streams are closed. Wait
 * reaps the child and joins the reader before it copies the output.
 */
#include "running_plxctl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace plxctl::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 50;

}  // namespace

RunningPlxctl::RunningPlxctl(const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  // Close-on-exec: a program started meanwhile by another thread must not
  // hold these pipes open past this one's end.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  std::string program = PLXCTL_PATH;
  std::vector<char*> argv{program.data()};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The copies made by dup2 lose close-on-exec, so only descriptors 1 and 2 survive execv.
    dup2(out[1], 1);
    dup2(err[1], 2);
    unsetenv("NO_COLOR");
    execv(argv[0], argv.data());
    // Reached only if execv fails; _exit avoids flushing stdio buffers copied from the parent.
    _exit(127);
  }
  // While the parent held a write end, the reader would never see end of file.
  close(out[1]);
  close(err[1]);
  if (pid_ < 0) {
    close(out[0]);
    close(err[0]);
    // No reader will run to set this, and WaitFor would sit out its full patience.
    ended_ = true;
    return;
  }
  reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
}

RunningPlxctl::~RunningPlxctl() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (reader_.joinable()) reader_.join();
}

void RunningPlxctl::Read(int out, int err) {
  pollfd fds[] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* sinks[] = {&out_, &err_};
  size_t open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, 2, kPollMs) < 0) continue;
    for (size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Also reached on a hang-up, so leftover output is read before 0 marks the end.
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        std::lock_guard<std::mutex> hold(lock_);
        sinks[i]->append(buffer, static_cast<size_t>(got));
        changed_.notify_all();
        continue;
      }
      close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  ended_ = true;
  changed_.notify_all();
}

bool RunningPlxctl::WaitFor(
    const std::function<bool(const std::string& out, const std::string& err)>& seen,
    std::chrono::seconds patience) {
  std::unique_lock<std::mutex> hold(lock_);
  // `seen` runs with lock_ held, so it must not call Out.
  changed_.wait_for(hold, patience, [&] { return ended_ || seen(out_, err_); });
  return seen(out_, err_);
}

bool RunningPlxctl::WaitForOut(const std::string& text, std::chrono::seconds patience) {
  return WaitFor([&](const std::string& out,
                     const std::string&) { return out.find(text) != std::string::npos; },
                 patience);
}

std::string RunningPlxctl::Out() {
  std::lock_guard<std::mutex> hold(lock_);
  return out_;
}

void RunningPlxctl::Signal(int signal) {
  // A reaped process ID may already belong to another process.
  if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

Outcome RunningPlxctl::Wait(std::chrono::seconds patience) {
  if (reaped_ || pid_ <= 0) return outcome_;
  const auto end = Clock::now() + patience;
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < end) {
    usleep(kPollMs * 1000);
  }
  if (done == 0) {
    // Out of patience: the child is killed, and the outcome then carries SIGKILL as its signal.
    kill(pid_, SIGKILL);
    done = waitpid(pid_, &status, 0);
  }
  reaped_ = true;
  if (done == pid_) {
    if (WIFEXITED(status)) outcome_.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
  }
  // Joining first ensures the last output is in the copy.
  if (reader_.joinable()) reader_.join();
  std::lock_guard<std::mutex> hold(lock_);
  outcome_.out = out_;
  outcome_.err = err_;
  return outcome_;
}

}  // namespace plxctl::test
