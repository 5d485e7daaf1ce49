#include "session/session_iterator.h"

#include "core/log.h"
#include "session/session_mgr.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "iterator";
}  // namespace

template <typename Matches>
bool SessionIterator::Find(const Matches& matches) {
  SessionMgr& sessions = Supervisor::Instance().GetSessionMgr();
  Session* previous = held_;
  held_ = nullptr;
  held_ = sessions.Pin(previous, matches);
  return held_ != nullptr;
}

bool SessionIterator::FindById(uint16_t deviceId) {
  return Find([deviceId](Session& session) { return session.GetId() == deviceId; });
}

bool SessionIterator::FindByKey(const std::string& deviceKey) {
  return Find([&deviceKey](Session& session) { return session.GetDeviceKey() == deviceKey; });
}

bool SessionIterator::FindByInterface(const std::string& devicePath) {
  return Find(
      [&devicePath](Session& session) { return session.FindInterface(devicePath) != nullptr; });
}

Session* SessionIterator::Get() {
  if (held_ == nullptr) PLX_ASSERT(false);
  return held_;
}

void SessionIterator::Release() {
  if (held_ == nullptr) return;
  held_->Release();
  held_ = nullptr;
}

}  // namespace plx
