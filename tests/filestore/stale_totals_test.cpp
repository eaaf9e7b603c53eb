// A novel's totals whose refresh fails stay stale only until the store opens again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "filestore/chapter_appender.h"
#include "filestore/chapter_edit.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/stats.h"
#include "filestore/store.h"
#include "filestore/totals.h"
#include "filestore/volumes.h"
#include "support/capture.h"
#include "support/file_calls.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace stale_totals_test {

namespace fsys = std::filesystem;
using testing_support::FileCallRecorder;
using testing_support::FileOp;
using Repeat = testing_support::FileCallRecorder::Repeat;

void AddChapter(filestore::FileStore& fs, const std::string& novel_id, const std::string& text) {
  filestore::Chapter c;
  c.novel_id = novel_id;
  c.title = "章";
  c.content = text;
  c.word_count = filestore::CountWords(text);
  ASSERT_TRUE(filestore::CreateChapter(fs, c, ""));
}

// A store with a novel of two chapters whose totals are stored, and, in each opened copy, a third
// chapter written since: the next refresh has new totals to write. Made once, then copied for each
// case (the same ids in every copy).
struct Library {
  // The library made in `dir`.
  static void Make(const std::string& dir) {
    auto opened = filestore::FileStore::Open(dir);
    ASSERT_TRUE(opened) << opened.error().message;
    auto& fs = **opened;
    filestore::Novel n;
    n.title = "书";
    ASSERT_TRUE(filestore::CreateNovel(fs, n));
    AddChapter(fs, n.id, "一二三");
    AddChapter(fs, n.id, "四五六七");
    ASSERT_TRUE(filestore::RefreshNovelStats(fs, n.id));
  }
  // A copy of the library in `from`, opened, with the third chapter.
  Library(const std::string& from, const std::string& to) : dir(to) {
    fsys::copy(from, to, fsys::copy_options::recursive);
    Reopen();
    auto novels = filestore::ListNovels(*fs);
    EXPECT_TRUE(novels && novels->size() == 1);
    if (novels && !novels->empty()) novel = novels->front().id;
    AddChapter(*fs, novel, "八九十百千");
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
        const std::string path =
            FileCallRecorder::Canonical(novel_dir) + c.stable.substr(clean_novel_dir.size());
        testing_support::StderrCapture log;
        bool refreshed;
        {
          FileCallRecorder rec;
          rec.Fail(
              c.op, [path](const std::string& p) { return FileCallRecorder::StableName(p) == path; }, c.nth,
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

// A save whose totals' write is undone by a failed sync of the novel's folder stands (the save is
// answered with success): the failure is logged, and the next opening brings the totals in line.
TEST(StaleTotals, ASaveWhoseTotalsSyncFailsIsMendedWhenTheStoreOpensAgain) {
  testing_support::TempDir tmp("quillory-stale-totals");
  const std::string made = tmp.Sub("made");
  ASSERT_NO_FATAL_FAILURE(Library::Make(made));
  Library lib(made, tmp.Sub("lib"));
  auto chapters = filestore::ListChapters(*lib.fs, lib.novel);
  ASSERT_TRUE(chapters && !chapters->empty());
  const std::string chapter_id = chapters->front().id;
  const std::string novel_dir = FileCallRecorder::Canonical(lib.fs->GetNovelPath(lib.novel));
  testing_support::StderrCapture log;
  {
    FileCallRecorder rec;
    // Every sync of the novel's folder: its mark's, when the save makes it, and the totals'.
    rec.FailFsync([novel_dir](const std::string& p) { return p == novel_dir; }, 1, Repeat::kAlways);
    filestore::ChapterEdit edit;
    edit.change = [](filestore::Chapter& c) -> util::Status {
      c.content = "一二三四五六";
      c.word_count = filestore::CountWords(c.content);
      return {};
    };
    auto saved = filestore::EditChapter(*lib.fs, lib.novel, chapter_id, edit);
    EXPECT_TRUE(saved) << saved.error().message;
    EXPECT_GE(rec.Failures(), 1u);
  }
  EXPECT_NE(log.Text().find("Warning: failed to refresh the totals of novel " + lib.novel + ": "),
            std::string::npos)
      << log.Text();
  ASSERT_NO_FATAL_FAILURE(lib.Reopen());
  EXPECT_EQ(lib.Totals(), (std::pair<int64_t, int64_t>{3, 6 + 4 + 5}));
}

}  // namespace stale_totals_test

namespace stale_totals_cut_test {

namespace fsys = std::filesystem;
using testing_support::FileAttempt;
using testing_support::FileCallRecorder;
using testing_support::FileOp;

// A novel "n" with volumes "va" (chapters "a1", "a2") and "vb" (chapter "b1"), its totals in line.
void MakeWorld(const std::string& dir) {
  auto opened = filestore::FileStore::Open(dir);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& fs = **opened;
  filestore::Novel n;
  n.id = "n";
  n.title = "书";
  ASSERT_TRUE(filestore::CreateNovel(fs, n));
  for (const char* v : {"va", "vb"}) {
    filestore::Volume vol;
    vol.id = v;
    vol.novel_id = "n";
    vol.title = std::string("卷") + v;
    ASSERT_TRUE(filestore::CreateVolume(fs, vol));
  }
  auto chapter = [&](const char* volume, const char* id, const std::string& text) {
    filestore::Chapter c;
    c.id = id;
    c.novel_id = "n";
    c.volume_id = volume;
    c.title = std::string("章") + id;
    c.content = text;
    c.word_count = filestore::CountWords(text);
    ASSERT_TRUE(filestore::CreateChapter(fs, c, ""));
  };
  chapter("va", "a1", "一二三");
  chapter("va", "a2", "四五六七");
  chapter("vb", "b1", "八九");
  ASSERT_TRUE(filestore::RefreshNovelStats(fs, "n"));
}

filestore::Chapter NewChapter(const std::string& volume, const std::string& text) {
  filestore::Chapter c;
  c.novel_id = "n";
  c.volume_id = volume;
  c.title = "新章";
  c.content = text;
  c.word_count = filestore::CountWords(text);
  return c;
}

// A path as an attempt names it, with its temporary file's suffix and every generated id (of a
// pending change, of a new chapter) masked, so that the same call of two runs reads the same.
std::string Masked(const std::string& path) {
  static const std::regex kId("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  static const std::regex kTime("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}");
  return std::regex_replace(std::regex_replace(FileCallRecorder::StableName(path), kId, "<id>"), kTime,
                            "<time>");
}

// The position of each attempt among those of the same call and masked path, from 1.
int NthMasked(const std::vector<FileAttempt>& attempts, size_t i) {
  int nth = 1;
  for (size_t j = 0; j < i; ++j) {
    if (attempts[j].op == attempts[i].op && Masked(attempts[j].path) == Masked(attempts[i].path)) ++nth;
  }
  return nth;
}

// Each route as its handler runs it: the change, then the refresh of the totals.
struct Route {
  const char* name;
  std::function<void(filestore::FileStore&)> run;
  bool moves_totals = true;  // the route marks the novel (and the cuts fall around the mark)
};

const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = {
      {"chapter save",
       [](filestore::FileStore& fs) {
         filestore::ChapterEdit edit;
         edit.keep = filestore::ChapterEdit::Keep::kWhenTextOrTitleChanges;
         edit.change = [](filestore::Chapter& c) -> util::Status {
           c.content = "一二三四五六七八九十百千万";
           c.word_count = filestore::CountWords(c.content);
           return {};
         };
         (void)filestore::EditChapter(fs, "n", "a1", edit);
       }},
      {"chapter create",
       [](filestore::FileStore& fs) {
         filestore::Chapter c = NewChapter("va", "甲乙丙丁戊");
         if (filestore::CreateChapter(fs, c, "a1")) (void)filestore::RefreshNovelStats(fs, "n");
       }},
      {"chapter delete",
       [](filestore::FileStore& fs) {
         (void)filestore::DeleteChapter(fs, "n", "a2");
         (void)filestore::RefreshNovelStats(fs, "n");
       }},
      {"volume delete",
       [](filestore::FileStore& fs) {
         (void)filestore::DeleteVolume(fs, "n", "vb");
         (void)filestore::RefreshNovelStats(fs, "n");
       }},
      {"chapter move",
       [](filestore::FileStore& fs) {
         (void)filestore::MoveChapterToVolume(fs, "n", "a1", "va", "vb");
         (void)filestore::RefreshNovelStats(fs, "n");
       },
       false},
      {"import",
       [](filestore::FileStore& fs) {
         std::vector<filestore::Chapter> run = {NewChapter("vb", "子丑寅"), NewChapter("vb", "卯辰巳午未")};
         filestore::ChapterAppender appender(fs, "n");
         util::Status error;
         (void)appender.AddRun(run, error, 1);
         (void)filestore::RefreshNovelStats(fs, "n");
       }},
  };
  return routes;
}

// The stored totals of the novel, and those of its listed chapters.
struct Totals {
  std::pair<int64_t, int64_t> stored{-1, -1};
  std::pair<int64_t, int64_t> chapters{-1, -1};
};

Totals TotalsIn(filestore::FileStore& fs) {
  Totals t;
  auto n = filestore::GetNovel(fs, "n");
  EXPECT_TRUE(n) << n.error().message;
  if (n) t.stored = {n->actual_chapter_count, n->actual_word_count};
  auto chapters = filestore::ListChapters(fs, "n");
  EXPECT_TRUE(chapters) << chapters.error().message;
  if (chapters) {
    t.chapters = {static_cast<int64_t>(chapters->size()), 0};
    for (const auto& c : *chapters) t.chapters.second += c.word_count;
  }
  return t;
}

// A route ended (as a kill would end it) before each of its file calls in turn, each time on a
// fresh copy of the world, in a child process: the next opening of the store shows totals that
// agree with the chapters, whatever the cut left.
TEST(StaleTotals, AgreeWithTheChaptersAfterACutAtAnyCall) {
  testing_support::TempDir tmp("quillory-totals-cut");
  const std::string made = tmp.Sub("made");
  ASSERT_NO_FATAL_FAILURE(MakeWorld(made));
  int n = 0;
  for (const auto& route : Routes()) {
    SCOPED_TRACE(route.name);
    std::vector<FileAttempt> attempts;
    std::string root;
    {
      const std::string dir = tmp.Sub("learn-" + std::to_string(n++));
      fsys::copy(made, dir, fsys::copy_options::recursive);
      auto opened = filestore::FileStore::Open(dir);
      ASSERT_TRUE(opened);
      FileCallRecorder rec;
      rec.TrackAttempts();
      route.run(**opened);
      root = FileCallRecorder::Canonical(dir);
      attempts = rec.Attempts(root);
      Totals after = TotalsIn(**opened);
      ASSERT_EQ(after.stored, after.chapters) << "the route itself leaves stale totals";
      EXPECT_FALSE(fsys::exists(dir + "/novels/n/.totals-stale"));
    }
    ASSERT_FALSE(attempts.empty());
    // The cuts fall before the mark is made, between it and the change, between the change and
    // the totals, and between the totals and the mark's removal.
    const std::string mark = root + "/novels/n/.totals-stale";
    auto at = [&](FileOp op) {
      return std::find_if(attempts.begin(), attempts.end(),
                          [&](const FileAttempt& a) { return a.op == op && a.path == mark; }) - attempts.begin();
    };
    if (route.moves_totals) {
      EXPECT_LT(at(FileOp::kOpen), at(FileOp::kUnlink));
      EXPECT_LT(at(FileOp::kUnlink), static_cast<long>(attempts.size()));
    } else {
      EXPECT_EQ(at(FileOp::kOpen), static_cast<long>(attempts.size()));
    }
    for (size_t i = 0; i < attempts.size(); ++i) {
      const FileAttempt& a = attempts[i];
      const std::string dir = tmp.Sub("cut-" + std::to_string(n++));
      fsys::copy(made, dir, fsys::copy_options::recursive);
      const std::string here = FileCallRecorder::Canonical(dir);
      const std::string path = here + Masked(a.path).substr(root.size());
      const int nth = NthMasked(attempts, i);
      SCOPED_TRACE(std::string("cut before ") + testing_support::FileOpName(a.op) + " " + path + " #" +
                   std::to_string(nth));
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto opened = filestore::FileStore::Open(dir);
        if (!opened) ::_exit(1);
        FileCallRecorder rec;
        rec.EndBefore(
            a.op, [path](const std::string& p) { return Masked(p) == path; }, nth);
        route.run(**opened);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), FileCallRecorder::kEndedBefore);
      auto opened = filestore::FileStore::Open(dir);
      ASSERT_TRUE(opened) << opened.error().message;
      Totals after = TotalsIn(**opened);
      EXPECT_EQ(after.stored, after.chapters);
      // The opening counted what the cut left and took the mark away.
      EXPECT_FALSE(fsys::exists(dir + "/novels/n/.totals-stale"));
    }
  }
}

}  // namespace stale_totals_cut_test

