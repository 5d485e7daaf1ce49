#include "session/session_mgr.h"

#include "core/log.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "session_mgr";
}  // namespace

SessionMgr::~SessionMgr() {
  // At unload the stop has already run; free what is left without logging.
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  sessions_.clear();
}

Result SessionMgr::Insert(std::shared_ptr<Session> session) {
  if (!session) {
    PLX_ASSERT(false);
    return kRefused;
  }
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  const uint16_t deviceId = session->GetId();
  sessions_.push_back(std::move(session));
  PLX_LOG_INFO(deviceId, "Session inserted");
  return kOk;
}

Result SessionMgr::Delete(uint32_t stamp) {
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if ((*it)->GetStamp() != stamp) continue;
    PLX_LOG_INFO((*it)->GetId(), "Session deleted");
    sessions_.erase(it);
    break;
  }
  return kOk;
}

void SessionMgr::Cleanup() {
  {
    std::lock_guard<std::recursive_mutex> lock(listLock_);
    sessions_.clear();
  }
  PLX_LOG_INFO(kNoDeviceId, "SessionMgr cleaned up");
}

std::shared_ptr<Session> SessionMgr::Pin(Session* previous,
                                         const std::function<bool(Session&)>& matches) {
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  if (previous != nullptr) previous->Release();
  for (auto& session : sessions_) {
    if (!session->IsDead() && matches(*session) && session->AddRef()) return session;
  }
  return nullptr;
}

}  // namespace plx

namespace plx {

std::vector<uint16_t> SessionMgr::LiveDeviceIds() {
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  std::vector<uint16_t> ids;
  ids.reserve(sessions_.size());
  for (auto& session : sessions_) {
    if (!session->IsDead()) ids.push_back(session->GetId());
  }
  return ids;
}

}  // namespace plx
