#include "core/thread_mgr.h"

#include "core/gc_thread.h"
#include "core/log.h"
#include "core/notification_thread.h"
#include "discovery/usb_monitor_thread.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "thread_mgr";

template <typename Thread>
std::shared_ptr<WorkerThread> MakeThread() {
  try {
    return std::make_shared<Thread>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

Result ThreadMgr::Init() {
  if (!MakeThreads()) {
    PLX_LOG_ERROR(kNoDeviceId, "Memory error");
    Cleanup();
    return kStartFailed;
  }
  if (!StartThreads()) {
    Cleanup();
    return kStartFailed;
  }
  return kOk;
}

bool ThreadMgr::MakeThreads() {
  using Factory = std::shared_ptr<WorkerThread> (*)();
  const Factory factories[] = {&MakeThread<GCThread>, &MakeThread<NotificationThread>,
                               &MakeThread<USBMonitorThread>};
  for (Factory make : factories) {
    std::shared_ptr<WorkerThread> thread = make();
    if (!thread) return false;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    threads_.push_back(std::move(thread));
  }
  return true;
}

bool ThreadMgr::StartThreads() {
  std::vector<std::shared_ptr<WorkerThread>> threads;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    threads = threads_;
  }
  for (auto& thread : threads) {
    if (!thread->Start()) return false;
    PLX_LOG_INFO(kNoDeviceId, "%s - %#010x", thread->GetName().c_str(), thread->GetThreadId());
  }
  return true;
}

void ThreadMgr::Cleanup() {
  std::vector<std::shared_ptr<WorkerThread>> threads;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    threads = threads_;
  }
  for (auto& thread : threads) {
    StopThread(*thread);
    std::lock_guard<std::recursive_mutex> lock(lock_);
    threads_.erase(threads_.begin());
  }
  threads.clear();
  PLX_LOG_INFO(kNoDeviceId, "ThreadMgr cleaned up");
}

void ThreadMgr::StopThread(WorkerThread& thread) {
  os::ThreadHandle handle = thread.GetThreadHandle();
  if (handle == nullptr) return;  // made but never started: nothing to wait on
  const uint32_t threadId = thread.GetThreadId();
  thread.Stop();
  if (os::WaitForThread(handle, kStopWaitMs) == os::WaitResult::kSignaled) {
    PLX_LOG_INFO(kNoDeviceId, "(%s) exited normally", thread.GetName().c_str());
    return;
  }
  Abandon(thread);
  PLX_LOG_ERROR(kNoDeviceId, "Force thread termination, id = (%#010x)", threadId);
}

// The thread is not killed (that could leave the log's, the session list's
// or an interface's lock held, or the heap's): it is marked so that it acts
// on the library no more, and it ends by itself, dropping its own reference,
// whose last holder closes the thread's handle.
void ThreadMgr::Abandon(WorkerThread& thread) {
  thread.Abandon();
  // Its window may be stuck in a handler: nothing of the library may wait
  // on it any more.
  const os::WindowHandle window = thread.WindowIfReady();
  if (window != 0) {
    Supervisor::Instance().GetDispatcher().RemoveClient(window, MSGDispatcher::kInternal);
  }
  os::AbandonThread(thread.GetThreadHandle(), kForcedExitCode);
}

bool ThreadMgr::GetThreadName(uint32_t threadId, std::string& name) const {
  name.clear();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (const auto& thread : threads_) {
    // A worker that ended early (its window or its notifications failed)
    // stays listed until the stop, but its ID may be a host thread's now.
    if (thread->GetThreadId() != threadId || thread->Ended()) continue;
    name = thread->GetName();
    return true;
  }
  return false;
}

std::shared_ptr<WorkerThread> ThreadMgr::Find(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (const auto& thread : threads_) {
    if (thread->GetName() == name) return thread;
  }
  return nullptr;
}

}  // namespace plx