namespace start_reads_test {

namespace fsys = std::filesystem;
using testing_support::FileAttempt;
using testing_support::FileCallRecorder;
using testing_support::FileOp;

// Two novels "a" and "b", each with volumes "v1" and "v2" of two chapters, through the store.
void MakeTwoNovels(filestore::FileStore& fs) {
  for (const char* novel : {"a", "b"}) {
    filestore::Novel n;
    n.id = novel;
    n.title = "书";
    ASSERT_TRUE(filestore::CreateNovel(fs, n));
    for (const char* v : {"v1", "v2"}) {
      filestore::Volume vol;
      vol.id = v;
      vol.novel_id = novel;
      vol.title = "卷";
      ASSERT_TRUE(filestore::CreateVolume(fs, vol));
      for (const char* c : {"c1", "c2"}) {
        filestore::Chapter ch;
        ch.id = std::string(v) + c;
        ch.novel_id = novel;
        ch.volume_id = v;
        ch.title = "章";
        ch.content = "一二三";
        ch.word_count = filestore::CountWords(ch.content);
        ASSERT_TRUE(filestore::CreateChapter(fs, ch, ""));
      }
    }
    ASSERT_TRUE(filestore::RefreshNovelStats(fs, novel));
  }
}

bool Save(filestore::FileStore& fs, const std::string& novel, const std::string& chapter, const std::string& text) {
  filestore::ChapterEdit edit;
  edit.change = [&](filestore::Chapter& c) -> util::Status {
    c.content = text;
    c.word_count = filestore::CountWords(text);
    return {};
  };
  return static_cast<bool>(filestore::EditChapter(fs, novel, chapter, edit));
}

// The files of chapters (texts, skeletons, snapshots) that the calls opened, by novel. (The
// opening's look for temporary files reads every folder, as it always did.)
std::map<std::string, int> ChapterFilesOpened(const std::vector<FileAttempt>& attempts, const std::string& root) {
  static const std::regex kInChapter(".*/novels/([^/]+)/volumes/[^/]+/chapters/[^/]+/.*\\.md");
  std::map<std::string, int> out;
  for (const auto& a : attempts) {
    std::smatch m;
    if (a.op == FileOp::kOpen && a.path.starts_with(root) && std::regex_match(a.path, m, kInChapter)) {
      ++out[m[1].str()];
    }
  }
  return out;
}

std::vector<std::string> MarksIn(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    if (e.path().filename() == ".totals-stale") out.push_back(e.path());
  }
  return out;
}

