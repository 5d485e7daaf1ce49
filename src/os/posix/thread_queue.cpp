#include "os/posix/thread_queue.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>

#include "os/posix/window_table.h"

namespace plx::os::posix {
namespace {

// USER_TIMER_MINIMUM and USER_TIMER_MAXIMUM: Windows clamps timer periods.
constexpr uint32_t kTimerMinimumMs = 0x0000000A;
constexpr uint32_t kTimerMaximumMs = 0x7FFFFFFF;
// A broadcast record is at least its header (DEV_BROADCAST_HDR: size, device
// type, reserved); a device-interface one adds a path of at most MAX_PATH
// wide characters, with room to spare here.
constexpr uint32_t kBroadcastMinBytes = 12;
constexpr uint32_t kBroadcastMaxBytes = 4096;
// How long a thread watches for a wake-up before it sleeps. A sender waits
// for a whole hand-off (12 to 19 us there and back, plus the handler), so it
// watches long enough to see the reply and save its own wake-up. An idle
// owner only needs to catch a message that follows the last one at once (a
// change's DBT_DEVNODES_CHANGED and then its arrival, the next post of a
// burst): watching longer only burns the CPU. Measured on the lab, per
// arrival: 50 us for both, 290 us CPU and 94 us to the callback; no watch
// at all, 163 us and 102 us; these, 242 us and 95 us.
constexpr auto kReplySpin = std::chrono::microseconds(50);
constexpr auto kIdleSpin = std::chrono::microseconds(10);

// Ends the thread's queue when the thread ends, also for threads that were
// not started through StartThread.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~QueueHolder() {
    if (queue) queue->End();
  }
};
thread_local QueueHolder tQueue;

}  // namespace

std::shared_ptr<ThreadQueue> ThreadQueue::Current() {
  if (!tQueue.queue) tQueue.queue = std::make_shared<ThreadQueue>();
  return tQueue.queue;
}

ThreadQueue* ThreadQueue::CurrentIfAny() { return tQueue.queue.get(); }

void ThreadQueue::Adopt(std::shared_ptr<ThreadQueue> queue) { tQueue.queue = std::move(queue); }

bool ThreadQueue::AddWindow(const std::shared_ptr<WindowRecord>& window) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  windows_.push_back(window);
  return true;
}

bool ThreadQueue::DestroyWindow(const std::shared_ptr<WindowRecord>& window) {
  SentList released;
  {
    std::lock_guard lock(mutex_);
    if (!window->alive) return false;
    window->alive = false;
    window->posted.clear();
    window->timers.clear();
    std::erase(windows_, window);
    auto forWindow = [&](const std::shared_ptr<SentMessage>& sent) {
      return sent->window == window;
    };
    std::copy_if(incoming_.begin(), incoming_.end(), std::back_inserter(released), forWindow);
    std::erase_if(incoming_, forWindow);
  }
  WindowTable::Instance().Erase(window->handle);
  Release(released);
  return true;
}

bool ThreadQueue::Post(WindowRecord& window, const Message& message) {
  {
    std::lock_guard lock(mutex_);
    if (!window.alive) return false;
    window.posted.push_back(message);
  }
  Signal();
  return true;
}

bool ThreadQueue::SetTimer(WindowRecord& window, std::uintptr_t id, uint32_t ms) {
  ms = std::clamp(ms, kTimerMinimumMs, kTimerMaximumMs);
  {
    std::lock_guard lock(mutex_);
    if (!window.alive) return false;
    const auto due = Clock::now() + std::chrono::milliseconds(ms);
    auto it = std::find_if(window.timers.begin(), window.timers.end(),
                           [id](const WindowTimer& timer) { return timer.id == id; });
    if (it == window.timers.end()) {
      window.timers.push_back({id, ms, due});
    } else {
      *it = {id, ms, due};
    }
  }
  Signal();  // the owner may be waiting for a later deadline
  return true;
}

bool ThreadQueue::KillTimer(WindowRecord& window, std::uintptr_t id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(window.timers, [id](const WindowTimer& timer) { return timer.id == id; }) >
         0;
}

bool ThreadQueue::Deliver(const std::shared_ptr<SentMessage>& sent) {
  {
    std::lock_guard lock(mutex_);
    if (ended_ || Abandoned() || !sent->window->alive) return false;
    incoming_.push_back(sent);
  }
  Signal();
  return true;
}

void ThreadQueue::Signal() {
  signals_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();
}

// Unlocks, watches the wake-up count for `spin`, locks again; the caller
// then looks at its state once more before it sleeps.
void ThreadQueue::SpinForSignal(std::unique_lock<std::mutex>& lock,
                                std::chrono::microseconds spin) {
  const uint64_t seen = signals_.load(std::memory_order_acquire);
  lock.unlock();
  const auto until = Clock::now() + spin;
  while (signals_.load(std::memory_order_acquire) == seen && Clock::now() < until) {
    std::this_thread::yield();
  }
  lock.lock();
}

LResult ThreadQueue::AwaitReply(const std::shared_ptr<SentMessage>& sent) {
  std::unique_lock lock(mutex_);
  bool spun = false;
  while (!sent->done) {
    if (incoming_.empty()) {
      if (!spun) {
        SpinForSignal(lock, kReplySpin);
        spun = true;
        continue;
      }
      spun = false;
      wake_.wait(lock);
      continue;
    }
    auto next = std::move(incoming_.front());
    incoming_.pop_front();
    lock.unlock();
    HandleSent(next);
    lock.lock();
  }
  if (!sent->delivered) SetLastError(kErrorInvalidWindowHandle);
  return sent->result;
}

