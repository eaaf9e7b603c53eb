// The chapter-asset queue: order within a novel, novels side by side, the
// notices and the status, a handler that throws.
#include "ai/background/asset_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Notice {
  std::string novel;
  int64_t length;
  std::string title;
  bool operator==(const Notice&) const = default;
};

void PrintTo(const Notice& n, std::ostream* os) {
  *os << "{" << n.novel << "," << n.length << "," << n.title << "}";
}

// Records notices and handler runs; a handler run for a title listed in `held` waits until
// that title is released.
class Recorder {
 public:
  ai::AssetQueue::Handler Handler() {
    return [this](const ai::AssetUpdateTask& t) {
      std::unique_lock l(mu_);
      started_.push_back(t.Title);
      cv_.notify_all();
      cv_.wait(l, [&] { return !held_.count(t.Title); });
      if (t.Title == "throws") throw std::runtime_error("模型炸了");
      finished_.push_back(t.Title);
      cv_.notify_all();
    };
  }
  ai::AssetQueue::Notifier Notifier() {
    return [this](const std::string& novel, int64_t n, const std::string& title) {
      std::lock_guard l(mu_);
      notices_.push_back({novel, n, title});
      cv_.notify_all();
    };
  }
  void Hold(const std::string& title) {
    std::lock_guard l(mu_);
    held_.insert(title);
  }
  void Release(const std::string& title) {
    std::lock_guard l(mu_);
    held_.erase(title);
    cv_.notify_all();
  }
  // Waits until the handler has started `title`.
  bool WaitStarted(const std::string& title) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return std::count(started_.begin(), started_.end(), title) > 0; });
  }
  // Waits until `count` notices have been sent.
  bool WaitNotices(size_t count) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return notices_.size() >= count; });
  }
  std::vector<Notice> Notices() {
    std::lock_guard l(mu_);
    return notices_;
  }
  std::vector<std::string> Started() {
    std::lock_guard l(mu_);
    return started_;
  }
  std::vector<std::string> Finished() {
    std::lock_guard l(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::vector<std::string> started_, finished_;
  std::vector<Notice> notices_;
};

ai::AssetUpdateTask Task(const std::string& novel, const std::string& title, int64_t index) {
  ai::AssetUpdateTask t;
  t.NovelID = novel;
  t.Title = title;
  t.ChapterIndex = index;
  t.ChapterID = "c" + std::to_string(index);
  t.Content = "正文";
  return t;
}

TEST(AssetQueueTest, OneNovelRunsItsTasksInFilingOrderWithTheNotices) {
  Recorder rec;
  ai::AssetQueue q(rec.Handler(), rec.Notifier());
  EXPECT_EQ(q.QueueStatus("n1").queue_length, 0);
  EXPECT_EQ(q.QueueStatus("never").current_chapter_title, "");

  rec.Hold("第一章");
  q.Enqueue(Task("n1", "第一章", 1));
  ASSERT_TRUE(rec.WaitStarted("第一章"));
  q.Enqueue(Task("n1", "第二章", 2));
  q.Enqueue(Task("n1", "第二章", 2));  // the same chapter saved again runs again
  auto st = q.QueueStatus("n1");
  EXPECT_EQ(st.queue_length, 3);
  EXPECT_EQ(st.current_chapter_title, "第一章");
  EXPECT_EQ(rec.Started(), std::vector<std::string>{"第一章"});

  rec.Release("第一章");
  ASSERT_TRUE(rec.WaitNotices(6));
  q.Stop();
  EXPECT_THAT(rec.Finished(), ElementsAre("第一章", "第二章", "第二章"));
  EXPECT_THAT(rec.Notices(),
              ElementsAre(Notice{"n1", 1, "第一章"}, Notice{"n1", 2, "第二章"}, Notice{"n1", 3, "第二章"},
                          Notice{"n1", 2, "第二章"}, Notice{"n1", 1, "第二章"}, Notice{"n1", 0, ""}));
  EXPECT_EQ(q.QueueStatus("n1").queue_length, 0);
}

TEST(AssetQueueTest, TwoNovelsRunSideBySide) {
  Recorder rec;
  ai::AssetQueue q(rec.Handler(), rec.Notifier());
  rec.Hold("甲");
  rec.Hold("乙");
  q.Enqueue(Task("n1", "甲", 1));
  q.Enqueue(Task("n2", "乙", 1));
  // Both handlers are in hand at once: neither novel waits for the other.
  ASSERT_TRUE(rec.WaitStarted("甲"));
  ASSERT_TRUE(rec.WaitStarted("乙"));
  EXPECT_EQ(q.QueueStatus("n1").current_chapter_title, "甲");
  EXPECT_EQ(q.QueueStatus("n2").current_chapter_title, "乙");
  rec.Release("乙");
  rec.Release("甲");
  ASSERT_TRUE(rec.WaitNotices(4));
  q.Stop();
  EXPECT_THAT(rec.Finished(), ::testing::UnorderedElementsAre("甲", "乙"));
}

TEST(AssetQueueTest, AThrowingHandlerIsLoggedAndTheNextTaskRuns) {
  testing_support::StderrCapture cap;
  Recorder rec;
  ai::AssetQueue q(rec.Handler(), rec.Notifier());
  rec.Hold("throws");
  q.Enqueue(Task("n1", "throws", 4));
  ASSERT_TRUE(rec.WaitStarted("throws"));
  q.Enqueue(Task("n1", "后一章", 5));
  rec.Release("throws");
  ASSERT_TRUE(rec.WaitNotices(4));
  q.Stop();
  EXPECT_THAT(rec.Finished(), ElementsAre("后一章"));
  EXPECT_EQ(rec.Notices().back(), (Notice{"n1", 0, ""}));
  std::string log = cap.Text();
  EXPECT_THAT(log, HasSubstr("[AssetQueue] panic recovered in handler for novelID=n1 chapter=4: 模型炸了"));
  EXPECT_THAT(log, HasSubstr("[AssetQueue] 队列处理完毕 novelID=n1"));
}

// A task filed just as the worker finds its list empty gets a worker of its own, and the
// closing notice of the earlier worker never arrives after the newer task's notice: each
// closing notice is followed by the next task's notice, never by another closing one.
TEST(AssetQueueTest, AClosingNoticeNeverOvertakesANewerTask) {
  testing_support::StderrCapture quiet;
  Recorder rec;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  ai::AssetQueue q(
      [&](const ai::AssetUpdateTask&) {
        {
          std::lock_guard l(mu);
          ++done;
          cv.notify_all();
        }
      },
      [&](const std::string& novel, int64_t n, const std::string& title) {
        // A closing notice that takes its time to go out: the next filing comes in meanwhile.
        if (n == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        rec.Notifier()(novel, n, title);
      });
  const int rounds = 200;
  for (int i = 0; i < rounds; ++i) {
    q.Enqueue(Task("n1", "章" + std::to_string(i), i + 1));
    // File the next one the moment the handler returns, while the worker winds down.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return done == i + 1; }));
  }
  // Wait for the last closing notice.
  EXPECT_TRUE(testing_support::Eventually([&] {
    auto n = rec.Notices();
    return !n.empty() && n.back() == Notice{"n1", 0, ""};
  }));
  q.Stop();
  auto notices = rec.Notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back(), (Notice{"n1", 0, ""}));
  for (size_t i = 1; i < notices.size(); ++i) {
    if (notices[i - 1].length == 0) {
      ASSERT_NE(notices[i].length, 0) << "two closing notices in a row at " << i;
    }
  }
}

TEST(AssetQueueTest, StopDropsWaitingTasksAndFilesNothingAfter) {
  Recorder rec;
  ai::AssetQueue q(rec.Handler(), rec.Notifier());
  rec.Hold("甲");
  q.Enqueue(Task("n1", "甲", 1));
  ASSERT_TRUE(rec.WaitStarted("甲"));
  q.Enqueue(Task("n1", "乙", 2));
  std::thread stopper([&] { q.Stop(); });
  for (int i = 0; i < 15000 && q.QueueStatus("n1").queue_length != 1; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(q.QueueStatus("n1").queue_length, 1);
  rec.Release("甲");
  stopper.join();
  q.Enqueue(Task("n1", "丙", 3));
  EXPECT_THAT(rec.Finished(), ElementsAre("甲"));
  EXPECT_EQ(q.QueueStatus("n1").queue_length, 0);
}

}  // namespace