struct Opened {
  std::unique_ptr<filestore::FileStore> fs;
  std::map<std::string, int> chapter_files;  // opened by the opening, by novel
  std::string paths;                         // those files
};

Opened OpenRecorded(const std::string& dir) {
  Opened o;
  FileCallRecorder rec;
  rec.TrackAttempts();
  auto opened = filestore::FileStore::Open(dir);
  EXPECT_TRUE(opened) << opened.error().message;
  if (opened) o.fs = std::move(*opened);
  const auto attempts = rec.Attempts();
  o.chapter_files = ChapterFilesOpened(attempts, FileCallRecorder::Canonical(dir));
  for (const auto& a : attempts) {
    if (a.op == FileOp::kOpen && a.path.find("/chapters/") != std::string::npos) o.paths += a.path + "\n";
  }
  return o;
}

std::pair<int64_t, int64_t> StoredTotals(filestore::FileStore& fs, const std::string& novel) {
  auto n = filestore::GetNovel(fs, novel);
  EXPECT_TRUE(n);
  return n ? std::make_pair(n->actual_chapter_count, n->actual_word_count) : std::make_pair<int64_t, int64_t>(-1, -1);
}

// After a run of every change that moves the totals, none of which was cut, no novel is marked and
// the next opening opens no file of any chapter.
TEST(StartReads, ACleanStartOpensNoChapterFile) {
  testing_support::TempDir tmp("quillory-start-reads");
  const std::string dir = tmp.Sub("data");
  {
    auto opened = filestore::FileStore::Open(dir);
    ASSERT_TRUE(opened);
    auto& fs = **opened;
    ASSERT_NO_FATAL_FAILURE(MakeTwoNovels(fs));
    ASSERT_TRUE(Save(fs, "a", "v1c1", "一二三四五"));
    ASSERT_TRUE(Save(fs, "b", "v2c2", "一"));
    filestore::Chapter c;
    c.novel_id = "a";
    c.volume_id = "v2";
    c.title = "新";
    c.content = "甲乙";
    c.word_count = 2;
    ASSERT_TRUE(filestore::CreateChapter(fs, c, ""));
    ASSERT_TRUE(filestore::RefreshNovelStats(fs, "a"));
    ASSERT_TRUE(filestore::DeleteChapter(fs, "b", "v1c1"));
    ASSERT_TRUE(filestore::RefreshNovelStats(fs, "b"));
    ASSERT_TRUE(filestore::DeleteVolume(fs, "a", "v1"));
    ASSERT_TRUE(filestore::RefreshNovelStats(fs, "a"));
    ASSERT_TRUE(filestore::MoveChapterToVolume(fs, "b", "v2c1", "v2", "v1"));
    EXPECT_EQ(StoredTotals(fs, "a"), (std::pair<int64_t, int64_t>{3, 3 + 3 + 2}));
    EXPECT_EQ(StoredTotals(fs, "b"), (std::pair<int64_t, int64_t>{3, 3 + 3 + 1}));
  }
  EXPECT_EQ(MarksIn(dir), std::vector<std::string>{});
  Opened o = OpenRecorded(dir);
  EXPECT_TRUE(o.chapter_files.empty()) << o.paths;
}

