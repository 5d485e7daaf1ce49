#include "session/session_mgr.h"

#include <algorithm>

#include "core/log.h"
#include "core/worker_thread.h"
#include "interface/c_interface.h"
#include "os/port.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "session_mgr";
}  // namespace

SessionMgr::~SessionMgr() {
  // At unload the stop has already run; free what is left without logging.
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  slots_.Clear();
  byId_.clear();
  byKey_.clear();
  byPath_.clear();
  live_.clear();
  liveIdCounts_.clear();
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
  if (!session->IsDead() && live_.insert(session.get()).second) CountLive(deviceId, true);
  sessions_.push_back(session);
  if (SessionSlots::Covers(deviceId)) slots_.Add(session);
  PLX_LOG_INFO(deviceId, "Session inserted");
  return kOk;
}

Result SessionMgr::Delete(uint16_t deviceId, uint32_t stamp) {
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    Session& session = **it;
    if (session.GetStamp() != stamp || session.GetId() != deviceId || !session.IsDead()) continue;
    PLX_LOG_INFO((*it)->GetId(), "Session deleted");
    Unindex(**it);
    sessions_.erase(it);
    break;
  }
  return kOk;
}

void SessionMgr::Cleanup() {
  std::list<std::shared_ptr<Session>> ending;
  {
    std::lock_guard<std::recursive_mutex> lock(listLock_);
    slots_.Clear();
    byId_.clear();
    byKey_.clear();
    byPath_.clear();
    live_.clear();
    liveIdCounts_.clear();
    ending.swap(sessions_);
  }
  EndTransfers(ending);
  ending.clear();  // a session that a host call still pins goes when the call lets go
  PLX_LOG_INFO(kNoDeviceId, "SessionMgr cleaned up");
}

// A host thread in the middle of a transfer (a command waiting for a silent
// phone) would wait out its whole time-out on objects that the stop lets go:
// every transfer is cancelled, and the stop waits a bounded while for them
// to end. Outside the list lock: the host threads release their sessions
// through it as they return.
void SessionMgr::EndTransfers(const std::list<std::shared_ptr<Session>>& sessions) {
  std::vector<std::shared_ptr<CInterface>> objects;
  for (const std::shared_ptr<Session>& session : sessions) {
    std::vector<std::shared_ptr<CInterface>> more = session->GetInterfaces();
    objects.insert(objects.end(), more.begin(), more.end());
  }
  for (const std::shared_ptr<CInterface>& object : objects) object->Retire();
  const uint32_t deadline = os::TickCount() + kTransferEndWaitMs;
  for (const std::shared_ptr<CInterface>& object : objects) object->AwaitTransfersEnded(deadline);
}

void SessionMgr::IndexPath(Session& session, const std::string& devicePath) {
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  auto owner = byId_.find(session.GetId());
  if (owner == byId_.end()) return;
  for (const std::shared_ptr<Session>& held : owner->second) {
    if (held.get() != &session) continue;
    std::vector<std::shared_ptr<Session>>& entry = byPath_[devicePath];
    if (std::find(entry.begin(), entry.end(), held) == entry.end()) entry.push_back(held);
    return;
  }
}

void SessionMgr::UnindexPath(Session& session, const std::string& devicePath) {
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  auto found = byPath_.find(devicePath);
  if (found == byPath_.end()) return;
  std::erase_if(found->second, [&session](const auto& held) { return held.get() == &session; });
  if (found->second.empty()) byPath_.erase(found);
}

template <typename Index, typename Key>
std::shared_ptr<Session> SessionMgr::PinIndexed(Session* previous, const Index& index,
                                                const Key& key, LeavingSessions leaving) {
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  if (previous != nullptr) previous->Release();
  auto found = index.find(key);
  if (found == index.end()) return nullptr;
  return PinFirstLive(found->second, leaving);
}

// The previous session is let go before the search, outside every lock: its
// last reference may post its reaping, which no search needs to wait for.
std::shared_ptr<Session> SessionMgr::PinById(Session* previous, uint16_t deviceId) {
  if (!SessionSlots::Covers(deviceId) || listLockedById_.load(std::memory_order_relaxed)) {
    return PinIndexed(previous, byId_, deviceId, LeavingSessions::kLast);
  }
  if (previous != nullptr) previous->Release();
  return slots_.Pin(deviceId);
}

std::shared_ptr<Session> SessionMgr::PinByKey(Session* previous, const std::string& deviceKey) {
  return PinIndexed(previous, byKey_, deviceKey, LeavingSessions::kSkip);
}

std::shared_ptr<Session> SessionMgr::PinByPath(Session* previous, const std::string& devicePath) {
  return PinIndexed(previous, byPath_, devicePath, LeavingSessions::kLast);
}

void SessionMgr::Unindex(Session& session) {
  ForgetLive(session);
  if (SessionSlots::Covers(session.GetId())) slots_.Remove(session);
  auto drop = [&session](auto& index, const auto& key) {
    auto found = index.find(key);
    if (found == index.end()) return;
    std::erase_if(found->second, [&session](const auto& held) { return held.get() == &session; });
    if (found->second.empty()) index.erase(found);
  };
  drop(byId_, session.GetId());
  drop(byKey_, session.GetDeviceKey());
  for (auto it = byPath_.begin(); it != byPath_.end();) {
    std::erase_if(it->second, [&session](const auto& held) { return held.get() == &session; });
    it = it->second.empty() ? byPath_.erase(it) : std::next(it);
  }
}

uint16_t SessionMgr::LowestFreeId(uint16_t limit) {
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  for (uint16_t id = 0; id < limit; ++id) {
    if (id >= liveIdCounts_.size() || liveIdCounts_[id] == 0) return id;
  }
  return PLX_NO_DEVICE_ID;
}

std::vector<uint16_t> SessionMgr::LiveDeviceIds() {
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  std::vector<uint16_t> ids;
  ids.reserve(live_.size());
  for (const Session* session : live_) ids.push_back(session->GetId());
  return ids;
}

void SessionMgr::OnSessionDead(Session& session) {
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  ForgetLive(session);
}

void SessionMgr::ForgetLive(const Session& session) {
  if (live_.erase(&session) != 0) CountLive(session.GetId(), false);
}

void SessionMgr::CountLive(uint16_t deviceId, bool added) {
  if (deviceId >= liveIdCounts_.size()) liveIdCounts_.resize(size_t{deviceId} + 1, 0);
  uint32_t& count = liveIdCounts_[deviceId];
  if (added) {
    ++count;
  } else if (count > 0) {
    --count;
  }
}

}  // namespace plx
