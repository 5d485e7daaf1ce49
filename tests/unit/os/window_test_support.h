// Helpers for the window tests: a procedure that records what it gets, and a
// thread that owns a window and runs a message loop on it.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "os/port.h"

namespace plx::os::testing {

class RecordingProcedure : public WindowProcedure {
 public:
  using Handler = std::function<LResult(const Message&)>;

  explicit RecordingProcedure(Handler handler = {}) : handler_(std::move(handler)) {}

  LResult OnMessage(WindowHandle window, uint32_t message, WParam wParam, LParam lParam) override {
    const Message received{window, message, wParam, lParam};
    {
      std::lock_guard lock(mutex_);
      received_.push_back(received);
    }
    return handler_ ? handler_(received) : DefaultWindowProcedure(window, message, wParam, lParam);
  }

  std::vector<Message> Received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<Message> received_;
};

// Owns one window on its own thread; the loop runs until WM_QUIT or an error.
class WindowThread {
 public:
  explicit WindowThread(WindowProcedure* procedure) {
    std::promise<WindowHandle> created;
    auto future = created.get_future();
    thread_ = std::thread([this, procedure, &created] {
      window_ = CreateHiddenWindow(procedure);
      created.set_value(window_);
      Message msg;
      while (GetMessage(&msg, window_) > 0) DispatchMessage(msg);
      DestroyWindow(window_);
    });
    future.wait();
  }
  ~WindowThread() { Stop(); }

  WindowHandle window() const { return window_; }
  void Stop() {
    if (!thread_.joinable()) return;
    PostMessage(window_, kWmQuit, 0, 0);
    thread_.join();
  }

 private:
  WindowHandle window_ = 0;
  std::thread thread_;
};

// For outcomes another thread brings about at an unknown moment.
inline bool EventuallyTrue(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

constexpr uint32_t kInfinite = 0xFFFFFFFF;

}  // namespace plx::os::testing
