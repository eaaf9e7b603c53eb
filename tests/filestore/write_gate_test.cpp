// Chapter saves against the data-folder change, the novel's totals and the save group's leader: an
// answered save lasts, a folder change never lands inside a save, a leader that fails lets the
// saves after it through, and the store forgets the novels that are gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "filestore/chapter_edit.h"
#include "filestore/chapter_index.h"
#include "filestore/chapter_save_fixture.h"
#include "filestore/chapters.h"
#include "filestore/datapath.h"
#include "filestore/novels.h"
#include "filestore/snapshots.h"
#include "filestore/totals.h"
#include "support/file_calls.h"
#include "support/store_fixture.h"

namespace filestore {
namespace {

using ::testing::IsEmpty;

class WriteGateTest : public ChapterSaveTest {
 protected:
  // The temporary files of whole-file writes anywhere below the folder.
  static std::vector<std::string> TempFilesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().native().find(".tmp-") != std::string::npos) out.push_back(it->path());
    }
    return out;
  }
};

// The totals that a save changes are written into the novel's "meta.md"; the save is answered only
// once that rename lasts too.
TEST_F(WriteGateTest, SaveSyncsTheNovelTotalsWithTheChapter) {
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {"一二三", "一二三四五六"},
      {"", "从无到有的文字"},
      {"很长很长的一段旧的文字", "短"},
  };
  for (const auto& c : cases) {
    std::string id = MakeChapter(c.before);
    ASSERT_TRUE(RefreshNovelStats(fs(), novel_));
    testing_support::FileCallRecorder rec;
    auto saved = EditChapter(fs(), novel_, id, SetText(c.after));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_GE(rec.RenameTo(NovelDir(novel_) + "/meta.md"), 0) << c.after;
    EXPECT_THAT(rec.Unsynced(root_), IsEmpty()) << c.after;
    auto novel = GetNovel(fs(), novel_);
    ASSERT_TRUE(novel);
    auto totals = IndexedTotals(fs(), novel_);
    ASSERT_TRUE(totals);
    EXPECT_EQ(novel->actual_word_count, totals->second.words) << c.after;
  }
}

// A leader that throws while it refreshes the totals or syncs the folders still ends its group:
// every later save is answered.
TEST_F(WriteGateTest, LeaderThatThrowsLetsLaterSavesThrough) {
  const std::pair<FileStore::TestPoint, const char*> points[] = {
      {FileStore::TestPoint::kGroupTotals, "the totals"}, {FileStore::TestPoint::kGroupSyncs, "the syncs"}};
  for (const auto& [point, name] : points) {
    std::string id = MakeChapter("旧的文字");
    std::atomic<bool> thrown{false};
    fs().SetTestHook([&](FileStore::TestPoint at) {
      if (at == point && !thrown.exchange(true)) throw std::bad_alloc();
    });
    try {
      (void)EditChapter(fs(), novel_, id, SetText("第一次"));
    } catch (const std::bad_alloc&) {
    }
    ASSERT_TRUE(thrown) << name;
    auto later = std::make_shared<std::promise<bool>>();
    auto answer = later->get_future();
    FileStore* store = &fs();
    std::string novel = novel_;
    std::thread([store, novel, id, later] {
      auto saved = EditChapter(*store, novel, id, SetText("第二次"));
      later->set_value(saved.has_value());
    }).detach();
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // The saver waits for ever: the store stays for it, so that the process can end.
      (void)fs_.release();
      FAIL() << "a save after the leader's exception at " << name << " is never answered";
    }
    EXPECT_TRUE(answer.get()) << name;
    auto now = GetChapter(fs(), novel_, id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->content, "第二次") << name;
    fs().SetTestHook(nullptr);
  }
}

// A data-folder change that arrives while a save is in flight (its files written, or renamed but
// not synced) waits for it: the new folder holds the save once, and the save is answered as done.
TEST_F(WriteGateTest, FolderChangeWaitsForASaveInFlight) {
  struct Case {
    FileStore::TestPoint point;
    const char* name;
    bool move;
  };
  const Case cases[] = {
      {FileStore::TestPoint::kSavePrepared, "prepared", false},
      {FileStore::TestPoint::kSavePrepared, "prepared", true},
      {FileStore::TestPoint::kSaveRenamed, "renamed", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.move ? " move" : " copy"));
    std::string id = MakeChapter("旧的文字");
    const std::string target = tmp_.Sub("moved-" + std::to_string(++n));
    std::mutex mu;
    std::condition_variable cv;
    bool change_waits = false, change_done = false, started = false;
    util::Status changed;
    std::thread change;
    fs().SetTestHook([&](FileStore::TestPoint at) {
      if (at == FileStore::TestPoint::kChangeWaits) {
        std::lock_guard<std::mutex> g(mu);
        change_waits = true;
        cv.notify_all();
        return;
      }
      if (at != c.point) return;
      {
        std::lock_guard<std::mutex> g(mu);
        if (started) return;
        started = true;
      }
      change = std::thread([&] {
        util::Status st = c.move ? SetDataPath(fs(), target) : SetDataPathWithMigration(fs(), target);
        std::lock_guard<std::mutex> g(mu);
        changed = st;
        change_done = true;
        cv.notify_all();
      });
      // The save goes on once the change has either waited for it or ended without it.
      std::unique_lock<std::mutex> g(mu);
      cv.wait(g, [&] { return change_waits || change_done; });
    });
    auto saved = EditChapter(fs(), novel_, id, SetText("新的文字"));
    ASSERT_TRUE(started);
    change.join();
    fs().SetTestHook(nullptr);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    ASSERT_TRUE(changed) << changed.error().message;
    ASSERT_EQ(fs().GetDataPath(), target);
    auto now = GetChapter(fs(), novel_, id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->content, "新的文字");
    auto snaps = ListSnapshots(fs(), novel_, id);
    ASSERT_TRUE(snaps);
    EXPECT_EQ(snaps->size(), 1u);
    EXPECT_THAT(TempFilesIn(target), IsEmpty());
  }
}

