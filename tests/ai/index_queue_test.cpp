// The re-index queue: the half-second debounce measured on a clock the test moves, the
// serialised runs of one novel, and closing.
#include "ai/vectorstore/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/wait.h"

namespace {

using ai::CallContext;
using ai::vectorstore::IndexQueue;
using ai::vectorstore::QueueClock;
using namespace std::chrono_literals;

class FakeClock : public QueueClock {
 public:
  TimePoint Now() override { return TimePoint(std::chrono::milliseconds(now_ms_.load())); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::optional<TimePoint>) override {
    ++waits_;
    cv.wait_for(lk, 1ms);  // the worker looks at the clock again soon
  }
  void Set(int64_t ms) { now_ms_ = ms; }
  int64_t Ms() const { return now_ms_; }
  uint64_t Waits() const { return waits_; }

 private:
  std::atomic<int64_t> now_ms_{0};
  std::atomic<uint64_t> waits_{0};
};

struct IndexRun {
  std::string novel, chapter;
  int64_t at_ms;
};

class IndexQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    queue_ = std::make_unique<IndexQueue>(
        [this](const CallContext&, const std::string& n, const std::string& c) -> util::Status {
          {
            std::lock_guard<std::mutex> lk(mu_);
            runs_.push_back({n, c, clock_->Ms()});
          }
          if (block_) {
            std::unique_lock<std::mutex> lk(mu_);
            release_cv_.wait(lk, [&] { return released_; });
          }
          return {};
        },
        clock_);
  }
  std::vector<IndexRun> Runs() {
    std::lock_guard<std::mutex> lk(mu_);
    return runs_;
  }
  // Waits (real time) until n runs have happened; false after thirty seconds.
  bool WaitRuns(size_t n) {
    for (int i = 0; i < 30000; ++i) {
      if (Runs().size() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Waits until the idle worker has acted on the clock as it stands: it has begun a second wait
  // since, so it looked at the clock after this call began.
  void Settle() {
    const uint64_t seen = clock_->Waits();
    EXPECT_TRUE(testing_support::Eventually([&] { return clock_->Waits() >= seen + 2; }));
  }
  // While a run holds the worker, or once it has ended, there is nothing to wait for: a short
  // pause in which a wrong run would show.
  static void Pause() { std::this_thread::sleep_for(30ms); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::mutex mu_;
  std::condition_variable release_cv_;
  bool block_ = false, released_ = false;
  std::vector<IndexRun> runs_;
  std::unique_ptr<IndexQueue> queue_;
};

TEST_F(IndexQueueTest, ThreeSavesOfOneChapterIndexItOnce) {
  queue_->Enqueue("n", "c1");
  clock_->Set(200);
  queue_->Enqueue("n", "c1");
  clock_->Set(400);
  queue_->Enqueue("n", "c1");
  Settle();
  clock_->Set(899);
  Settle();
  EXPECT_TRUE(Runs().empty());
  clock_->Set(900);
  ASSERT_TRUE(WaitRuns(1));
  Settle();
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].chapter, "c1");
  EXPECT_EQ(runs[0].at_ms, 900);
  EXPECT_EQ(queue_->Flushes(), 1u);
}

TEST_F(IndexQueueTest, TwoChaptersShareOneFlush) {
  queue_->Enqueue("n", "c1");
  clock_->Set(300);
  queue_->Enqueue("n", "c2");
  Settle();
  clock_->Set(799);
  Settle();
  EXPECT_TRUE(Runs().empty());
  clock_->Set(800);
  ASSERT_TRUE(WaitRuns(2));
  EXPECT_EQ(queue_->Flushes(), 1u);
  EXPECT_EQ(queue_->Pending(), 0u);
}

TEST_F(IndexQueueTest, SaveDuringAFlushWaitsForTheNextOne) {
  block_ = true;
  queue_->Enqueue("n", "c1");
  clock_->Set(500);
  ASSERT_TRUE(WaitRuns(1));  // c1 is being indexed and holds the worker
  clock_->Set(600);
  queue_->Enqueue("n", "c2");
  // A task asked for meanwhile waits for the running indexing too.
  std::atomic<bool> task_ran{false};
  ASSERT_TRUE(queue_->Post([&](const CallContext&) { task_ran = true; }));
  Pause();
  EXPECT_FALSE(task_ran);
  clock_->Set(1000);
  {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
  }
  release_cv_.notify_all();
  EXPECT_TRUE(testing_support::Eventually([&] { return task_ran.load(); }));
  clock_->Set(1499);
  Settle();
  EXPECT_EQ(Runs().size(), 1u);
  clock_->Set(1500);
  ASSERT_TRUE(WaitRuns(2));
  EXPECT_EQ(Runs()[1].chapter, "c2");
  EXPECT_EQ(Runs()[1].at_ms, 1500);
  EXPECT_EQ(queue_->Flushes(), 2u);
}

TEST_F(IndexQueueTest, CloseCancelsAndRefuses) {
  std::atomic<bool> started{false}, saw_cancel{false};
  ASSERT_TRUE(queue_->Post([&](const CallContext& ctx) {
    started = true;
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
    saw_cancel = true;
  }));
  while (!started) std::this_thread::sleep_for(1ms);
  queue_->Enqueue("n", "c1");
  queue_->Close();  // returns once the running task has seen the cancel
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(queue_->Pending(), 0u);
  queue_->Enqueue("n", "c2");
  EXPECT_EQ(queue_->Pending(), 0u);
  EXPECT_FALSE(queue_->Post([](const CallContext&) {}));
  clock_->Set(5000);
  Pause();
  EXPECT_TRUE(Runs().empty());
  queue_->Close();
}

}  // namespace
