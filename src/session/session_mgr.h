#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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
  // The same for the two searches of every device event, through indexes,
  // so that their cost does not grow with the number of phones.
  std::shared_ptr<Session> PinById(Session* previous, uint16_t deviceId);
  std::shared_ptr<Session> PinByKey(Session* previous, const std::string& deviceKey);

 private:
  std::recursive_mutex listLock_;
  // Shared only so that a session pinned by a host call while the library
  // stops is destroyed when that call lets go, not under it.
  std::list<std::shared_ptr<Session>> sessions_;
  // The sessions of each device ID and each device key, in list order. A
  // session's ID and key are fixed before it is inserted.
  std::unordered_map<uint16_t, std::vector<std::shared_ptr<Session>>> byId_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Session>>> byKey_;

  template <typename Index, typename Key>
  std::shared_ptr<Session> PinIndexed(Session* previous, const Index& index, const Key& key);
  void Unindex(Session& session);
};

}  // namespace plx