// A save cut after its renames and before the novel's totals were written leaves its novel
// marked: the next opening counts that novel's chapters, by its folder, and no other's, and takes
// the mark away, so that the opening after it reads none.
TEST(StartReads, AStartAfterACutReadsOnlyTheMarkedNovel) {
  testing_support::TempDir tmp("quillory-start-reads");
  const std::string dir = tmp.Sub("data");
  {
    auto opened = filestore::FileStore::Open(dir);
    ASSERT_TRUE(opened);
    ASSERT_NO_FATAL_FAILURE(MakeTwoNovels(**opened));
  }
  const std::string meta = FileCallRecorder::Canonical(dir) + "/novels/a/meta.md";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto opened = filestore::FileStore::Open(dir);
    if (!opened) ::_exit(1);
    FileCallRecorder rec;
    rec.EndBefore(FileOp::kRename, meta);
    (void)Save(**opened, "a", "v1c2", "一二三四五六七");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), FileCallRecorder::kEndedBefore);
  EXPECT_EQ(MarksIn(dir), std::vector<std::string>{dir + "/novels/a/.totals-stale"});
  {
    testing_support::StderrCapture log;
    Opened o = OpenRecorded(dir);
    EXPECT_GT(o.chapter_files["a"], 0);
    EXPECT_EQ(o.chapter_files.count("b"), 0u);
    EXPECT_EQ(StoredTotals(*o.fs, "a"), (std::pair<int64_t, int64_t>{4, 3 + 7 + 3 + 3}));
    EXPECT_NE(log.Text().find("Refreshed the totals of novel a: chapters 4, words 16 (they were 4 and 12)"),
              std::string::npos)
        << log.Text();
  }
  EXPECT_TRUE(MarksIn(dir).empty());
  Opened again = OpenRecorded(dir);
  EXPECT_TRUE(again.chapter_files.empty()) << again.paths;
}

