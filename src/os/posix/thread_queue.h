// The message queue of one thread: what its windows were posted and sent, and
// their timers. Each thread that touches windows gets one (lazily, or from
// StartThread before it runs); it ends with the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "os/posix/window_record.h"

namespace plx::os::posix {

enum class PumpResult { kMessage, kQuit, kTimeout, kInvalid };

class ThreadQueue {
 public:
  // The calling thread's queue, made on first use. Its end (windows
  // destroyed, waiting senders released) runs at thread exit at the latest.
  static std::shared_ptr<ThreadQueue> Current();
  // The calling thread's queue if it has one, else null.
  static ThreadQueue* CurrentIfAny();
  // Makes `queue` the calling thread's queue (a thread started by StartThread
  // gets the queue its handle already refers to).
  static void Adopt(std::shared_ptr<ThreadQueue> queue);

  // False once the queue has ended: a thread past its end gets no windows.
  bool AddWindow(const std::shared_ptr<WindowRecord>& window);
  // Owner thread. False when the window was already gone.
  bool DestroyWindow(const std::shared_ptr<WindowRecord>& window);

  bool Post(WindowRecord& window, const Message& message);
  bool SetTimer(WindowRecord& window, std::uintptr_t id, uint32_t ms);
  bool KillTimer(WindowRecord& window, std::uintptr_t id);

  // Queues a message sent from another thread; false when this queue's
  // thread will never handle it.
  bool Deliver(const std::shared_ptr<SentMessage>& sent);
  // Sender side: waits until `sent` is completed, handling the messages sent
  // to this thread meanwhile. Returns the result, last error 1400 when the
  // message was not delivered.
  LResult AwaitReply(const std::shared_ptr<SentMessage>& sent);

  // Owner thread: the next message of `window`, handling sent messages while
  // waiting; gives up at `deadline` when there is one.
  PumpResult Pump(WindowHandle window, Message* out, std::optional<Clock::time_point> deadline);

  // TerminateThread: senders released, no further messages handled.
  void Abandon();
  bool Abandoned() const { return abandoned_.load(std::memory_order_acquire); }
  // The thread's end: its windows are destroyed and its senders released.
  void End();

 private:
  using SentList = std::vector<std::shared_ptr<SentMessage>>;

  // The receiver's own copy of a sent message's record.
  using BroadcastCopy = std::vector<uint32_t>;

  void HandleSent(const std::shared_ptr<SentMessage>& sent);
  static LParam CopyBroadcast(const Message& message, BroadcastCopy& copy);
  bool TakeDueTimer(WindowRecord& window, Clock::time_point now, Message* out);
  static PumpResult TakePostedWithoutWait(WindowRecord& window,
                                          std::optional<Clock::time_point> deadline, Message* out);
  static std::optional<Clock::time_point> NextDue(const WindowRecord& window);
  static void Complete(const std::shared_ptr<SentMessage>& sent, bool delivered, LResult result);
  static void Release(const SentList& sent);

  std::mutex mutex_;
  std::condition_variable wake_;  // only the owner thread waits on it
  // Counts every wake-up, so that the owner can watch for one for a moment
  // before it sleeps: a sent message's reply or the next message often comes
  // within microseconds, and a sleep costs a full wake-up of the thread.
  std::atomic<uint64_t> signals_{0};
  void Signal();
  void SpinForSignal(std::unique_lock<std::mutex>& lock, std::chrono::microseconds spin);
  std::vector<std::shared_ptr<WindowRecord>> windows_;
  std::deque<std::shared_ptr<SentMessage>> incoming_;
  SentList inProgress_;  // being handled now (nested when a handler sends)
  bool ended_ = false;
  std::atomic<bool> abandoned_{false};
};

}  // namespace plx::os::posix
