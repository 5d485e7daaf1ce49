// The service's record of what happened on the station, each record with a
// sequence number, so that a client that comes late or comes back asks for
// what it missed. Bounded: the oldest records go first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace plxctl {

struct HistoryEntry {
  uint64_t sequence = 0;  // from 1, one more for each record
  nlohmann::json record;  // with "sequence" set to the same number
};

class EventHistory {
 public:
  static constexpr size_t kDefaultCapacity = 10000;
  explicit EventHistory(size_t capacity = kDefaultCapacity);

  // Keeps `record` (a JSON object) as the next entry; its sequence number.
  uint64_t Add(nlohmann::json record);
  // The entries after `after`, oldest first, at most `max`. When the oldest
  // kept is later than after + 1, records were lost to the bound: Oldest()
  // says from where the history is whole.
  std::vector<HistoryEntry> Since(uint64_t after, size_t max) const;
  // Waits until there is an entry after `after`, `end` passes or the
  // history is closed; true when there is one.
  bool WaitAfter(uint64_t after, std::chrono::steady_clock::time_point end) const;
  uint64_t Last() const;    // 0 when empty
  uint64_t Oldest() const;  // the first kept; Last() + 1 when empty
  // Wakes every waiter for good: the service stops.
  void Close();
  bool Closed() const;

 private:
  const size_t capacity_;
  mutable std::mutex lock_;
  mutable std::condition_variable added_;
  std::deque<HistoryEntry> entries_;
  uint64_t last_ = 0;
  bool closed_ = false;
};

}  // namespace plxctl
