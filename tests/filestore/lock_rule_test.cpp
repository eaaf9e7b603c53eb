// Functions named ...Locked need the novel's mutex held; every build stops the process when a
// caller forgot it, before anything is read or written.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/snapshots.h"
#include "filestore/totals.h"
#include "filestore/volumes.h"
#include "support/capture.h"
#include "support/store_fixture.h"
#include "util/log.h"

namespace filestore {
namespace {

class LockRuleTest : public testing_support::NovelTest {
 protected:
  void SetUp() override {
    NovelTest::SetUp();
    volume_ = MakeVolume("卷");
    chapter_.novel_id = novel_;
    chapter_.volume_id = volume_.id;
    chapter_.title = "章";
    ASSERT_TRUE(CreateChapter(fs(), chapter_, ""));
    asset_.novel_id = novel_;
    asset_.type = "character";
    asset_.name = "角色";
    ASSERT_TRUE(CreateAsset(fs(), asset_));
  }
  Volume volume_;
  Chapter chapter_;
  Asset asset_;
};

TEST_F(LockRuleTest, HeldReportsTheMutexOfAnyThread) {
  EXPECT_FALSE(fs().NovelLockHeld(novel_));
  {
    std::lock_guard<std::mutex> g(fs().NovelLock(novel_));
    EXPECT_TRUE(fs().NovelLockHeld(novel_));
    bool seen_elsewhere = false;
    std::thread other([&] { seen_elsewhere = fs().NovelLockHeld(novel_); });
    other.join();
    EXPECT_TRUE(seen_elsewhere);
    EXPECT_FALSE(fs().NovelLockHeld("other-novel"));
  }
  EXPECT_FALSE(fs().NovelLockHeld(novel_));
}

// A line logged under the novel's mutex is written once the mutex is let go, so a stalled
// standard error never holds the mutex.
TEST_F(LockRuleTest, LinesLoggedUnderTheMutexGoOutAfterIt) {
  testing_support::StderrCapture log;
  std::string while_held;
  auto st = fs().WithNovelLock(novel_, [&]() -> util::Status {
    util::LogLine("under the novel mutex");
    while_held = log.Text();
    return {};
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(while_held.find("under the novel mutex"), std::string::npos);
  EXPECT_NE(log.Text().find(" under the novel mutex\n"), std::string::npos);
  auto n = fs().WithNovelLockResult<int>(novel_, [&]() -> util::Result<int> {
    util::LogLine("under it again");
    while_held = log.Text();
    return 1;
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(while_held.find("under it again"), std::string::npos);
  EXPECT_NE(log.Text().find(" under it again\n"), std::string::npos);
}

TEST_F(LockRuleTest, LockedFunctionsStopWithoutTheMutex) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"CreateChapterLocked",
       [&] {
         Chapter c = chapter_;
         c.id.clear();
         (void)CreateChapterLocked(fs(), c, "");
       }},
      {"WriteChapterContentLocked", [&] { (void)WriteChapterContentLocked(fs(), chapter_); }},
      {"CreateVolumeLocked",
       [&] {
         Volume v = volume_;
         v.id.clear();
         (void)CreateVolumeLocked(fs(), v);
       }},
      {"WriteVolumeMetaLocked", [&] { (void)WriteVolumeMetaLocked(fs(), volume_); }},
      {"AddChapterToVolumeLocked", [&] { (void)AddChapterToVolumeLocked(fs(), novel_, volume_.id, "x"); }},
      {"MoveChapterToPositionLocked",
       [&] { (void)MoveChapterToPositionLocked(fs(), novel_, volume_.id, chapter_.id, 1); }},
      {"WriteNovelMetaLocked", [&] { (void)WriteNovelMetaLocked(fs(), *GetNovel(fs(), novel_)); }},
      {"AddVolumeToNovelLocked", [&] { (void)AddVolumeToNovelLocked(fs(), novel_, "v9"); }},
      {"RemoveVolumeFromNovelLocked", [&] { (void)RemoveVolumeFromNovelLocked(fs(), novel_, volume_.id); }},
      {"RemoveChapterFromVolumeLocked",
       [&] { (void)RemoveChapterFromVolumeLocked(fs(), novel_, volume_.id, chapter_.id); }},
      {"InsertChapterAfterLocked",
       [&] { (void)InsertChapterAfterLocked(fs(), novel_, volume_.id, "x", chapter_.id); }},
      {"CreateSnapshotOfLocked", [&] { (void)CreateSnapshotOfLocked(fs(), novel_, chapter_, "旧", 1); }},
      {"CreateSnapshotLocked", [&] { (void)CreateSnapshotLocked(fs(), novel_, chapter_.id, "旧", 1); }},
      {"RefreshNovelStatsLocked", [&] { (void)RefreshNovelStatsLocked(fs(), novel_); }},
      {"DeleteAssetLocked", [&] { (void)DeleteAssetLocked(fs(), novel_, "a"); }},
      {"WriteAssetLocked", [&] { (void)WriteAssetLocked(fs(), asset_); }},
      {"UpdateAssetLocked",
       [&] {
         Asset a = asset_;
         (void)UpdateAssetLocked(fs(), a);
       }},
      {"GetAssetLocked", [&] { (void)GetAssetLocked(fs(), novel_, asset_.id); }},
  };
  for (const auto& c : cases) {
    // The death test runs the test again in a child, whose novel has an id of its own.
    EXPECT_DEATH(c.call(), std::string(c.name) + " called without the mutex of novel ") << c.name;
  }
  // Held, the same calls go through.
  std::lock_guard<std::mutex> g(fs().NovelLock(novel_));
  EXPECT_TRUE(WriteChapterContentLocked(fs(), chapter_));
  EXPECT_TRUE(RefreshNovelStatsLocked(fs(), novel_));
  // So they do for a thread that does not hold it itself, while another does (the chapter
  // appender's writers).
  bool written = false;
  std::thread writer([&] { written = static_cast<bool>(WriteChapterContentLocked(fs(), chapter_)); });
  writer.join();
  EXPECT_TRUE(written);
}

// Held through the store's own hold on this thread, and on another thread while this one holds it.
TEST_F(LockRuleTest, LockedFunctionsGoThroughUnderTheStoresHold) {
  auto st = fs().WithNovelLock(novel_, [&]() -> util::Status {
    if (auto w = WriteChapterContentLocked(fs(), chapter_); !w) return w;
    util::Status other;
    std::thread writer([&] { other = RefreshNovelStatsLocked(fs(), novel_); });
    writer.join();
    return other;
  });
  EXPECT_TRUE(st) << st.error().message;
}

}  // namespace
}  // namespace filestore
