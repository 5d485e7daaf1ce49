#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/thread_window.h"
#include "os/port.h"

namespace plx {

// A worker thread that owns one hidden window and runs its message loop.
// Shared ownership: the thread keeps its own reference while it runs, so an
// object that the manager has let go of lives on until the thread returns.
class WorkerThread : public std::enable_shared_from_this<WorkerThread> {
 public:
  static constexpr uint32_t kExitOk = 0;
  static constexpr uint32_t kExitNoWindowObject = 1;
  static constexpr uint32_t kExitWindowFailed = 2;
  // The exit code of a thread that the stop gave up on.
  static constexpr uint32_t kExitAbandoned = 3;
  static constexpr uint32_t kWindowWaitMs = 5000;

  explicit WorkerThread(std::string name);
  virtual ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  virtual bool Start();
  virtual void Stop();
  virtual os::ThreadHandle GetThreadHandle() const { return thread_.get(); }
  virtual uint32_t GetThreadId() const { return threadId_; }
  virtual const std::string& GetName() const { return name_; }
  // The window once it exists; waits up to 5000 ms for it; 0 when none.
  virtual os::WindowHandle GetWindow();
  // The window if it exists now; never waits.
  os::WindowHandle WindowIfReady() const { return ready_ ? window_.load() : 0; }

  // Gives up on the thread when it did not end in time at stop. It is not
  // stopped from outside: it runs to its natural end holding its own
  // references, and from now on acts on the library no more (every place
  // where a worker acts checks CallerAbandoned under the lock it acts
  // under); its exit code is kExitAbandoned.
  void Abandon() { abandoned_ = true; }
  bool Abandoned() const { return abandoned_; }
  // Set as the thread's procedure returns: the system may give its ID to
  // another thread from then on.
  bool Ended() const { return ended_; }
  // Whether the calling thread is a worker thread that was abandoned.
  static bool CallerAbandoned();
  // The calling worker's abandonment flag; null for any other thread.
  static const std::atomic<bool>* CallerAbandonedFlag();
  // Whether the calling thread is a worker that the stop has asked to end:
  // long work outside the message loop (which would see the quit message
  // only once it is done) looks for it between its steps.
  static bool CallerStopping();

 protected:
  // The window object of the thread's kind; null when it cannot be made.
  virtual std::unique_ptr<ThreadWindow> MakeWindow() = 0;
  // Creates the hidden window on the thread; derived threads add their setup.
  virtual bool CreateWindow(ThreadWindow& window);
  // The registered messages that no other worker's window handles: the
  // dispatcher delivers them to this thread's window alone.
  virtual std::vector<uint32_t> OwnedMessages() const { return {}; }
  // Runs after the thread is ready, before the message loop.
  virtual void OnReady(ThreadWindow& window) {}
  // Runs after the message loop, before the window is destroyed.
  virtual void OnLoopEnd(ThreadWindow& window) {}

 private:
  static uint32_t ThreadProcedure(void* argument);
  uint32_t Run();
  void RunMessageLoop(os::WindowHandle window);

  os::UniqueThread thread_;
  // Written by the starter and by the thread itself first thing, so that the
  // thread's own first log line already finds its name.
  std::atomic<uint32_t> threadId_{0};
  os::UniqueEvent readyEvent_;
  std::string name_;
  std::atomic<bool> ready_{false};
  std::atomic<os::WindowHandle> window_{0};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> stopping_{false};  // set by Stop before its quit message
  std::atomic<bool> ended_{false};
};

}  // namespace plx
