#include "session/session_slots.h"

#include <algorithm>

namespace plx {

std::shared_ptr<Session> PinFirstLive(const std::vector<std::shared_ptr<Session>>& sessions,
                                      LeavingSessions leaving) {
  const std::shared_ptr<Session>* leavingOne = nullptr;
  for (const std::shared_ptr<Session>& session : sessions) {
    if (session->IsDead()) continue;
    if (session->IsLeaving()) {
      if (leaving == LeavingSessions::kLast && leavingOne == nullptr) leavingOne = &session;
      continue;
    }
    if (session->AddRef()) return session;
  }
  if (leavingOne != nullptr && (*leavingOne)->AddRef()) return *leavingOne;
  return nullptr;
}

void SessionSlots::Add(const std::shared_ptr<Session>& session) {
  Slot& slot = slots_[session->GetId()];
  std::lock_guard<std::mutex> hold(slot.lock);
  slot.sessions.push_back(session);
}

// The slot's reference goes outside its lock: the last one destroys the
// session, which must not happen under a lock the readers take.
void SessionSlots::Remove(const Session& session) {
  Slot& slot = slots_[session.GetId()];
  std::vector<std::shared_ptr<Session>> removed;
  std::lock_guard<std::mutex> hold(slot.lock);
  auto held = std::find_if(slot.sessions.begin(), slot.sessions.end(),
                           [&session](const auto& entry) { return entry.get() == &session; });
  if (held == slot.sessions.end()) return;
  removed.push_back(std::move(*held));
  slot.sessions.erase(held);
}

void SessionSlots::Clear() {
  for (Slot& slot : slots_) {
    std::vector<std::shared_ptr<Session>> removed;
    std::lock_guard<std::mutex> hold(slot.lock);
    removed.swap(slot.sessions);
  }
}

std::shared_ptr<Session> SessionSlots::Pin(uint16_t deviceId) {
  Slot& slot = slots_[deviceId];
  std::lock_guard<std::mutex> hold(slot.lock);
  return PinFirstLive(slot.sessions, LeavingSessions::kLast);
}

}  // namespace plx
