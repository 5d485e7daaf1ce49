#include "session/session_mgr.h"

#include "core/log.h"
#include "core/worker_thread.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "session_mgr";
}  // namespace

SessionMgr::~SessionMgr() {
  // At unload the stop has already run; free what is left without logging.
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  byId_.clear();
  byKey_.clear();
  sessions_.clear();
}

Result SessionMgr::Insert(std::shared_ptr<Session> session) {
  if (!session) {
    PLX_ASSERT(false);
    return kRefused;
  }
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  // A worker that the stop gave up on must not fill the list of a library
  // that was stopped, or started again, meanwhile.
  if (WorkerThread::CallerAbandoned()) return kRefused;
  const uint16_t deviceId = session->GetId();
  byId_[deviceId].push_back(session);
  byKey_[session->GetDeviceKey()].push_back(session);
  sessions_.push_back(std::move(session));
  PLX_LOG_INFO(deviceId, "Session inserted");
  return kOk;
}

Result SessionMgr::Delete(uint32_t stamp) {
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if ((*it)->GetStamp() != stamp) continue;
    PLX_LOG_INFO((*it)->GetId(), "Session deleted");
    Unindex(**it);
    sessions_.erase(it);
    break;
  }
  return kOk;
}

void SessionMgr::Cleanup() {
  {
    std::lock_guard<std::recursive_mutex> lock(listLock_);
    byId_.clear();
    byKey_.clear();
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

template <typename Index, typename Key>
std::shared_ptr<Session> SessionMgr::PinIndexed(Session* previous, const Index& index,
                                                const Key& key) {
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  if (previous != nullptr) previous->Release();
  auto found = index.find(key);
  if (found == index.end()) return nullptr;
  for (const std::shared_ptr<Session>& session : found->second) {
    if (!session->IsDead() && session->AddRef()) return session;
  }
  return nullptr;
}

std::shared_ptr<Session> SessionMgr::PinById(Session* previous, uint16_t deviceId) {
  return PinIndexed(previous, byId_, deviceId);
}

std::shared_ptr<Session> SessionMgr::PinByKey(Session* previous, const std::string& deviceKey) {
  return PinIndexed(previous, byKey_, deviceKey);
}

void SessionMgr::Unindex(Session& session) {
  auto drop = [&session](auto& index, const auto& key) {
    auto found = index.find(key);
    if (found == index.end()) return;
    std::erase_if(found->second, [&session](const auto& held) { return held.get() == &session; });
    if (found->second.empty()) index.erase(found);
  };
  drop(byId_, session.GetId());
  drop(byKey_, session.GetDeviceKey());
}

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
