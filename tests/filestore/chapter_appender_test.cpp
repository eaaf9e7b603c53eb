#include "filestore/chapter_appender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "filestore/novels.h"
#include "filestore/volumes.h"
#include "support/file_calls.h"
#include "support/store_fixture.h"
#include "util/fileio.h"
#include "util/id.h"

namespace filestore {
namespace {

class ChapterAppenderTest : public testing_support::NovelTest {
 protected:
  Chapter Piece(int i) {
    Chapter c;
    c.title = "第" + std::to_string(i) + "章";
    c.content = "正文" + std::to_string(i);
    c.status = "imported";
    return c;
  }
};

TEST_F(ChapterAppenderTest, AppendsInOrderAcrossBatchesIntoANewFirstVolume) {
  std::vector<std::string> ids;
  {
    ChapterAppender appender(fs(), novel_);
    for (int i = 1; i <= 8; ++i) {
      Chapter c = Piece(i);
      ASSERT_TRUE(appender.Add(c));
      EXPECT_FALSE(c.volume_id.empty());
      ids.push_back(c.id);
    }
  }
  auto vols = ListVolumes(fs(), novel_);
  ASSERT_TRUE(vols);
  ASSERT_EQ(vols->size(), 1u);
  EXPECT_EQ(vols->front().title, "第一卷");
  EXPECT_EQ(vols->front().chapter_orders, ids);
  auto chapters = ListChapters(fs(), novel_);
  ASSERT_TRUE(chapters);
  ASSERT_EQ(chapters->size(), 8u);
  for (size_t i = 0; i < chapters->size(); ++i) {
    EXPECT_EQ((*chapters)[i].id, ids[i]);
    EXPECT_EQ((*chapters)[i].index, static_cast<int64_t>(i + 1));
  }
  auto last = GetChapter(fs(), novel_, ids.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->content, "正文8");
  EXPECT_EQ(last->status, "imported");
}

// A chapter added is in the order at once: the listing shows it in its place, not after the
// ordered ones.
TEST_F(ChapterAppenderTest, AnAddedChapterIsInTheOrderAtOnce) {
  ChapterAppender appender(fs(), novel_);
  Chapter c = Piece(1);
  ASSERT_TRUE(appender.Add(c));
  auto vols = ListVolumes(fs(), novel_);
  ASSERT_TRUE(vols);
  ASSERT_EQ(vols->size(), 1u);
  EXPECT_EQ(vols->front().chapter_orders, std::vector<std::string>{c.id});
}

TEST_F(ChapterAppenderTest, EditsMadeMeanwhileAreKept) {
  ChapterAppender appender(fs(), novel_);
  Chapter a = Piece(1);
  ASSERT_TRUE(appender.Add(a));
  // Another writer adds a chapter to the same volume between two batches.
  Chapter other;
  other.novel_id = novel_;
  other.volume_id = a.volume_id;
  other.title = "手写";
  std::thread t([&] { ASSERT_TRUE(CreateChapter(fs(), other, "")); });
  t.join();
  Chapter b = Piece(2);
  ASSERT_TRUE(appender.Add(b));
  auto vol = GetVolume(fs(), novel_, a.volume_id);
  ASSERT_TRUE(vol);
  EXPECT_EQ(vol->chapter_orders, (std::vector<std::string>{a.id, other.id, b.id}));
  auto chapters = ListChapters(fs(), novel_);
  ASSERT_TRUE(chapters);
  EXPECT_EQ(chapters->size(), 3u);
}

// A chapter deleted while the import goes on is not put back into the order by the next run.
TEST_F(ChapterAppenderTest, ChapterDeletedDuringTheImportStaysDeleted) {
  ChapterAppender appender(fs(), novel_);
  Chapter a = Piece(1);
  Chapter b = Piece(2);
  ASSERT_TRUE(appender.Add(a));
  ASSERT_TRUE(appender.Add(b));
  std::thread t([&] { EXPECT_TRUE(DeleteChapter(fs(), novel_, a.id)); });
  t.join();
  Chapter c = Piece(3);
  ASSERT_TRUE(appender.Add(c));
  auto vol = GetVolume(fs(), novel_, a.volume_id);
  ASSERT_TRUE(vol);
  EXPECT_EQ(vol->chapter_orders, (std::vector<std::string>{b.id, c.id}));
  auto chapters = ListChapters(fs(), novel_);
  ASSERT_TRUE(chapters);
  ASSERT_EQ(chapters->size(), 2u);
  EXPECT_EQ((*chapters)[0].id, b.id);
  EXPECT_FALSE(GetChapter(fs(), novel_, a.id));
}

// A run is in the order as soon as AddRun returns, so a process killed during the next run leaves
// the book's first chapters named by the order.
TEST_F(ChapterAppenderTest, RunJoinsTheOrderWhenItsFilesAreWritten) {
  ChapterAppender appender(fs(), novel_);
  std::vector<Chapter> run;
  for (int i = 1; i <= 40; ++i) run.push_back(Piece(i));
  util::Status error;
  ASSERT_EQ(appender.AddRun(run, error), run.size());
  auto vol = GetVolume(fs(), novel_, run[0].volume_id);
  ASSERT_TRUE(vol);
  ASSERT_EQ(vol->chapter_orders.size(), run.size());
  for (size_t i = 0; i < run.size(); ++i) EXPECT_EQ(vol->chapter_orders[i], run[i].id) << i;
}

// A run stops at the first chapter that cannot be written: the ones before it are added, the ones
// behind it (written meanwhile on other threads) leave nothing behind.
TEST_F(ChapterAppenderTest, RunStopsAtTheFirstChapterNotWritten) {
  ChapterAppender appender(fs(), novel_);
  Chapter first = Piece(0);
  ASSERT_TRUE(appender.Add(first));
  std::vector<Chapter> run;
  for (int i = 1; i <= 40; ++i) run.push_back(Piece(i));
  run[9].id = util::GenerateID();
  // A file where the chapter's folder would go.
  const std::string blocked = GetChapterPath(fs(), novel_, first.volume_id, run[9].id);
  ASSERT_TRUE(util::WriteFileAtomic(blocked, "x", 0644));
  util::Status error;
  EXPECT_EQ(appender.AddRun(run, error), 9u);
  EXPECT_FALSE(error);

  auto vol = GetVolume(fs(), novel_, first.volume_id);
  ASSERT_TRUE(vol);
  std::vector<std::string> want = {first.id};
  for (int i = 0; i < 9; ++i) want.push_back(run[static_cast<size_t>(i)].id);
  EXPECT_EQ(vol->chapter_orders, want);
  for (size_t i = 10; i < run.size(); ++i) {
    EXPECT_FALSE(util::PathExists(GetChapterPath(fs(), novel_, first.volume_id, run[i].id))) << i;
  }
  auto chapters = ListChapters(fs(), novel_);
  ASSERT_TRUE(chapters);
  EXPECT_EQ(chapters->size(), 10u);

  // The rest given again goes on behind the ones taken.
  ::remove(blocked.c_str());
  std::vector<Chapter> rest(run.begin() + 9, run.end());
  EXPECT_EQ(appender.AddRun(rest, error), rest.size());
  EXPECT_TRUE(error);
  vol = GetVolume(fs(), novel_, first.volume_id);
  ASSERT_TRUE(vol);
  ASSERT_EQ(vol->chapter_orders.size(), 41u);
  EXPECT_EQ(vol->chapter_orders.back(), run.back().id);
  auto back = GetChapter(fs(), novel_, run[20].id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->content, "正文21");
}

// An import is on disk when the appender says its chapters are added: each chapter's file synced
// before its rename, its folders after (no flush of the whole file system, which some file systems
// ignore), and the volume's order naming the chapters before they are there (an id without its
// chapter lists nothing), so that a power cut leaves a whole, in-order prefix of the book.
TEST_F(ChapterAppenderTest, AddedChaptersAreInTheOrderAndOnDisk) {
  using testing_support::FileCall;
  using testing_support::FileCallRecorder;
  struct Case {
    const char* name;
    size_t run;  // chapters per call: 1 is Add, more is AddRun
    size_t calls;
    bool volume;  // the novel has a volume already
  } cases[] = {
      {"single chapters into a new volume", 1, 5, false},
      {"single chapters into the first volume", 1, 5, true},
      {"runs into a new volume", 32, 3, false},
      {"runs into the first volume", 7, 2, true},
      {"a run longer than the files kept open at once", 150, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Novel n;
    n.title = "书";
    ASSERT_TRUE(CreateNovel(fs(), n));
    if (c.volume) {
      Volume v;
      v.novel_id = n.id;
      v.title = "卷一";
      ASSERT_TRUE(CreateVolume(fs(), v));
    }
    FileCallRecorder rec;
    std::vector<Chapter> added;
    {
      ChapterAppender appender(fs(), n.id);
      for (size_t k = 0; k < c.calls; ++k) {
        std::vector<Chapter> run;
        for (size_t i = 0; i < c.run; ++i) run.push_back(Piece(static_cast<int>(added.size() + i + 1)));
        if (c.run == 1) {
          ASSERT_TRUE(appender.Add(run[0]));
        } else {
          util::Status error;
          ASSERT_EQ(appender.AddRun(run, error), run.size());
        }
        // Whatever the appender said is added lasts, order or no order yet.
        EXPECT_THAT(rec.Unsynced(NovelDir(n.id)), ::testing::IsEmpty()) << "after call " << k;
        added.insert(added.end(), run.begin(), run.end());
      }
    }
    EXPECT_THAT(rec.Unsynced(NovelDir(n.id)), ::testing::IsEmpty());
    EXPECT_EQ(rec.Count(FileCall::Kind::kSyncfs), 0u);
    const std::string volume_dir = GetVolumePath(fs(), n.id, added[0].volume_id);
    const std::string order_file = volume_dir + "/meta.md";
    const auto calls = rec.Calls();
    for (const auto& ch : added) {
      const std::string dir = GetChapterPath(fs(), n.id, ch.volume_id, ch.id);
      long renamed = rec.RenameTo(dir + "/content.md");
      ASSERT_GE(renamed, 0) << ch.title;
      // The order that names the chapter is in place, synced, before the chapter is there.
      long order = -1;
      for (long at = 0; at < renamed; ++at) {
        if (calls[static_cast<size_t>(at)].kind == FileCall::Kind::kRename &&
            calls[static_cast<size_t>(at)].to == order_file) {
          order = at;
        }
      }
      ASSERT_GE(order, 0) << ch.title;
      // All else that the chapter needs lasts before it is there (the order, the chapter folders'
      // names); only what is inside the run's chapter folders lasts with their folders' syncs.
      for (const auto& line : rec.Unsynced(NovelDir(n.id), renamed)) {
        EXPECT_THAT(line, ::testing::MatchesRegex(".* with .*/chapters/[^/]* not synced after it")) << ch.title;
      }
      // The chapter's folder is synced after its rename.
      EXPECT_GE(rec.FsyncOf(dir, renamed), 0) << ch.title;
    }
    auto vol = GetVolume(fs(), n.id, added[0].volume_id);
    ASSERT_TRUE(vol);
    std::vector<std::string> ids;
    for (const auto& ch : added) ids.push_back(ch.id);
    EXPECT_EQ(vol->chapter_orders, ids);
  }
}

// A chapter of a long run whose file or folder does not last ends the run there: the chapters before
// it (in earlier batches too) are added, and it and the ones after it leave no folder.
TEST_F(ChapterAppenderTest, ALongRunStopsAtTheChapterThatDidNotLast) {
  using testing_support::FileCallRecorder;
  using testing_support::PathMatch;
  struct Case {
    const char* name;
    bool folder;  // the chapter's folder fails its sync, not its file
  } cases[] = {{"the file's sync", false}, {"the folder's sync", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Novel n;
    n.title = "书";
    ASSERT_TRUE(CreateNovel(fs(), n));
    ChapterAppender appender(fs(), n.id);
    std::vector<Chapter> run;
    for (int i = 1; i <= 150; ++i) run.push_back(Piece(i));
    run[99].id = util::GenerateID();
    size_t added = 0;
    util::Status error;
    {
      FileCallRecorder rec;
      const std::string id = run[99].id;
      rec.FailFsync(PathMatch([&](const std::string& p) {
        const bool in_folder = p.find("/" + id + "/") != std::string::npos;
        return c.folder ? p.ends_with("/" + id) : in_folder;
      }));
      added = appender.AddRun(run, error);
      EXPECT_EQ(rec.Failures(), 1u);
      EXPECT_THAT(rec.Unsynced(NovelDir(n.id)), ::testing::IsEmpty());
    }
    EXPECT_EQ(added, 99u);
    ASSERT_FALSE(error);
    EXPECT_THAT(error.error().message, ::testing::HasSubstr(run[99].id));
    auto vol = GetVolume(fs(), n.id, run[0].volume_id);
    ASSERT_TRUE(vol);
    EXPECT_EQ(vol->chapter_orders.size(), 99u);
    size_t folders = 0;
    for (const auto& e : std::filesystem::directory_iterator(GetChaptersPath(fs(), n.id, run[0].volume_id))) {
      (void)e;
      ++folders;
    }
    EXPECT_EQ(folders, 99u);
  }
}

TEST_F(ChapterAppenderTest, RefusesBadIdsAndMissingNovels) {
  ChapterAppender bad_novel(fs(), "..");
  Chapter c = Piece(1);
  EXPECT_FALSE(bad_novel.Add(c));
  ChapterAppender missing(fs(), "no-such-novel");
  Chapter d = Piece(1);
  EXPECT_FALSE(missing.Add(d));
  ChapterAppender ok(fs(), novel_);
  Chapter e = Piece(1);
  e.id = "a/b";
  EXPECT_FALSE(ok.Add(e));
}

}  // namespace
}  // namespace filestore
