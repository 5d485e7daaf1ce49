#include "core/logger_group_commit.h"

#include <thread>
#include <utility>

namespace plx {

LoggerGroupCommit::LoggerGroupCommit(LineSink& sink, DropFlagOfCaller dropFlagOfCaller)
    : sink_(sink), dropFlagOfCaller_(dropFlagOfCaller) {}

bool LoggerGroupCommit::Commit(std::string line) {
  std::unique_lock<std::mutex> oneAtATime(oneAtATime_, std::defer_lock);
  if (oneLinePerWrite_) oneAtATime.lock();
  Waiter me;
  me.dropFlag = dropFlagOfCaller_ != nullptr ? dropFlagOfCaller_() : nullptr;
  if (me.dropFlag != nullptr && me.dropFlag->load()) return false;
  me.line = std::move(line);
  Push(me);
  // With the turn free no group is under way: this line is still queued
  // and the turn's first group carries it.
  if (!turnTaken_.exchange(true)) {
    WriteInTurn(nullptr);
  } else if (Waiter* group = AwaitWrittenOrTurn(me)) {
    WriteInTurn(group);
  }
  return me.state.load(std::memory_order_acquire) == kWritten;
}

void LoggerGroupCommit::Push(Waiter& waiter) {
  Waiter* newest = queue_.load(std::memory_order_relaxed);
  do {
    waiter.next = newest;
  } while (!queue_.compare_exchange_weak(newest, &waiter));
  // Counted once on the stack: a count of N while no take is under way
  // means N lines wait there. A take may come first and count below zero.
  queued_.fetch_add(1, std::memory_order_release);
}

LoggerGroupCommit::Waiter* LoggerGroupCommit::TakeQueued() {
  Waiter* newest = queue_.exchange(nullptr);
  Waiter* oldest = nullptr;
  size_t taken = 0;
  while (newest != nullptr) {
    Waiter* before = newest->next;
    ++taken;
    if (newest->dropFlag != nullptr && newest->dropFlag->load()) {
      Tell(*newest, kDropped);
    } else {
      newest->next = oldest;
      oldest = newest;
    }
    newest = before;
  }
  queued_.fetch_sub(static_cast<long>(taken), std::memory_order_release);
  return oldest;
}

void LoggerGroupCommit::WriteInTurn(Waiter* group) {
  for (int groups = 0;; ++groups) {
    if (group == nullptr) group = TakeQueued();
    if (group == nullptr) {
      turnTaken_.store(false);
      // A caller that queued after the take found the turn taken and waits
      // for its holder: look once more, after letting the turn go.
      if (queue_.load() == nullptr || turnTaken_.exchange(true)) return;
      continue;
    }
    if (groups >= kGroupsPerTurn) {
      group->group = group;
      Tell(*group, kYourTurn);
      return;
    }
    WriteGroup(group);
    group = nullptr;
  }
}

// No failure of a write may keep the turn: every later caller would wait
// for ever. Lines that cannot be written are lost, as a failed write loses
// them, and their callers are told so.
void LoggerGroupCommit::WriteGroup(Waiter* group) {
  State outcome = kWritten;
  try {
    batch_.clear();
    for (const Waiter* waiter = group; waiter != nullptr; waiter = waiter->next) {
      batch_ += waiter->line;
    }
    sink_.AppendAndFlush(batch_);
  } catch (...) {
    outcome = kLost;
  }
  while (group != nullptr) {
    Waiter* next = group->next;
    Tell(*group, outcome);
    group = next;
  }
}

// A write to a log on memory ends within microseconds: looks before sleeping
// spare most waiters the sleep and the wake-up, which cost more than the
// write (a waiter that sleeps at once makes 16 phones on 5 cores five times
// slower). Each look yields: with more callers than cores, the turn's holder
// may be waiting for a core.
LoggerGroupCommit::Waiter* LoggerGroupCommit::AwaitWrittenOrTurn(Waiter& me) {
  int state = kQueued;
  for (int look = 0; look < kLooksBeforeSleep && state == kQueued; ++look) {
    std::this_thread::yield();
    state = me.state.load(std::memory_order_acquire);
  }
  if (state == kQueued) {
    Bed& bed = BedOf(me);
    std::unique_lock<std::mutex> lying(bed.lock);
    if (me.state.compare_exchange_strong(state, kSleeping)) {
      bed.woken.wait(lying, [&] { return me.state.load(std::memory_order_acquire) != kSleeping; });
    }
    state = me.state.load(std::memory_order_acquire);
  }
  return state == kYourTurn ? me.group : nullptr;
}

void LoggerGroupCommit::Tell(Waiter& waiter, State state) {
  Bed& bed = BedOf(waiter);
  if (waiter.state.exchange(state) != kSleeping) return;
  // Taken once the sleeper waits: it holds the bed's lock until then.
  { std::lock_guard<std::mutex> entered(bed.lock); }
  bed.woken.notify_all();
}

LoggerGroupCommit::Bed& LoggerGroupCommit::BedOf(const Waiter& waiter) {
  const auto address = reinterpret_cast<uintptr_t>(&waiter);
  return beds_[((address >> 6) ^ (address >> 12) ^ (address >> 20)) % kBeds];
}

}  // namespace plx