// Saves of one novel that come together mark it once: the first makes the mark last, the others
// find it lasting, and it goes once, after the last of them.
TEST(StartReads, SavesTogetherMarkTheirNovelOnce) {
  testing_support::TempDir tmp("quillory-start-reads");
  const std::string dir = tmp.Sub("data");
  auto opened = filestore::FileStore::Open(dir);
  ASSERT_TRUE(opened);
  auto& fs = **opened;
  ASSERT_NO_FATAL_FAILURE(MakeTwoNovels(fs));
  const std::string mark = FileCallRecorder::Canonical(fs.GetNovelPath("a")) + "/.totals-stale";
  // The first group's leader waits until every save has renamed its file.
  std::atomic<int> renamed{0};
  std::atomic<bool> first{true};
  fs.SetTestHook([&](filestore::FileStore::TestPoint p) {
    if (p == filestore::FileStore::TestPoint::kSaveRenamed) ++renamed;
    if (p == filestore::FileStore::TestPoint::kGroupTotals && first.exchange(false)) {
      for (int i = 0; i < 10000 && renamed.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  FileCallRecorder rec;
  rec.TrackAttempts();
  std::vector<std::thread> saves;
  for (const char* c : {"v1c1", "v1c2", "v2c1", "v2c2"}) {
    saves.emplace_back([&fs, c] { EXPECT_TRUE(Save(fs, "a", c, std::string("一二三四") + c)); });
  }
  for (auto& t : saves) t.join();
  int made = 0, removed = 0;
  for (const auto& a : rec.Attempts()) {
    if (a.path != mark) continue;
    if (a.op == FileOp::kOpen) ++made;
    if (a.op == FileOp::kUnlink) ++removed;
  }
  EXPECT_EQ(renamed.load(), 4);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(removed, 1);
  EXPECT_TRUE(MarksIn(dir).empty());
  int64_t words = 0;
  for (const char* c : {"v1c1", "v1c2", "v2c1", "v2c2"}) words += filestore::CountWords(std::string("一二三四") + c);
  EXPECT_EQ(StoredTotals(fs, "a"), (std::pair<int64_t, int64_t>{4, words}));
}

}  // namespace start_reads_test
