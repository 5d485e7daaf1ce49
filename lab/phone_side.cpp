/*
 * Records what the host sends in a bounded buffer and answers it from a queue of scripted replies.
 * The function feeds FromHost, while the player's calls drain the record and add replies. Both
 * work on the same state under mutex_, and answers leave through the derived class's Send.
 */
#include "lab/phone_side.h"

#include <algorithm>

namespace plx::lab {

void PhoneSide::Respond(const Bytes& answer) {
  std::lock_guard hold(mutex_);
  Send(answer);
}

void PhoneSide::AddScript(Bytes expect, Bytes reply) {
  std::lock_guard hold(mutex_);
  script_.push_back(ScriptEntry{std::move(expect), std::move(reply)});
}

// Only the newest kRecordLimit bytes are kept; the record is cut back once
// it holds twice that, so that a write does not move the whole record.
void PhoneSide::KeepNewest(size_t limit) {
  if (record_.size() > limit) {
    record_.erase(record_.begin(), record_.end() - static_cast<std::ptrdiff_t>(kRecordLimit));
  }
}

bool PhoneSide::TakeReceived(size_t capacity, Bytes* data, size_t* needed) {
  std::lock_guard hold(mutex_);
  // The record may have grown to 2 MiB by now; cutting it first means a buffer of kRecordLimit
  // bytes is always enough.
  KeepNewest(kRecordLimit);
  *needed = record_.size();
  if (record_.size() > capacity) return false;
  data->clear();
  data->swap(record_);
  return true;
}

bool PhoneSide::WaitReceived(size_t size, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock hold(mutex_);
  return received_.wait_until(hold, deadline, [&] { return record_.size() >= size; });
}

bool PhoneSide::FromHost(const uint8_t* data, size_t size) {
  std::lock_guard hold(mutex_);
  record_.insert(record_.end(), data, data + size);
  KeepNewest(2 * kRecordLimit);
  received_.notify_all();
  if (script_.empty()) return false;
  const Bytes& expect = script_.front().expect;
  if (expect.size() > size || !std::equal(expect.begin(), expect.end(), data)) return false;
  // Moved out before pop_front destroys the entry, which also ends the life of `expect`.
  const Bytes reply = std::move(script_.front().reply);
  script_.pop_front();
  Send(reply);
  return true;
}

}  // namespace plx::lab
