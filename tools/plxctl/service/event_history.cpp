#include "event_history.h"

#include <algorithm>

namespace plxctl {

// A history that keeps nothing would lose every record before a reader
// sees it: it keeps at least one.
EventHistory::EventHistory(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

uint64_t EventHistory::Add(nlohmann::json record) {
  std::lock_guard<std::mutex> hold(lock_);
  const uint64_t sequence = ++last_;
  record["sequence"] = sequence;
  entries_.push_back({sequence, std::move(record)});
  while (entries_.size() > capacity_) entries_.pop_front();
  added_.notify_all();
  return sequence;
}

std::vector<HistoryEntry> EventHistory::Since(uint64_t after, size_t max) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<HistoryEntry> entries;
  if (entries_.empty() || after >= last_) return entries;
  // Sequence numbers are consecutive: the first wanted is found by its
  // distance from the oldest kept.
  const uint64_t oldest = entries_.front().sequence;
  const size_t first = after < oldest ? 0 : static_cast<size_t>(after + 1 - oldest);
  const size_t count = std::min(max, entries_.size() - first);
  entries.reserve(count);
  for (size_t i = first; i < first + count; ++i) entries.push_back(entries_[i]);
  return entries;
}

bool EventHistory::WaitAfter(uint64_t after, std::chrono::steady_clock::time_point end) const {
  std::unique_lock<std::mutex> hold(lock_);
  added_.wait_until(hold, end, [&] { return closed_ || last_ > after; });
  return last_ > after;
}

uint64_t EventHistory::Last() const {
  std::lock_guard<std::mutex> hold(lock_);
  return last_;
}

uint64_t EventHistory::Oldest() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.empty() ? last_ + 1 : entries_.front().sequence;
}

void EventHistory::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  closed_ = true;
  added_.notify_all();
}

bool EventHistory::Closed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return closed_;
}

}  // namespace plxctl
