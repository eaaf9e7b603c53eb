// The holds that order the changes of one record: shared ones side by side, an exclusive one alone
// and before the shared ones that arrive while it waits, none across records, again at no cost on
// a thread that has the record, and nothing kept of a record once nobody holds it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/store_fixture.h"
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

}  // namespace
}  // namespace filestore