// A deleted novel leaves neither its mutex nor its chapter index behind; an id that never named a
// novel leaves nothing either.
TEST_F(WriteGateTest, DeletedNovelIsForgotten) {
  struct Case {
    std::string name;
    bool exists;
  };
  const Case cases[] = {{"a novel with chapters", true}, {"an id of no novel", false}};
  for (const auto& c : cases) {
    std::string id = util::GenerateID();
    if (c.exists) {
      Novel n;
      n.id = id;
      n.title = "要删的书";
      ASSERT_TRUE(CreateNovel(fs(), n));
      Chapter ch;
      ch.novel_id = id;
      ch.title = "章";
      ch.content = "文字";
      ASSERT_TRUE(CreateChapter(fs(), ch, ""));
      ASSERT_TRUE(IndexedChapters(fs(), id));
      ASSERT_TRUE(fs().ChapterIndex().Knows(NovelDir(id))) << c.name;
    }
    ASSERT_TRUE(DeleteNovel(fs(), id)) << c.name;
    EXPECT_FALSE(fs().HasNovelLock(id)) << c.name;
    EXPECT_FALSE(fs().ChapterIndex().Knows(NovelDir(id))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(NovelDir(id))) << c.name;
  }
}

// The mutex of a novel being deleted stays while anyone holds it or waits for it: the changes
// made alongside the deletions never overlap, and nothing is left once they are done.
TEST_F(WriteGateTest, NovelMutexForgottenOnlyWhenNobodyUsesIt) {
  const std::string id = util::GenerateID();
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if ((i + t) % 2 == 0) {
          (void)DeleteNovel(fs(), id);
        } else {
          (void)fs().WithNovelLock(id, [&]() -> util::Status {
            if (inside.fetch_add(1) != 0) overlapped = true;
            std::this_thread::yield();
            inside.fetch_sub(1);
            return {};
          });
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  ASSERT_TRUE(DeleteNovel(fs(), id));
  EXPECT_FALSE(fs().HasNovelLock(id));
}

// After a data-folder change the store keeps nothing of the old folder's novels.
TEST_F(WriteGateTest, FolderChangeForgetsTheOldFolder) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    const std::string old_dir = NovelDir(novel_);
    MakeChapter("文字");
    ASSERT_TRUE(IndexedChapters(fs(), novel_));
    ASSERT_TRUE(fs().ChapterIndex().Knows(old_dir));
    ASSERT_TRUE(fs().HasNovelLock(novel_));
    const std::string target = tmp_.Sub(move ? "moved" : "copied");
    ASSERT_TRUE(move ? SetDataPath(fs(), target) : SetDataPathWithMigration(fs(), target));
    EXPECT_FALSE(fs().ChapterIndex().Knows(old_dir));
    EXPECT_FALSE(fs().HasNovelLock(novel_));
    root_ = target;
  }
}

// Deleting a novel removes only a novel's folder: any other entry of that name is left, and the
// deletion is answered as for a missing novel.
TEST_F(WriteGateTest, DeleteRemovesOnlyANovelFolder) {
  const std::string outside = tmp_.Sub("outside");
  ASSERT_TRUE(util::MakeDirs(outside));
  Put(outside + "/keep.md", "留着");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"a plain file", [&](const std::string& p) { Put(p, "不是书"); }},
      {"a link to a folder",
       [&](const std::string& p) { std::filesystem::create_directory_symlink(outside, p); }},
      {"a link to a file",
       [&](const std::string& p) { std::filesystem::create_symlink(outside + "/keep.md", p); }},
  };
  for (const auto& c : cases) {
    const std::string id = util::GenerateID();
    const std::string entry = NovelDir(id);
    c.make(entry);
    EXPECT_TRUE(DeleteNovel(fs(), id)) << c.name;
    struct stat st {};
    EXPECT_EQ(::lstat(entry.c_str(), &st), 0) << c.name;
    EXPECT_EQ(Read(outside + "/keep.md"), "留着") << c.name;
  }
}

}  // namespace
}  // namespace filestore
