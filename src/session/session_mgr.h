#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result_codes.h"
#include "session/session.h"
#include "session/session_slots.h"

namespace plx {

// Owns every session, in insertion order; the only one that destroys them.
class SessionMgr {
 public:
  // How long a stop waits for the transfers it cancelled to end: a driver
  // may hold a request past its cancel.
  static constexpr uint32_t kTransferEndWaitMs = 500;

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

  // The lowest device ID below `limit` that no live session holds;
  // PLX_NO_DEVICE_ID when every one is held.
  uint16_t LowestFreeId(uint16_t limit);
  // The IDs of the sessions whose device is still here, once per session.
  std::vector<uint16_t> LiveDeviceIds();
  // The session's device has left (its last interface went) or its device
  // reference is gone (Session::Release): its ID is free again unless
  // another live session holds it. The phone plugged into the port meanwhile
  // (as after a mode switch) gets the same ID.
  void OnSessionDead(Session& session);

  // Drop the reference on `previous` (may be null), then pin the first live
  // session of the index entry that accepts a reference. Null when none
  // does. Used by SessionIterator. The searches go through indexes and take
  // no session's own lock, so that a session busy with a long call holds up
  // no search for another. By key and path under one hold of the list lock;
  // by ID through the slots, without it (every host call finds its session
  // so), except for IDs beyond the slots, which the list lock guards.
  std::shared_ptr<Session> PinById(Session* previous, uint16_t deviceId);
  // Benchmarks only: every search by ID goes under the list lock, as before
  // the slots, so that both are measured in one run.
  void SearchByIdUnderTheListLockForBenchmark(bool on) { listLockedById_ = on; }
  std::shared_ptr<Session> PinByKey(Session* previous, const std::string& deviceKey);
  std::shared_ptr<Session> PinByPath(Session* previous, const std::string& devicePath);

 private:
  void EndTransfers(const std::list<std::shared_ptr<Session>>& sessions);

  std::recursive_mutex listLock_;
  std::atomic<bool> listLockedById_{false};
  // Shared only so that a session pinned by a host call while the library
  // stops is destroyed when that call lets go, not under it.
  std::list<std::shared_ptr<Session>> sessions_;
  // The sessions of each device ID and each device key, in list order. A
  // session's ID and key are fixed before it is inserted.
  std::unordered_map<uint16_t, std::vector<std::shared_ptr<Session>>> byId_;
  // The same by ID for the IDs it covers, read without the list lock.
  SessionSlots slots_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Session>>> byKey_;
  // Interface paths, filled and emptied by the sessions as paths come and go.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Session>>> byPath_;

  // The live sessions of the list, and how many of them hold each device
  // ID: kept in step by Insert, OnSessionDead and the removals, so that
  // finding a free ID never walks the sessions.
  std::unordered_set<const Session*> live_;
  std::vector<uint32_t> liveIdCounts_;
  void CountLive(uint16_t deviceId, bool added);
  void ForgetLive(const Session& session);

  // A device key finds a leaving session no more; an ID or a path finds it
  // only when no other session has it.
  template <typename Index, typename Key>
  std::shared_ptr<Session> PinIndexed(Session* previous, const Index& index, const Key& key,
                                      LeavingSessions leaving);
  void Unindex(Session& session);
};

}  // namespace plx
