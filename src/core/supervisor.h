#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "command/cmd_supervisor.h"
#include "core/logger.h"
#include "core/msg_dispatcher.h"
#include "core/result_codes.h"
#include "core/settings.h"
#include "core/thread_mgr.h"
#include "discovery/device_id_mgr.h"
#include "os/port.h"
#include "plx/plx_core.h"
#include "session/session_mgr.h"

namespace plx {

// The library's one global object: owns every manager and runs the start and
// stop of the entry.
//
// Lock order, outermost first; every lock is taken only in this order:
//   Supervisor lock (start and stop only)
//   -> SessionMgr list lock -> a session slot's lock (a search by ID takes
//      it alone) -> a session's lock
//   -> an interface's command lock (a command's write and reply read)
//   -> CmdSupervisor lock -> a database's load lock -> its record and
//      protocol locks
//   -> an interface's lock
//   -> Logger name lock (the thread-name cache)
//   -> ThreadMgr lock, MSGDispatcher lock, a Logger commit waiter's bed,
//      Logger file lock (leaves: nothing is logged or delivered while one
//      of them is held; the commit's queue takes no lock).
// Messages are posted and sent outside the dispatcher's lock.
class Supervisor {
 public:
  static constexpr uint16_t kSocketsVersion = 0x0202;
  static constexpr int32_t kDefaultIdMode = 0x20;
  // What a stop waits for the network workers beyond their connect's bound.
  static constexpr uint32_t kNetworkWorkerEndMarginMs = 1000;

  static Supervisor& Instance();

  Result Init(uintptr_t hostWindow, uintptr_t clientObject, ClientCallback callback);
  Result Uninit();
  bool IsStarted() const { return started_; }

  // The "usb" thread waits here before it watches and announces any phone:
  // the start opens the gate once the host's callback is registered, so that
  // the callback hears every phone present at the start, or once it has
  // given up, so that no thread waits for it.
  enum class Gate { kGo, kStartFailed, kTimedOut };
  Gate WaitForStartGate(uint32_t ms);

  Logger& GetLogger() { return logger_; }
  SessionMgr& GetSessionMgr() { return sessionMgr_; }
  DeviceIDMgr& GetDeviceIDMgr() { return deviceIdMgr_; }
  MSGDispatcher& GetDispatcher() { return dispatcher_; }
  Settings& GetSettings() { return settings_; }
  ThreadMgr& GetThreadMgr() { return threadMgr_; }
  CmdSupervisor& GetCmdSupervisor() { return cmdSupervisor_; }

 private:
  Supervisor();

  // The start's steps after the supervisor's own checks, with their undo.
  enum class FailedStep { kThreads, kSockets, kRegistration };
  Result Start(uintptr_t hostWindow, uintptr_t clientObject, ClientCallback callback);
  bool PrepareDeviceStack();
  Result Undo(FailedStep step, Result result);
  bool RegisterCallback(uintptr_t clientObject, ClientCallback callback);
  void ForgetWorkerWindows();
  void AwaitNetworkWorkers();

  std::recursive_mutex lock_;
  bool started_ = false;
  ThreadMgr threadMgr_;
  Logger logger_;
  SessionMgr sessionMgr_;
  DeviceIDMgr deviceIdMgr_;
  MSGDispatcher dispatcher_;
  Settings settings_;
  CmdSupervisor cmdSupervisor_;
  // Manual reset; open except while a start runs; made before the first
  // start's threads. startFailed_ is written before the gate opens and read
  // after it.
  os::UniqueEvent startGate_;
  std::atomic<bool> startFailed_{false};
};

}  // namespace plx
