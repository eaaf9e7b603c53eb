// The holds that order the changes of one record: shared ones side by side, an exclusive one alone
// and before the shared ones that arrive while it waits, none across records, again at no cost on
// a thread that has the record, nothing kept of a record once nobody holds it, and a thread that
// takes them out of order stopped, in every build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace filestore {
namespace {

using Hold = FileStore::RecordHold;
using Kind = FileStore::RecordKind;
using Mode = FileStore::RecordHold::Mode;

class RecordHoldTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    fs().SetTestHook([this](FileStore::TestPoint p) {
      if (p != FileStore::TestPoint::kHoldWaits) return;
      std::lock_guard<std::mutex> g(mu_);
      ++waits_;
      cv_.notify_all();
    });
  }
  void TearDown() override { fs().SetTestHook(nullptr); }

  // Waits (bounded) until `n` holds have had to wait.
  bool WaitsReach(int n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, testing_support::kWaitLimit, [&] { return waits_ >= n; });
  }
  int Waits() {
    std::lock_guard<std::mutex> g(mu_);
    return waits_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int waits_ = 0;
};

TEST_F(RecordHoldTest, AnExclusiveHoldWaitsForTheSharedOnesAndGoesBeforeThoseThatComeLater) {
  std::mutex order_mu;
  std::vector<std::string> order;  // who got the record, in turn
  auto note = [&](const char* who) {
    std::lock_guard<std::mutex> g(order_mu);
    order.push_back(who);
  };
  std::optional<Hold> first;
  first.emplace(fs(), "n", Kind::kChapter, "c", Mode::kShared);
  // A second shared hold, on a thread of its own, goes side by side with the first.
  std::promise<void> let_go;
  std::promise<void> holding;
  std::thread second([&] {
    Hold h(fs(), "n", Kind::kChapter, "c", Mode::kShared);
    holding.set_value();
    let_go.get_future().wait();
  });
  ASSERT_EQ(holding.get_future().wait_for(testing_support::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(Waits(), 0);
  std::thread mover([&] {
    Hold h(fs(), "n", Kind::kChapter, "c", Mode::kExclusive);
    note("exclusive");
  });
  ASSERT_TRUE(WaitsReach(1));
  std::thread saver([&] {
    Hold h(fs(), "n", Kind::kChapter, "c", Mode::kShared);
    note("late shared");
  });
  ASSERT_TRUE(WaitsReach(2)) << "a shared hold went past an exclusive one that waits";
  EXPECT_EQ(fs().RecordHoldUsers("n", Kind::kChapter, "c"), 4);
  first.reset();
  let_go.set_value();
  second.join();
  mover.join();
  saver.join();
  EXPECT_THAT(order, ::testing::ElementsAre("exclusive", "late shared"));
  EXPECT_EQ(fs().RecordHoldUsers("n", Kind::kChapter, "c"), 0);
  EXPECT_EQ(fs().RecordHoldsKept(), 0u);
}

TEST_F(RecordHoldTest, HoldsOfOtherRecordsAndHoldsTakenAgainDoNotWait) {
  Hold held(fs(), "n", Kind::kChapter, "c", Mode::kExclusive);
  struct Other {
    const char* name;
    std::string novel;
    Kind kind;
    std::string id;
  };
  const Other others[] = {
      {"another chapter", "n", Kind::kChapter, "d"},
      {"the same id in another novel", "m", Kind::kChapter, "c"},
      {"a volume of the same id", "n", Kind::kVolume, "c"},
      {"an asset of the same id", "n", Kind::kAsset, "c"},
      {"the novel", "n", Kind::kNovel, ""},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.name);
    auto done =
        std::async(std::launch::async, [&] { Hold h(fs(), o.novel, o.kind, o.id, Mode::kExclusive); });
    ASSERT_EQ(done.wait_for(testing_support::kWaitLimit), std::future_status::ready);
  }
  {
    // This thread has the record: taking it again, shared or exclusive, costs nothing.
    Hold again(fs(), "n", Kind::kChapter, "c", Mode::kShared);
    Hold once_more(fs(), "n", Kind::kChapter, "c", Mode::kExclusive);
    EXPECT_EQ(fs().RecordHoldUsers("n", Kind::kChapter, "c"), 1);
  }
  EXPECT_EQ(Waits(), 0);
  EXPECT_EQ(fs().RecordHoldsKept(), 1u);
}

TEST_F(RecordHoldTest, NothingIsKeptOfRecordsThatNobodyHolds) {
  for (int i = 0; i < 100; ++i) {
    Hold h(fs(), "n", Kind::kChapter, "c" + std::to_string(i), i % 2 ? Mode::kShared : Mode::kExclusive);
  }
  EXPECT_EQ(fs().RecordHoldsKept(), 0u);
}

// A thread takes its holds in the order novel, volume, chapter, asset, one of each, before any
// write hold, and a record again no stronger than it has it; otherwise two threads could each
// wait for the other, or a change would go on with less than it asked for. The process stops,
// naming the rule, before it waits for anything.
TEST_F(RecordHoldTest, HoldsTakenOutOfOrderStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> take;
    const char* says;
  } cases[] = {
      {"exclusive asked of a record held shared",
       [&] {
         Hold saving(fs(), "n", Kind::kChapter, "c", Mode::kShared);
         Hold moving(fs(), "n", Kind::kChapter, "c", Mode::kExclusive);
       },
       "an exclusive hold asked for a chapter that this thread holds shared: c"},
      {"a volume after its chapter",
       [&] {
         Hold chapter(fs(), "n", Kind::kChapter, "c", Mode::kShared);
         Hold volume(fs(), "n", Kind::kVolume, "v", Mode::kShared);
       },
       "a hold of volume v asked out of order: this thread holds chapter c"},
      {"the novel after a volume",
       [&] {
         Hold volume(fs(), "n", Kind::kVolume, "v", Mode::kShared);
         Hold novel(fs(), "n", Kind::kNovel, "", Mode::kShared);
       },
       "asked out of order: this thread holds volume v"},
      {"a second chapter",
       [&] {
         Hold one(fs(), "n", Kind::kChapter, "c", Mode::kExclusive);
         Hold two(fs(), "n", Kind::kChapter, "d", Mode::kShared);
       },
       "a hold of chapter d asked out of order: this thread holds chapter c"},
      {"a chapter after an asset",
       [&] {
         Hold asset(fs(), "n", Kind::kAsset, "a", Mode::kExclusive);
         Hold chapter(fs(), "n", Kind::kChapter, "c", Mode::kShared);
       },
       "asked out of order: this thread holds asset a"},
      {"a record while writing",
       [&] {
         FileStore::WriteHold writing(fs());
         Hold chapter(fs(), "n", Kind::kChapter, "c", Mode::kShared);
       },
       "a record hold taken while this thread holds a write of the store: c"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(c.take(), c.says) << c.name;
  }
  // In order, and again no stronger, they go through.
  {
    Hold novel(fs(), "n", Kind::kNovel, "", Mode::kShared);
    Hold volume(fs(), "n", Kind::kVolume, "v", Mode::kShared);
    Hold chapter(fs(), "n", Kind::kChapter, "c", Mode::kExclusive);
    Hold asset(fs(), "n", Kind::kAsset, "a", Mode::kExclusive);
    Hold chapter_again(fs(), "n", Kind::kChapter, "c", Mode::kShared);
    Hold novel_again(fs(), "n", Kind::kNovel, "", Mode::kShared);
    // Another store's holds are its own.
    testing_support::TempDir other_dir("quillory-other-store");
    auto other = FileStore::Open(other_dir.path());
    ASSERT_TRUE(other);
    Hold elsewhere(**other, "n", Kind::kVolume, "w", Mode::kExclusive);
  }
  // A hold let go leaves nothing of itself with the thread.
  {
    Hold chapter(fs(), "n", Kind::kChapter, "c", Mode::kShared);
  }
  Hold volume(fs(), "n", Kind::kVolume, "v", Mode::kExclusive);
  EXPECT_EQ(Waits(), 0);
}

}  // namespace
}  // namespace filestore
