// The service's history for the page's tests while the service's own
// implementation is not in this tree (tests/CMakeLists.txt takes that one
// as soon as it is): the declared contract, kept as small as it goes.
#include "event_history.h"

namespace plxctl {

EventHistory::EventHistory(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

uint64_t EventHistory::Add(nlohmann::json record) {
  std::lock_guard<std::mutex> hold(lock_);
  record["sequence"] = ++last_;
  entries_.push_back(HistoryEntry{last_, std::move(record)});
  if (entries_.size() > capacity_) entries_.pop_front();
  added_.notify_all();
  return last_;
}

std::vector<HistoryEntry> EventHistory::Since(uint64_t after, size_t max) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<HistoryEntry> found;
  for (const HistoryEntry& entry : entries_) {
    if (found.size() == max) break;
    if (entry.sequence > after) found.push_back(entry);
  }
  return found;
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
