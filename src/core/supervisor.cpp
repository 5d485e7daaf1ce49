#include "core/supervisor.h"

#include <memory>

#include "core/log.h"
#include "core/module_directory.h"
#include "core/notification_window.h"
#include "core/registered_messages.h"
#include "interface/c_usb_lan_interface.h"
#include "interface/lan_worker.h"
#include "os/device_stack_setup.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "supervisor";
constexpr char kNotificationThread[] = "notification";

bool IsAbsolute(const std::string& path) {
  return !path.empty() &&
         (path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':'));
}

}  // namespace

Supervisor& Supervisor::Instance() {
  static Supervisor supervisor;
  return supervisor;
}

Supervisor::Supervisor() : logger_(threadMgr_) { RegisteredMessages::Get(); }

Supervisor::Gate Supervisor::WaitForStartGate(uint32_t ms) {
  if (startGate_ && os::WaitForEvent(startGate_.get(), ms) != os::WaitResult::kSignaled) {
    return Gate::kTimedOut;
  }
  return startFailed_ ? Gate::kStartFailed : Gate::kGo;
}

Result Supervisor::Init(uintptr_t hostWindow, uintptr_t clientObject, ClientCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (started_) return kOk;
  // Made by the first start, not at construction: the first log call may
  // build the supervisor, and must find the caller's last error unchanged.
  if (!startGate_) startGate_.reset(os::CreateEvent(true, true));
  startFailed_ = false;
  os::ResetEvent(startGate_.get());
  const Result result = Start(hostWindow, clientObject, callback);
  os::SetEvent(startGate_.get());
  started_ = result == kOk;
  return result;
}

Result Supervisor::Start(uintptr_t hostWindow, uintptr_t clientObject, ClientCallback callback) {
  if (!PrepareDeviceStack()) return kStartFailed;
  const Result result = deviceIdMgr_.Init(kDefaultIdMode);
  if (result != kOk) return result;

  dispatcher_.Init(hostWindow);

  const Result threads = threadMgr_.Init();  // cleans up its own threads when it fails
  if (threads != kOk) return Undo(FailedStep::kThreads, threads);

  if (!os::StartSockets(kSocketsVersion)) return Undo(FailedStep::kSockets, kSocketsFailed);

  // A start asked for a callback that it cannot register has failed: the
  // host would wait for calls that never come.
  if (clientObject != 0 && callback != nullptr && !RegisterCallback(clientObject, callback)) {
    return Undo(FailedStep::kRegistration, kStartFailed);
  }
  return kOk;
}

// Lab builds start on the lab file of [LAB] File (relative paths from the
// library's directory); the port reports what became of it.
bool Supervisor::PrepareDeviceStack() {
  std::string labFile;
  if (settings_.GetString("LAB", "File", labFile) != kOk) labFile.clear();
  if (!labFile.empty() && !IsAbsolute(labFile)) labFile = GetModuleDirectory() + labFile;
  os::DeviceStackReport report;
  const bool prepared = os::PrepareDeviceStack(labFile, &report);
  if (!report.error.empty()) PLX_LOG_ERROR(kNoDeviceId, "%s", report.error.c_str());
  if (!report.info.empty()) PLX_LOG_INFO(kNoDeviceId, "%s", report.info.c_str());
  if (!prepared) PLX_LOG_ERROR(kNoDeviceId, "No device stack");
  return prepared;
}

Result Supervisor::Undo(FailedStep step, Result result) {
  // The "usb" thread must not wait for a start that has given up; the stop
  // of the threads below waits for its window.
  startFailed_ = true;
  os::SetEvent(startGate_.get());
  deviceIdMgr_.Uninit();
  dispatcher_.Cleanup();
  if (step != FailedStep::kThreads) threadMgr_.Cleanup();
  ForgetWorkerWindows();
  sessionMgr_.Cleanup();
  AwaitNetworkWorkers();
  cmdSupervisor_.Cleanup();
  if (step == FailedStep::kRegistration) os::CleanupSockets();
  return result;
}

Result Supervisor::Uninit() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!started_) return kOk;
  deviceIdMgr_.Uninit();
  dispatcher_.Cleanup();
  threadMgr_.Cleanup();
  ForgetWorkerWindows();
  sessionMgr_.Cleanup();
  AwaitNetworkWorkers();
  cmdSupervisor_.Cleanup();
  os::CleanupSockets();
  started_ = false;
  return kOk;
}

// The network interfaces' workers end the connect they are in and nothing
// more once the sessions' cleanup has retired them; before the sockets go.
void Supervisor::AwaitNetworkWorkers() {
  if (!LanWorker::AwaitAllEnded(kLanConnectTimeoutMs + kNetworkWorkerEndMarginMs)) {
    PLX_LOG_WARNING(kNoDeviceId, "Network workers still running at stop");
  }
}

void Supervisor::ForgetWorkerWindows() {
  // The threads have ended and their windows with them; the next start adds
  // its own.
  dispatcher_.ForgetClients(MSGDispatcher::kInternal);
}

bool Supervisor::RegisterCallback(uintptr_t clientObject, ClientCallback callback) {
  // Sent to the notification window alone, and known to be taken before the
  // start goes on: the "usb" thread's announcements are sent, and would
  // overtake a posted registration.
  std::shared_ptr<WorkerThread> notification = threadMgr_.Find(kNotificationThread);
  const os::WindowHandle window = notification ? notification->GetWindow() : 0;
  if (window == 0) {
    PLX_LOG_ERROR(kNoDeviceId, "Invalid thread window");
    return false;
  }
  std::unique_ptr<CallbackPair> pair(new (std::nothrow) CallbackPair{clientObject, callback});
  if (!pair) {
    PLX_LOG_ERROR(kNoDeviceId, "Memory error");
    return false;
  }
  const os::LResult taken = dispatcher_.SendTo(window, RegisteredMessages::Get().regCallback,
                                               NotificationWindow::kAddCallback,
                                               reinterpret_cast<os::LParam>(pair.get()));
  if (taken != NotificationWindow::kPairTaken) {
    PLX_LOG_ERROR(kNoDeviceId, "Callback not registered");
    return false;
  }
  pair.release();  // the window has it now
  return true;
}

}  // namespace plx
