// What the station's host heard from the library, start by start: the host
// window's arrival and removal messages, the callbacks' records, and the
// broken invariants with the phone, the ID and the start they concern.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "plx/plx_core.h"

namespace plx::stress {

enum class Invariant {
  kRemovalHeard,    // every arrival the host heard has its removal
  kOneIdOnePhone,   // no device ID is given to two phones at once
  kSessionReaped,   // once every phone is gone, the "gc" thread leaves no session
  kQuietAfterStop,  // a stopped library tells the host nothing and makes no session
  kIdAnswers,       // a phone's announced ID answers for that phone
  kNoPhoneWaits,    // a call held open on one phone holds up no other phone
  kCount
};

class HostLedger {
 public:
  // `describe` names a phone by its number (kind, port) for the messages;
  // `plugged` tells whether the operator still has it on the bench.
  HostLedger(std::function<std::string(int)> describe, std::function<bool(int)> plugged);

  void BeginStart(int start);
  void EndStart();
  bool Running() const;

  // The host window's own order: the marks posted before the start and
  // after the stop tell which of its messages a running library sent.
  void WindowMark(bool open);
  void OnWindowMessage(bool arrival, uint16_t deviceId, uint32_t type);
  // `phone` is the phone that the record's product text names, or -1.
  void OnCallback(const NotifyRecord& record, int phone);

  // Announced IDs whose interfaces have not all been removed, and the phone
  // that each was announced for (-1 when the record named none).
  std::map<uint16_t, int> LiveIds() const;
  bool AnyInterfaceLive() const;
  // Records a broken invariant for the current start.
  void Broke(Invariant invariant, const std::string& what);
  // At the end of a drained start: every heard arrival has its removal.
  void CheckRemovalsHeard();
  // Failure text per invariant (empty when it held), with counts and examples.
  std::string Report(Invariant invariant) const;
  static const char* Name(Invariant invariant);

 private:
  struct LivePath {
    uint16_t deviceId;
    int phone;
  };
  std::string Phone(int phone) const;
  // Sets aside a live path that a later arrival says should have been
  // removed: if its removal still comes, the phone held two IDs at once (or
  // two phones one ID); if it never comes, the drain reports it as unheard.
  void Retire(std::map<std::string, LivePath>::iterator path, std::string overlap);
  // A removal of a path set aside: reports what it shows. False when the
  // removal is of none.
  bool HeardRetired(const std::string& path, uint16_t deviceId);

  std::function<std::string(int)> describe_;
  std::function<bool(int)> plugged_;
  mutable std::mutex lock_;
  int start_ = 0;
  bool running_ = false;
  bool windowOpen_ = false;
  std::map<std::pair<uint16_t, uint32_t>, int> windowBalance_;  // (ID, type) -> arrivals - removals
  std::map<std::string, LivePath> livePaths_;                   // interface path -> its arrival
  struct RetiredPath {
    uint16_t deviceId;
    int phone;
    std::string overlap;  // what it means if the removal still comes
  };
  std::multimap<std::string, RetiredPath> retired_;  // interface path -> its earlier arrival
  std::vector<std::string> broken_[static_cast<int>(Invariant::kCount)];
};

}  // namespace plx::stress
