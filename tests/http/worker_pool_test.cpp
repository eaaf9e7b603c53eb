// The worker pool without a server: every task gets a worker at once, idle workers are reused,
// and Stop waits for what runs.
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace http {
namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until enough of them have arrived.
class Gate {
 public:
  explicit Gate(int needed) : needed_(needed) {}
  // False when the others did not come within the time.
  bool ArriveAndWait() {
    std::unique_lock lock(mu_);
    if (++arrived_ >= needed_) cv_.notify_all();
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= needed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int needed_;
};

TEST(WorkerPool, BlockedTasksEachGetAWorkerOfTheirOwn) {
  auto pool = std::make_shared<WorkerPool>();
  constexpr int kTasks = 12;  // more than the idle workers kept
  Gate gate(kTasks);
  std::atomic<int> met{0};
  for (int i = 0; i < kTasks; ++i) {
    pool->Submit([&] {
      if (gate.ArriveAndWait()) ++met;
    });
  }
  pool->Stop();
  EXPECT_EQ(met.load(), kTasks);  // none waited for another to end
}

TEST(WorkerPool, TasksOneAfterAnotherRunInOrderOnTheIdleWorker) {
  auto pool = std::make_shared<WorkerPool>();
  std::vector<int> order;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 5; ++i) {
    std::promise<void> done;
    pool->Submit([&, i] {
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      done.set_value();
    });
    done.get_future().wait();
    // The worker is back on the idle list before the next task comes.
    for (int k = 0; k < 30000 && pool->IdleWorkers() == 0; ++k) std::this_thread::sleep_for(1ms);
  }
  pool->Stop();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(threads.size(), 1u);
}

// Hand-offs from several threads at once, to workers that are falling asleep or waking up while
// tasks arrive: every task runs soon. A lost wake-up leaves its task waiting for the idle time-out
// (an hour here), which the deadline catches.
TEST(WorkerPool, EveryHandOffWakesItsWorker) {
  auto pool = std::make_shared<WorkerPool>(std::chrono::hours(1));
  constexpr int kSubmitters = 4, kRounds = 400;
  std::atomic<int> ran{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kRounds; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        pool->Submit([&ran, done] {
          ++ran;
          done->set_value();
        });
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "submitter " << s << ", task " << i;
        // Now and then the worker gets the time to fall asleep before the next task.
        if (i % 8 == s) std::this_thread::sleep_for(200us);
      }
    });
  }
  for (auto& t : submitters) t.join();
  pool->Stop();
  EXPECT_EQ(ran.load(), kSubmitters * kRounds);
}

TEST(WorkerPool, AThrowingTaskLeavesThePoolWorking) {
  auto pool = std::make_shared<WorkerPool>();
  pool->Submit([] { throw std::runtime_error("handler failed"); });
  std::promise<void> ran;
  pool->Submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  pool->Stop();
}

TEST(WorkerPool, StopWaitsForRunningTasksAndDropsLaterOnes) {
  auto pool = std::make_shared<WorkerPool>();
  std::atomic<bool> finished{false};
  std::promise<void> started;
  pool->Submit([&] {
    started.set_value();
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  started.get_future().wait();
  pool->Stop();
  EXPECT_TRUE(finished.load());
  std::atomic<bool> late{false};
  pool->Submit([&] { late = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(late.load());
}

// Counts the worker threads that have ended all the way (their thread-local objects destroyed).
std::atomic<int> g_threads_ended{0};
struct ThreadEndCounter {
  bool used = false;
  ~ThreadEndCounter() {
    if (used) ++g_threads_ended;
  }
};
thread_local ThreadEndCounter t_end_counter;

TEST(WorkerPool, StopReturnsOnlyOnceEveryWorkerThreadHasEnded) {
  g_threads_ended = 0;
  auto pool = std::make_shared<WorkerPool>();
  constexpr int kTasks = 6;
  Gate gate(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    pool->Submit([&] {
      t_end_counter.used = true;
      gate.ArriveAndWait();
    });
  }
  pool->Stop();
  // The threads were joined, not left to end on their own after Stop.
  EXPECT_EQ(g_threads_ended.load(), kTasks);
  EXPECT_EQ(pool->Threads(), 0u);
}

TEST(WorkerPool, IdleWorkersBeyondTheKeptFewLeaveAndAreJoined) {
  g_threads_ended = 0;
  WorkerPool pool(std::chrono::milliseconds(20));
  constexpr int kTasks = static_cast<int>(WorkerPool::kKeepIdle) + 4;
  Gate gate(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    pool.Submit([&] {
      t_end_counter.used = true;
      gate.ArriveAndWait();
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.Threads() > WorkerPool::kKeepIdle && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pool.Threads(), WorkerPool::kKeepIdle);
  // A later task still gets a worker, and reaps the threads that left.
  std::promise<void> ran;
  pool.Submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(g_threads_ended.load(), kTasks - static_cast<int>(WorkerPool::kKeepIdle));
  pool.Stop();
  EXPECT_EQ(g_threads_ended.load(), kTasks);
}

TEST(WorkerPool, TasksSubmittedWhileStopWaitsAreDropped) {
  auto pool = std::make_shared<WorkerPool>();
  std::promise<void> started;
  std::atomic<bool> inner_ran{false};
  pool->Submit([&] {
    started.set_value();
    for (int k = 0; k < 30000 && !pool->Stopping(); ++k) std::this_thread::sleep_for(1ms);  // Stop is waiting
    pool->Submit([&] { inner_ran = true; });
  });
  started.get_future().wait();
  pool->Stop();
  EXPECT_FALSE(inner_ran.load());
  EXPECT_EQ(pool->Threads(), 0u);
}

TEST(WorkerPool, DestroyingAPoolWaitsForItsTasks) {
  std::atomic<bool> finished{false};
  {
    WorkerPool pool;
    std::promise<void> started;
    pool.Submit([&] {
      started.set_value();
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace http
