#include "core/worker_thread.h"

#include "core/log.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "thread";

// The worker that runs on this thread, if it is one; it outlives the thread
// procedure, which holds a reference to it.
thread_local const WorkerThread* tCurrentWorker = nullptr;
}  // namespace

bool WorkerThread::CallerAbandoned() {
  return tCurrentWorker != nullptr && tCurrentWorker->Abandoned();
}

const std::atomic<bool>* WorkerThread::CallerAbandonedFlag() {
  return tCurrentWorker != nullptr ? &tCurrentWorker->abandoned_ : nullptr;
}

bool WorkerThread::CallerStopping() {
  return tCurrentWorker != nullptr && tCurrentWorker->stopping_;
}

WorkerThread::WorkerThread(std::string name)
    : readyEvent_(os::CreateEvent(false, false)), name_(std::move(name)) {}

WorkerThread::~WorkerThread() = default;

bool WorkerThread::Start() {
  // The thread's own reference; it drops it when its procedure returns.
  auto* self = new (std::nothrow) std::shared_ptr<WorkerThread>(shared_from_this());
  if (self == nullptr) return false;
  uint32_t id = 0;
  os::ThreadHandle handle = os::StartThread(&WorkerThread::ThreadProcedure, self, &id);
  if (handle == nullptr) {
    delete self;
    return false;
  }
  threadId_ = id;
  thread_.reset(handle);
  return true;
}

void WorkerThread::Stop() {
  stopping_ = true;
  const os::WindowHandle window = GetWindow();
  if (window == 0) {
    PLX_LOG_ERROR(kNoDeviceId, "Invalid thread window");
    return;
  }
  os::PostMessage(window, os::kWmQuit, 0, 0);
}

os::WindowHandle WorkerThread::GetWindow() {
  if (ready_) return window_;
  if (readyEvent_ &&
      os::WaitForEvent(readyEvent_.get(), kWindowWaitMs) == os::WaitResult::kSignaled) {
    // The event resets itself for one waiter: signal it again for the next.
    os::SetEvent(readyEvent_.get());
    return window_;
  }
  return ready_ ? window_.load() : 0;
}

bool WorkerThread::CreateWindow(ThreadWindow& window) { return window.Create(); }

uint32_t WorkerThread::ThreadProcedure(void* argument) {
  std::unique_ptr<std::shared_ptr<WorkerThread>> self(
      static_cast<std::shared_ptr<WorkerThread>*>(argument));
  WorkerThread& thread = **self;
  const uint32_t id = os::CurrentThreadId();
  thread.threadId_ = id;
  tCurrentWorker = &thread;
  uint32_t exitCode = thread.Run();
  if (thread.Abandoned()) exitCode = kExitAbandoned;
  tCurrentWorker = nullptr;
  thread.ended_ = true;
  // The system hands this ID to a later thread: the log must not name that
  // one after this worker.
  Supervisor::Instance().GetLogger().ForgetThreadName(id);
  return exitCode;
}

uint32_t WorkerThread::Run() {
  std::unique_ptr<ThreadWindow> window = MakeWindow();
  if (!window) return kExitNoWindowObject;
  if (!CreateWindow(*window)) return kExitWindowFailed;
  MSGDispatcher& dispatcher = Supervisor::Instance().GetDispatcher();
  dispatcher.AddClient(window->Handle(), MSGDispatcher::kInternal);
  for (uint32_t message : OwnedMessages()) dispatcher.SetOwner(message, window->Handle());

  window_ = window->Handle();
  ready_ = true;
  os::SetEvent(readyEvent_.get());

  OnReady(*window);
  RunMessageLoop(window->Handle());
  OnLoopEnd(*window);

  window->Destroy();
  window_ = 0;
  return kExitOk;
}

void WorkerThread::RunMessageLoop(os::WindowHandle window) {
  os::Message message;
  // An abandoned worker leaves as soon as it gets control back.
  while (!Abandoned()) {
    const int got = os::GetMessage(&message, window);
    if (got == 0 || got == -1) return;
    os::DispatchMessage(message);
  }
}

}  // namespace plx
