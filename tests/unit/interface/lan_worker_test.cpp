// The network interface's worker: jobs in order on a thread of its own that
// ends when none is left, none after a stop, and a job may let go of the
// worker's owner.
#include "interface/lan_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "os/port.h"

namespace plx {
namespace {

constexpr uint32_t kEndWaitMs = 10000;

TEST(LanWorkerTest, JobsRunInOrderOffTheCallersThreadAndTheThreadEnds) {
  LanWorker worker;
  std::mutex lock;
  std::vector<int> order;
  std::vector<uint32_t> threads;
  std::promise<void> last;
  for (int job = 0; job < 5; ++job) {
    ASSERT_TRUE(worker.Post([&, job] {
      std::lock_guard<std::mutex> hold(lock);
      order.push_back(job);
      threads.push_back(os::CurrentThreadId());
      if (job == 4) last.set_value();
    }));
  }
  ASSERT_EQ(last.get_future().wait_for(std::chrono::milliseconds(kEndWaitMs)),
            std::future_status::ready);
  EXPECT_TRUE(LanWorker::AwaitAllEnded(kEndWaitMs));
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (uint32_t thread : threads) EXPECT_NE(thread, os::CurrentThreadId());
  // A job after the thread ended starts another.
  std::promise<void> again;
  ASSERT_TRUE(worker.Post([&] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(std::chrono::milliseconds(kEndWaitMs)),
            std::future_status::ready);
}

TEST(LanWorkerTest, StopDropsTheQueuedJobsAndRefusesMore) {
  LanWorker worker;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> ran{0};
  ASSERT_TRUE(worker.Post([&] {
    started.set_value();
    released.wait();
    ++ran;
  }));
  ASSERT_TRUE(worker.Post([&] { ++ran; }));
  started.get_future().wait();
  worker.Stop();  // while the first job runs: it ends, the second never runs
  EXPECT_FALSE(worker.Post([&] { ++ran; }));
  release.set_value();
  EXPECT_TRUE(LanWorker::AwaitAllEnded(kEndWaitMs));
  EXPECT_EQ(ran.load(), 1);
}

// The interface's last reference may be the running job's: the worker is
// destroyed on its own thread, which must not wait for itself.
TEST(LanWorkerTest, JobThatDestroysItsWorkerEndsTheThread) {
  auto worker = std::make_shared<LanWorker>();
  std::weak_ptr<LanWorker> gone = worker;
  std::promise<void> done;
  LanWorker* raw = worker.get();
  ASSERT_TRUE(raw->Post([held = std::move(worker), &done]() mutable {
    held.reset();
    done.set_value();
  }));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::milliseconds(kEndWaitMs)),
            std::future_status::ready);
  EXPECT_TRUE(LanWorker::AwaitAllEnded(kEndWaitMs));
  EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace plx
