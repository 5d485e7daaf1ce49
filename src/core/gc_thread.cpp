#include "core/gc_thread.h"

#include "core/log.h"
#include "core/registered_messages.h"
#include "session/session_mgr.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "thread";

class GCWindow : public ThreadWindow {
 protected:
  bool HandleMessage(uint32_t message, os::WParam wParam, os::LParam lParam,
                     os::LResult& result) override {
    if (message != RegisteredMessages::Get().gc) return false;
    result = 0;
    // The stop gave up on this thread: the sessions it would reap belong to
    // a later start now, or are gone.
    if (WorkerThread::CallerAbandoned()) return true;
    PLX_LOG_INFO(static_cast<uint32_t>(wParam), "Reap!");
    Supervisor::Instance().GetSessionMgr().Delete(static_cast<uint16_t>(wParam),
                                                  static_cast<uint32_t>(lParam));
    return true;
  }
};

}  // namespace

std::unique_ptr<ThreadWindow> GCThread::MakeWindow() {
  return std::unique_ptr<ThreadWindow>(new (std::nothrow) GCWindow);
}

}  // namespace plx
