#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace plx {

// Where the committed lines go: one append of them all, flushed to disk
// before it returns. A failure is the sink's to swallow; the lines are lost.
class LineSink {
 public:
  virtual void AppendAndFlush(const std::string& lines) = 0;

 protected:
  ~LineSink() = default;
};

// Group commit of whole lines. Every caller queues its line and waits until
// a write that carried it has been flushed; one caller at a time holds the
// turn to write, and its one write and one flush carry every line queued at
// that moment. A caller's call returns only once its line is on disk, and no
// line stays queued after its call has returned. Lines go out in the order
// they were queued, so each thread's lines keep their order, and whole.
//
// Nothing is locked on the way in: a caller pushes its line onto a stack
// and tries for the turn. The turn's holder writes group after group while
// lines wait (the lines of a caller who finds the turn taken are its to
// write), and after a few groups hands the turn with the next group to that
// group's oldest caller, so that no caller writes for the others for long.
// A waiter spins a little, then sleeps on one of a few shared conditions;
// only those whose line went out are woken.
class LoggerGroupCommit {
 public:
  // The caller's drop flag, or null: a line whose caller's flag is set when
  // its group is taken is dropped. So once a flag is set, no line of its
  // caller goes out after a line queued later by anyone.
  using DropFlagOfCaller = const std::atomic<bool>* (*)();

  LoggerGroupCommit(LineSink& sink, DropFlagOfCaller dropFlagOfCaller);
  LoggerGroupCommit(const LoggerGroupCommit&) = delete;
  LoggerGroupCommit& operator=(const LoggerGroupCommit&) = delete;

  // Queues `line` (with its line end) and returns once it is written and
  // flushed, by this thread or by another. False when the line was dropped,
  // or lost to a write that threw.
  bool Commit(std::string line);

  // For benchmarks: one line per write and flush, the callers queueing one
  // at a time, as a logger without group commit writes. The baseline that
  // group commit is measured against in the same run.
  void SetOneLinePerWrite(bool oneLinePerWrite) { oneLinePerWrite_ = oneLinePerWrite; }

  // Lines queued and not yet taken by a writer (tests wait on it).
  size_t QueuedLines() const {
    const long queued = queued_.load(std::memory_order_acquire);
    return queued > 0 ? static_cast<size_t>(queued) : 0;
  }

 private:
  enum State : int { kQueued, kSleeping, kWritten, kDropped, kLost, kYourTurn };
  // One caller's line, on its stack while it waits.
  struct Waiter {
    std::string line;
    const std::atomic<bool>* dropFlag = nullptr;
    Waiter* next = nullptr;   // on the stack: the line queued before; taken: the one after
    Waiter* group = nullptr;  // with kYourTurn: the group handed over, this waiter first
    std::atomic<int> state{kQueued};
  };
  struct alignas(64) Bed {
    std::mutex lock;
    std::condition_variable woken;
  };
  static constexpr int kLooksBeforeSleep = 64;
  static constexpr int kGroupsPerTurn = 16;
  static constexpr size_t kBeds = 32;

  void Push(Waiter& waiter);
  // The queued lines, oldest first, without those whose caller dropped out.
  Waiter* TakeQueued();
  // Writes groups while lines wait, `group` first when given; the turn is
  // the caller's on entry and is let go or handed on before it returns.
  void WriteInTurn(Waiter* group);
  void WriteGroup(Waiter* group);
  // Waits until the caller's line went out (null) or the turn is handed to
  // it with a group (that group).
  Waiter* AwaitWrittenOrTurn(Waiter& me);
  // Sets the waiter's state and wakes it if it sleeps. The waiter may be
  // gone once its state is set: nothing of it is touched after.
  void Tell(Waiter& waiter, State state);
  Bed& BedOf(const Waiter& waiter);

  LineSink& sink_;
  const DropFlagOfCaller dropFlagOfCaller_;
  std::atomic<bool> oneLinePerWrite_{false};
  std::mutex oneAtATime_;  // held across a whole commit in one-line mode only

  std::atomic<Waiter*> queue_{nullptr};  // the newest line first
  std::atomic<long> queued_{0};
  std::atomic<bool> turnTaken_{false};
  std::array<Bed, kBeds> beds_;
  std::string batch_;  // the turn holder's, kept for its capacity
};

}  // namespace plx
