#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "core/result_codes.h"
#include "session/session.h"

namespace plx {

// Owns every session, in insertion order; the only one that destroys them.
class SessionMgr {
 public:
  ~SessionMgr();

  Result Insert(std::shared_ptr<Session> session);
  Result Delete(uint32_t stamp);
  void Cleanup();

  // The device IDs of the live sessions, under one hold of the list lock.
  std::vector<uint16_t> LiveDeviceIds();

  // Under one hold of the list lock: drops the reference on `previous` (may
  // be null), then pins the first live session that matches and accepts a
  // reference. Null when none does. Used by SessionIterator.
  std::shared_ptr<Session> Pin(Session* previous, const std::function<bool(Session&)>& matches);

 private:
  std::recursive_mutex listLock_;
  // Shared only so that a session pinned by a host call while the library
  // stops is destroyed when that call lets go, not under it.
  std::list<std::shared_ptr<Session>> sessions_;
};

}  // namespace plx
