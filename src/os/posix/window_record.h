// What the POSIX port keeps for one hidden window and for one sent message.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "os/port.h"
#include "os/posix/posix_time.h"

namespace plx::os::posix {

class ThreadQueue;

struct WindowTimer {
  std::uintptr_t id = 0;
  uint32_t intervalMs = 0;
  Clock::time_point due;
};

// One window. `handle`, `procedure` and `owner` never change after creation;
// the other fields are guarded by the owner queue's mutex.
struct WindowRecord {
  WindowHandle handle = 0;
  WindowProcedure* procedure = nullptr;
  std::shared_ptr<ThreadQueue> owner;

  bool alive = true;
  std::deque<Message> posted;  // FIFO, this window's only
  std::vector<WindowTimer> timers;
};

// A SendMessage to a window of another thread. The sender waits on its own
// queue; `done`, `delivered` and `result` are guarded by the sender queue's
// mutex and written once, by whoever completes the message first.
struct SentMessage {
  std::shared_ptr<WindowRecord> window;
  Message message;
  std::shared_ptr<ThreadQueue> sender;

  bool done = false;
  bool delivered = false;  // false: the window or its thread went away first
  LResult result = 0;
};

}  // namespace plx::os::posix