PumpResult ThreadQueue::Pump(WindowHandle handle, Message* out,
                             std::optional<Clock::time_point> deadline) {
  const auto window = WindowTable::Instance().Find(handle);
  if (!window || window->owner.get() != this) return PumpResult::kInvalid;
  std::unique_lock lock(mutex_);
  bool spun = false;
  for (;;) {
    if (!window->alive) return PumpResult::kInvalid;
    // An abandoned thread gets no sent message and never waits again, but
    // may still empty what was posted to its windows (a Windows thread that
    // the library gave up on still can), so that it frees the records there.
    if (Abandoned()) return TakePostedWithoutWait(*window, deadline, out);
    if (!incoming_.empty()) {
      auto next = std::move(incoming_.front());
      incoming_.pop_front();
      lock.unlock();
      HandleSent(next);
      lock.lock();
      continue;
    }
    if (!window->posted.empty()) {
      *out = window->posted.front();
      window->posted.pop_front();
      return out->message == kWmQuit ? PumpResult::kQuit : PumpResult::kMessage;
    }
    const auto now = Clock::now();
    if (TakeDueTimer(*window, now, out)) return PumpResult::kMessage;
    if (deadline && now >= *deadline) return PumpResult::kTimeout;
    if (!spun) {
      SpinForSignal(lock, kIdleSpin);
      spun = true;
      continue;
    }
    spun = false;
    auto wakeAt = NextDue(*window);
    if (deadline && (!wakeAt || *deadline < *wakeAt)) wakeAt = deadline;
    if (wakeAt) {
      wake_.wait_until(lock, *wakeAt);
    } else {
      wake_.wait(lock);
    }
  }
}

void ThreadQueue::Abandon() {
  SentList released;
  {
    std::lock_guard lock(mutex_);
    if (Abandoned()) return;
    abandoned_.store(true, std::memory_order_release);
    released.assign(incoming_.begin(), incoming_.end());
    incoming_.clear();
    // Those being handled are released too: the thread counts as gone.
    released.insert(released.end(), inProgress_.begin(), inProgress_.end());
  }
  Signal();
  Release(released);
}

void ThreadQueue::End() {
  std::vector<std::shared_ptr<WindowRecord>> windows;
  SentList released;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    windows = windows_;
    released.assign(incoming_.begin(), incoming_.end());
    incoming_.clear();
  }
  for (const auto& window : windows) DestroyWindow(window);
  Release(released);
}

void ThreadQueue::HandleSent(const std::shared_ptr<SentMessage>& sent) {
  bool deliverable = false;
  Message m = sent->message;
  BroadcastCopy broadcast;
  {
    std::lock_guard lock(mutex_);
    deliverable = sent->window->alive && !Abandoned();
    if (deliverable) {
      // Taken while the sender surely still waits: Abandon, which releases
      // it, needs this lock too.
      m.lParam = CopyBroadcast(m, broadcast);
      inProgress_.push_back(sent);
    }
  }
  if (!deliverable) {
    Complete(sent, false, 0);
    return;
  }
  const LResult result =
      sent->window->procedure->OnMessage(m.window, m.message, m.wParam, m.lParam);
  {
    std::lock_guard lock(mutex_);
    std::erase(inProgress_, sent);
  }
  Complete(sent, true, result);
}

// The system hands a device-change broadcast to each receiver as a copy of
// its own, so the record stays readable for the whole handling even when the
// one who raised the change has gone on (a sender released by Abandon frees
// its record at once).
LParam ThreadQueue::CopyBroadcast(const Message& message, BroadcastCopy& copy) {
  if (message.message != kWmDeviceChange || message.lParam == 0) return message.lParam;
  const auto* source = reinterpret_cast<const uint32_t*>(message.lParam);
  const uint32_t size = std::clamp<uint32_t>(source[0], kBroadcastMinBytes, kBroadcastMaxBytes);
  copy.assign((size + sizeof(uint32_t) - 1) / sizeof(uint32_t), 0);
  std::memcpy(copy.data(), source, size);
  return reinterpret_cast<LParam>(copy.data());
}

// With mutex_ held. GetMessage (no deadline) still fails, as abandoned.
PumpResult ThreadQueue::TakePostedWithoutWait(WindowRecord& window,
                                              std::optional<Clock::time_point> deadline,
                                              Message* out) {
  if (!deadline || window.posted.empty()) return PumpResult::kInvalid;
  *out = window.posted.front();
  window.posted.pop_front();
  return out->message == kWmQuit ? PumpResult::kQuit : PumpResult::kMessage;
}

bool ThreadQueue::TakeDueTimer(WindowRecord& window, Clock::time_point now, Message* out) {
  auto earliest =
      std::min_element(window.timers.begin(), window.timers.end(),
                       [](const WindowTimer& a, const WindowTimer& b) { return a.due < b.due; });
  if (earliest == window.timers.end() || earliest->due > now) return false;
  earliest->due = now + std::chrono::milliseconds(earliest->intervalMs);
  *out = Message{window.handle, kWmTimer, earliest->id, 0};
  return true;
}

std::optional<Clock::time_point> ThreadQueue::NextDue(const WindowRecord& window) {
  std::optional<Clock::time_point> next;
  for (const auto& timer : window.timers) {
    if (!next || timer.due < *next) next = timer.due;
  }
  return next;
}

void ThreadQueue::Complete(const std::shared_ptr<SentMessage>& sent, bool delivered,
                           LResult result) {
  ThreadQueue& sender = *sent->sender;
  {
    std::lock_guard lock(sender.mutex_);
    if (sent->done) return;
    sent->done = true;
    sent->delivered = delivered;
    sent->result = result;
  }
  sender.Signal();
}

void ThreadQueue::Release(const SentList& sent) {
  for (const auto& message : sent) Complete(message, false, 0);
}

}  // namespace plx::os::posix
