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
  std::shared_ptr<Session> previous = std::move(held_);
  held_ = sessions.Pin(previous.get(), matches);
  return held_ != nullptr;
}

bool SessionIterator::FindById(uint16_t deviceId) {
  std::shared_ptr<Session> previous = std::move(held_);
  held_ = Supervisor::Instance().GetSessionMgr().PinById(previous.get(), deviceId);
  return held_ != nullptr;
}

bool SessionIterator::FindByKey(const std::string& deviceKey) {
  std::shared_ptr<Session> previous = std::move(held_);
  held_ = Supervisor::Instance().GetSessionMgr().PinByKey(previous.get(), deviceKey);
  return held_ != nullptr;
}

bool SessionIterator::FindByInterface(const std::string& devicePath) {
  return Find(
      [&devicePath](Session& session) { return session.FindInterface(devicePath) != nullptr; });
}

Session* SessionIterator::Get() {
  if (held_ == nullptr) PLX_ASSERT(false);
  return held_.get();
}

void SessionIterator::Release() {
  if (held_ == nullptr) return;
  held_->Release();
  held_.reset();
}

}  // namespace plx
