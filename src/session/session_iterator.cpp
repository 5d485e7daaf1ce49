#include "session/session_iterator.h"

#include "core/log.h"
#include "session/session_mgr.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "iterator";
}  // namespace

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
  std::shared_ptr<Session> previous = std::move(held_);
  held_ = Supervisor::Instance().GetSessionMgr().PinByPath(previous.get(), devicePath);
  return held_ != nullptr;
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
