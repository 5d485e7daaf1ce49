#include "core/supervisor.h"

#include <memory>

#include "core/log.h"
#include "core/notification_window.h"
#include "core/registered_messages.h"
#include "os/device_stack_setup.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "supervisor";
constexpr char kNotificationThread[] = "notification";
}  // namespace

Supervisor& Supervisor::Instance() {
  static Supervisor supervisor;
  return supervisor;
}

Supervisor::Supervisor() : logger_(threadMgr_) { RegisteredMessages::Get(); }

Result Supervisor::Init(uintptr_t hostWindow, uintptr_t clientObject, ClientCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (started_) return kOk;

  if (!os::PrepareDeviceStack()) {
    PLX_LOG_ERROR(kNoDeviceId, "No device stack");
    return kStartFailed;
  }
  Result result = deviceIdMgr_.Init(kDefaultIdMode);
  if (result != kOk) return result;

  dispatcher_.Init(hostWindow);

  result = threadMgr_.Init();  // cleans up its own threads when it fails
  if (result != kOk) {
    deviceIdMgr_.Uninit();
    dispatcher_.Cleanup();
    sessionMgr_.Cleanup();
    cmdSupervisor_.Cleanup();
    return result;
  }

  if (!os::StartSockets(kSocketsVersion)) {
    deviceIdMgr_.Uninit();
    dispatcher_.Cleanup();
    threadMgr_.Cleanup();
    sessionMgr_.Cleanup();
    cmdSupervisor_.Cleanup();
    return kSocketsFailed;
  }

  if (clientObject != 0 && callback != nullptr) RegisterCallback(clientObject, callback);
  started_ = true;
  return kOk;
}

Result Supervisor::Uninit() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!started_) return kOk;
  deviceIdMgr_.Uninit();
  dispatcher_.Cleanup();
  threadMgr_.Cleanup();
  sessionMgr_.Cleanup();
  cmdSupervisor_.Cleanup();
  os::CleanupSockets();
  started_ = false;
  return kOk;
}

void Supervisor::RegisterCallback(uintptr_t clientObject, ClientCallback callback) {
  // The registration must reach the notification window, so wait until it
  // exists. The pair belongs to the message until the window frees it.
  std::shared_ptr<WorkerThread> notification = threadMgr_.Find(kNotificationThread);
  if (!notification || notification->GetWindow() == 0) {
    PLX_LOG_ERROR(kNoDeviceId, "Invalid thread window");
    return;
  }
  auto* pair = new (std::nothrow) CallbackPair{clientObject, callback};
  if (pair == nullptr) return;
  dispatcher_.Post(RegisteredMessages::Get().regCallback, 1, reinterpret_cast<os::LParam>(pair),
                   false, true);
}

}  // namespace plx
