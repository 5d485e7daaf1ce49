// Threads over std::thread, with handles that outlive the thread as on Windows.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "os/port.h"
#include "os/posix/posix_faults.h"
#include "os/posix/posix_time.h"
#include "os/posix/thread_queue.h"

namespace plx::os {

// Shared by the handle and the running thread; the last of them frees it.
struct ThreadObject {
  ThreadProc proc = nullptr;
  void* argument = nullptr;
  uint32_t id = 0;
  std::shared_ptr<posix::ThreadQueue> queue;  // made before the thread runs
  std::atomic<int> references{2};

  std::mutex mutex;
  std::condition_variable endedChanged;
  bool ended = false;  // guarded by mutex, as is exitCode
  uint32_t exitCode = kStillActive;
};

namespace {

std::atomic<uint32_t> gLastThreadId{0};
thread_local uint32_t tThreadId = 0;

void Release(ThreadObject* thread) {
  if (thread->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete thread;
}

// Marks the thread ended unless TerminateThread already did.
void MarkEnded(ThreadObject& thread, uint32_t exitCode) {
  {
    std::lock_guard lock(thread.mutex);
    if (thread.ended) return;
    thread.ended = true;
    thread.exitCode = exitCode;
  }
  thread.endedChanged.notify_all();
}

void RunThread(ThreadObject* thread) {
  tThreadId = thread->id;
  posix::ThreadQueue::Adopt(thread->queue);
  const uint32_t exitCode = thread->proc(thread->argument);
  // Its windows go with the thread, before a waiter sees it ended.
  thread->queue->End();
  MarkEnded(*thread, exitCode);
  Release(thread);
}

}  // namespace

ThreadHandle StartThread(ThreadProc proc, void* argument, uint32_t* id) {
  if (proc == nullptr || !posix::TakeThreadStartPermit()) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  auto* thread = new ThreadObject;
  thread->proc = proc;
  thread->argument = argument;
  thread->id = ++gLastThreadId;
  thread->queue = std::make_shared<posix::ThreadQueue>();
  try {
    std::thread(RunThread, thread).detach();
  } catch (const std::system_error&) {
    delete thread;
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  if (id != nullptr) *id = thread->id;
  return thread;
}

WaitResult WaitForThread(ThreadHandle thread, uint32_t ms) {
  if (thread == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return WaitResult::kFailed;
  }
  std::unique_lock lock(thread->mutex);
  auto ended = [thread] { return thread->ended; };
  if (const auto deadline = posix::DeadlineAfter(ms)) {
    return thread->endedChanged.wait_until(lock, *deadline, ended) ? WaitResult::kSignaled
                                                                   : WaitResult::kTimeout;
  }
  thread->endedChanged.wait(lock, ended);
  return WaitResult::kSignaled;
}

bool TerminateThread(ThreadHandle thread, uint32_t exitCode) {
  return AbandonThread(thread, exitCode);
}

bool AbandonThread(ThreadHandle thread, uint32_t exitCode) {
  if (thread == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  {
    std::lock_guard lock(thread->mutex);
    if (thread->ended) return true;
  }
  // Abandon first, so that no sender is still waiting once the handle reads
  // as ended.
  thread->queue->Abandon();
  MarkEnded(*thread, exitCode);
  return true;
}

bool GetThreadExitCode(ThreadHandle thread, uint32_t* code) {
  if (thread == nullptr || code == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  std::lock_guard lock(thread->mutex);
  *code = thread->exitCode;
  return true;
}

void CloseThread(ThreadHandle thread) {
  if (thread != nullptr) Release(thread);
}

uint32_t CurrentThreadId() {
  if (tThreadId == 0) tThreadId = ++gLastThreadId;
  return tThreadId;
}

bool ThreadAbandoned() {
  const posix::ThreadQueue* queue = posix::ThreadQueue::CurrentIfAny();
  return queue != nullptr && queue->Abandoned();
}

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace plx::os
