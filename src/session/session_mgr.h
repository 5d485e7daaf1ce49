#pragma once

#include <cstdint>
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
  // Deletes the dead session with that device ID and stamp, if there is one;
  // a live one is never deleted.
  Result Delete(uint16_t deviceId, uint32_t stamp);
  void Cleanup();

  // The interface paths by which removals find a session: those of its
  // objects and those it saw without an object. A session that is not in
  // the list is not indexed.
  void IndexPath(Session& session, const std::string& devicePath);
  void UnindexPath(Session& session, const std::string& devicePath);

  // The device IDs of the live sessions, under one hold of the list lock.
  std::vector<uint16_t> LiveDeviceIds();

  // Under one hold of the list lock: drops the reference on `previous` (may
  // be null), then pins the first live session of the index entry that
  // accepts a reference. Null when none does. Used by SessionIterator. The
  // searches go through indexes and take no session's own lock, so that a
  // session busy with a long call holds up no search for another.
  std::shared_ptr<Session> PinById(Session* previous, uint16_t deviceId);
  std::shared_ptr<Session> PinByKey(Session* previous, const std::string& deviceKey);
  std::shared_ptr<Session> PinByPath(Session* previous, const std::string& devicePath);

 private:
  std::recursive_mutex listLock_;
  // Shared only so that a session pinned by a host call while the library
  // stops is destroyed when that call lets go, not under it.
  std::list<std::shared_ptr<Session>> sessions_;
  // The sessions of each device ID and each device key, in list order. A
  // session's ID and key are fixed before it is inserted.
  std::unordered_map<uint16_t, std::vector<std::shared_ptr<Session>>> byId_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Session>>> byKey_;
  // Interface paths, filled and emptied by the sessions as paths come and go.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Session>>> byPath_;

  template <typename Index, typename Key>
  std::shared_ptr<Session> PinIndexed(Session* previous, const Index& index, const Key& key);
  void Unindex(Session& session);
};

}  // namespace plx
