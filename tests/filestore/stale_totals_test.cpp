// A novel's totals whose refresh fails stay stale only until the store opens again.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/stats.h"
#include "filestore/store.h"
#include "filestore/totals.h"
#include "support/capture.h"
#include "support/file_calls.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace stale_totals_test {

namespace fsys = std::filesystem;
using testing_support::FileCallRecorder;
using testing_support::FileOp;
using Repeat = testing_support::FileCallRecorder::Repeat;

// A store with a novel of two chapters whose totals are stored, and a third chapter written
// since: the next refresh has new totals to write. Made once, then copied for each case (the same
// ids in every copy).
struct Library {
  // The library made in `dir`.
  static void Make(const std::string& dir) {
    auto opened = filestore::FileStore::Open(dir);
    ASSERT_TRUE(opened) << opened.error().message;
    auto& fs = **opened;
    filestore::Novel n;
    n.title = "书";
    ASSERT_TRUE(filestore::CreateNovel(fs, n));
    auto add = [&](const std::string& text) {
      filestore::Chapter c;
      c.novel_id = n.id;
      c.title = "章";
      c.content = text;
      c.word_count = filestore::CountWords(text);
      ASSERT_TRUE(filestore::CreateChapter(fs, c, ""));
    };
    add("一二三");
    add("四五六七");
    ASSERT_TRUE(filestore::RefreshNovelStats(fs, n.id));
    add("八九十百千");
  }
  // A copy of the library in `from`, opened.
  Library(const std::string& from, const std::string& to) : dir(to) {
    fsys::copy(from, to, fsys::copy_options::recursive);
    Reopen();
    auto novels = filestore::ListNovels(*fs);
    EXPECT_TRUE(novels && novels->size() == 1);
    if (novels && !novels->empty()) novel = novels->front().id;
  }
  // The novel's totals as the statistics give them.
  std::pair<int64_t, int64_t> Totals() {
    auto st = filestore::GetStats(*fs);
    EXPECT_TRUE(st);
    if (!st || !st->novels || st->novels->empty()) return {-1, -1};
    return {st->novels->front().chapterCount, st->novels->front().wordCount};
  }
  void Reopen() {
    fs.reset();
    auto opened = filestore::FileStore::Open(dir);
    ASSERT_TRUE(opened) << opened.error().message;
    fs = std::move(*opened);
  }

  std::string dir;
  std::unique_ptr<filestore::FileStore> fs;
  std::string novel;
};

TEST(StaleTotals, AFailedRefreshIsMendedWhenTheStoreOpensAgain) {
  testing_support::TempDir tmp("quillory-stale-totals");
  const std::pair<int64_t, int64_t> want{3, 3 + 4 + 5};
  struct Call {
    FileOp op;
    std::string stable;
    int nth;
  };
  std::vector<Call> calls;
  std::string clean_novel_dir;
  const std::string made = tmp.Sub("made");
  ASSERT_NO_FATAL_FAILURE(Library::Make(made));
  {
    Library clean(made, tmp.Sub("clean"));
    EXPECT_EQ(clean.Totals(), (std::pair<int64_t, int64_t>{2, 3 + 4}));
    clean_novel_dir = clean.fs->GetNovelPath(clean.novel);
    FileCallRecorder rec;
    rec.TrackAttempts();
    ASSERT_TRUE(filestore::RefreshNovelStats(*clean.fs, clean.novel));
    clean_novel_dir = FileCallRecorder::Canonical(clean_novel_dir);
    const auto attempts = rec.Attempts(clean_novel_dir);
    // The calls of the totals' write: the novel's "meta.md", its temporary file and its folder. (The
    // reads of the chapters are the listing's, which passes over a chapter it cannot read.)
    for (size_t i = 0; i < attempts.size(); ++i) {
      const std::string& p = attempts[i].stable;
      if (p != clean_novel_dir && p.find('/', clean_novel_dir.size() + 1) != std::string::npos) continue;
      calls.push_back({attempts[i].op, p, FileCallRecorder::NthOf(attempts, i)});
    }
    EXPECT_EQ(clean.Totals(), want);
  }
  // At least: open, write and sync of the temporary file, its rename, the folder's sync.
  ASSERT_GE(calls.size(), 5u);
  int n = 0;
  for (const auto& c : calls) {
    for (int err : {EIO, ENOSPC}) {
      for (Repeat repeat : {Repeat::kOnce, Repeat::kAlways}) {
        SCOPED_TRACE(c.stable + " #" + std::to_string(c.nth) + " errno " + std::to_string(err) +
                     (repeat == Repeat::kOnce ? " once" : " from then on"));
        Library lib(made, tmp.Sub("case-" + std::to_string(n++)));
        const std::string novel_dir = lib.fs->GetNovelPath(lib.novel);
        const std::string path = FileCallRecorder::Canonical(novel_dir) + c.stable.substr(clean_novel_dir.size());
        testing_support::StderrCapture log;
        bool refreshed;
        {
          FileCallRecorder rec;
          rec.Fail(c.op, [path](const std::string& p) { return FileCallRecorder::StableName(p) == path; }, c.nth,
                   repeat, err);
          refreshed = static_cast<bool>(filestore::RefreshNovelStats(*lib.fs, lib.novel));
          EXPECT_GE(rec.Failures(), 1u);
        }
        if (refreshed) {
          EXPECT_EQ(lib.Totals(), want);
        } else {
          EXPECT_NE(log.Text().find("Warning: failed to refresh the totals of novel " + lib.novel + ": "),
                    std::string::npos)
              << log.Text();
        }
        ASSERT_NO_FATAL_FAILURE(lib.Reopen());
        EXPECT_EQ(lib.Totals(), want);
        EXPECT_FALSE(fsys::exists(novel_dir + "/.totals-stale"));
      }
    }
  }
}

}  // namespace stale_totals_test
