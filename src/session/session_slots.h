// Session lookup by device ID without the SessionMgr's list lock: one slot
// per device ID of the usual modes, each with a lock of its own, so that the
// host calls of different phones neither wait for one another nor for the
// insertions and reapings of the list. The pin is taken on the session's own
// count, which refuses a session that is dead or has let go of its device.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "plx/plx_core.h"
#include "session/session.h"

namespace plx {

// What a search does with a session whose device is leaving: pass it by,
// or take it when no other session of the entry accepts a reference.
enum class LeavingSessions { kSkip, kLast };

// The first session of `sessions` (in list order) that is neither dead nor
// leaving and accepts a reference; with kLast, else the first leaving one
// that accepts one. Null when none does. The caller keeps `sessions` from
// changing meanwhile.
std::shared_ptr<Session> PinFirstLive(const std::vector<std::shared_ptr<Session>>& sessions,
                                      LeavingSessions leaving);

class SessionSlots {
 public:
  // The IDs that the modes searching for a free number give. The configured
  // and given modes may give larger ones: the SessionMgr finds those under
  // its list lock.
  static constexpr uint32_t kSlotCount = PLX_MAX_DEVICE_ID + 1;
  static bool Covers(uint16_t deviceId) { return deviceId < kSlotCount; }

  // Writers: the SessionMgr, under its list lock (taken before a slot's).
  // A session is added after it has joined the list and removed before it
  // leaves it, so that a slot holds only sessions of the list.
  void Add(const std::shared_ptr<Session>& session);
  void Remove(const Session& session);
  void Clear();

  // Takes a reference on the session that a search by this ID finds (see
  // PinFirstLive, kLast); only the slot's own lock is held meanwhile. A dead
  // session is never pinned: its count refuses it, and it stays in the slot
  // until its reaping removes it, so no reader sees it freed.
  std::shared_ptr<Session> Pin(uint16_t deviceId);

 private:
  // A cache line each: the phones' calls must not share one.
  struct alignas(64) Slot {
    std::mutex lock;
    std::vector<std::shared_ptr<Session>> sessions;  // list order; guarded by lock
  };

  std::array<Slot, kSlotCount> slots_;
};

}  // namespace plx
