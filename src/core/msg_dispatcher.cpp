#include "core/msg_dispatcher.h"

#include <vector>

#include "core/log.h"
#include "core/registered_messages.h"
#include "core/worker_thread.h"
#include "plx/plx_core.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "message_dispatcher";
constexpr os::WindowHandle kInvalidWindow = 0xFFFF;
}  // namespace

Result MSGDispatcher::Init(os::WindowHandle hostWindow) {
  const RegisteredMessages& messages = RegisteredMessages::Get();
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    names_[messages.interfaceArrival] = PLX_MSG_INTERFACE_ARRIVAL;
    names_[messages.interfaceRemoval] = PLX_MSG_INTERFACE_REMOVAL;
    names_[messages.notification] = PLX_MSG_CORE_NOTIFICATION;
    names_[messages.regCallback] = PLX_MSG_CORE_REGCALLBACK;
    names_[messages.postpone] = PLX_MSG_CORE_POSTPONE;
    names_[messages.gc] = PLX_MSG_CORE_GC;
  }
  if (hostWindow != 0) AddClient(hostWindow, kHost);
  return kOk;
}

Result MSGDispatcher::AddClient(os::WindowHandle window, ClientSet set) {
  if (window == 0 || window == kInvalidWindow) return kRefused;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A worker that the stop gave up on before its window existed must not
  // join a later start's windows.
  if (WorkerThread::CallerAbandoned()) return kRefused;
  clients_[set].insert(window);
  return kOk;
}

void MSGDispatcher::RemoveClient(os::WindowHandle window, ClientSet set) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  clients_[set].erase(window);
  if (set == kInternal)
    std::erase_if(owners_, [window](const auto& owner) { return owner.second == window; });
}

void MSGDispatcher::Post(uint32_t message, os::WParam wParam, os::LParam lParam, bool send,
                         bool internal) {
  LogDelivery(message, wParam, lParam, send, internal);
  std::vector<os::WindowHandle> targets;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // A worker that the stop gave up on delivers nothing: its messages
    // describe a library that has stopped.
    if (WorkerThread::CallerAbandoned()) return;
    targets = TargetsOf(message, internal);
  }
  if (targets.empty()) {
    PLX_LOG_WARNING(kNoDeviceId, "No client registered, message discarded");
    return;
  }
  // A window that no longer exists fails quietly; the others still get it.
  for (os::WindowHandle window : targets) {
    if (send) {
      os::SendMessage(window, message, wParam, lParam);
    } else {
      os::PostMessage(window, message, wParam, lParam);
    }
  }
}

std::vector<os::WindowHandle> MSGDispatcher::TargetsOf(uint32_t message, bool internal) {
  if (internal) {
    auto owner = owners_.find(message);
    if (owner != owners_.end()) return {owner->second};
  }
  const auto& set = clients_[internal ? kInternal : kHost];
  return {set.begin(), set.end()};
}

void MSGDispatcher::LogDelivery(uint32_t message, os::WParam wParam, os::LParam lParam, bool send,
                                bool internal) {
  std::string name;
  bool named = false;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto found = names_.find(message);
    if (found != names_.end()) {
      name = found->second;
      named = true;
    }
  }
  // The numbers are logged as the 32-bit values the host sees.
  const int w = static_cast<int>(wParam);
  const int l = static_cast<int>(lParam);
  if (!named) {
    PLX_LOG_WARNING(kNoDeviceId, "UNKNOWN MSG = %d (w = %d, l = %d), [b = %d, i = %d]",
                    static_cast<int>(message), w, l, send, internal);
  } else if (!internal) {
    PLX_LOG_INFO(kNoDeviceId, "%s [%d, %d], (%d, %d)", name.c_str(), w, l, send, internal);
  }
}

void MSGDispatcher::ForgetClients(ClientSet set) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  clients_[set].clear();
  if (set == kInternal) owners_.clear();
}

void MSGDispatcher::SetOwner(uint32_t message, os::WindowHandle window) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (WorkerThread::CallerAbandoned()) return;
  owners_[message] = window;
}

bool MSGDispatcher::PostToOwner(uint32_t message, os::WParam wParam, os::LParam lParam) {
  LogDelivery(message, wParam, lParam, false, true);
  // Posted under the lock (a post never blocks nor re-enters): an owner that
  // lets go of the message and then empties its queue gets nothing after.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto found = owners_.find(message);
  return found != owners_.end() && os::PostMessage(found->second, message, wParam, lParam);
}

os::LResult MSGDispatcher::SendTo(os::WindowHandle window, uint32_t message, os::WParam wParam,
                                  os::LParam lParam) {
  LogDelivery(message, wParam, lParam, true, true);
  return os::SendMessage(window, message, wParam, lParam);
}

void MSGDispatcher::Cleanup() {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    names_.clear();
  }
  PLX_LOG_INFO(kNoDeviceId, "MSGDispatcher cleaned up");
}

size_t MSGDispatcher::ClientCount(ClientSet set) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return clients_[set].size();
}

}  // namespace plx
