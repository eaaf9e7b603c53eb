// The whole-file writers on a failing disk: a file whose sync failed is never renamed into place,
// also when a second sync of it would succeed (the kernel reports a failed write-back once).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "support/capture.h"
#include "support/file_calls.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace util {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::FileCallRecorder;
using testing_support::FileOp;

// The names in the folder that begin with a dot: the temporary files left.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string()[0] == '.') out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(FileIOFailures, AWriteWhoseFileSyncFailsLeavesTheOldFile) {
  struct Case {
    const char* name;
    std::function<Status(const std::string& path)> write;
  } cases[] = {
      {"whole-file write", [](const std::string& path) { return WriteFileAtomic(path, "new"); }},
      {"dated whole-file write",
       [](const std::string& path) {
         struct stat left {};
         return WriteFileAtomic(path, "new", 0644, &left);
       }},
      {"prepared file",
       [](const std::string& path) -> Status {
         auto f = PreparedFile::Prepare(path, "new");
         if (!f) return Fail(f.error());
         return f->ReplaceTarget(path);
       }},
      {"pending write",
       [](const std::string& path) -> Status {
         auto w = PendingWrite::Start(path, "new");
         if (!w) return Fail(w.error());
         return w->Finish();
       }},
      // The data's own sync fails and Finish would sync it again: that second sync must not count.
      {"pending write synced ahead",
       [](const std::string& path) -> Status {
         auto w = PendingWrite::Start(path, "new");
         if (!w) return Fail(w.error());
         EXPECT_FALSE(w->SyncData());
         return w->Finish();
       }},
      {"pending writes synced together",
       [](const std::string& path) -> Status {
         std::vector<PendingWrite> ws;
         for (const auto& p : {path + ".other", path}) {
           auto w = PendingWrite::Start(p, "new");
           if (!w) return Fail(w.error());
           ws.push_back(std::move(*w));
         }
         EXPECT_FALSE(SyncDataTogether(ws, 2));
         EXPECT_TRUE(ws[0].Finish());
         return ws[1].Finish();
       }},
      {"copy",
       [](const std::string& path) -> Status {
         const std::string src = path + ".src";
         std::ofstream(src) << "new";
         auto w = PendingWrite::StartCopy(src, path);
         std::filesystem::remove(src);
         if (!w) return Fail(w.error());
         EXPECT_FALSE(w->SyncData());
         return w->Finish();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string path = dir.Sub("record.md");
    ASSERT_TRUE(WriteFileAtomic(path, "old"));
    FileCallRecorder rec;
    // The first sync of the new file fails; any later one would succeed.
    rec.FailFsync(".record.md.tmp");
    Status st = c.write(path);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message, HasSubstr(path));
    EXPECT_EQ(rec.Failures(), 1u);
    EXPECT_EQ(*ReadFile(path), "old");
    EXPECT_EQ(rec.RenameTo(path), -1);
    EXPECT_THAT(Leftovers(dir.path()), IsEmpty());
  }
}

// A pending write whose first sync failed fails at every Finish, and the next write of the file
// (a new temporary file, synced on its own) replaces it.
TEST(FileIOFailures, AFailedSyncIsFinalForItsWriteOnly) {
  testing_support::TempDir dir;
  const std::string path = dir.Sub("record.md");
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  FileCallRecorder rec;
  rec.FailFsync(".record.md.tmp");
  auto w = PendingWrite::Start(path, "lost");
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->SyncData());
  EXPECT_FALSE(w->Finish());
  EXPECT_FALSE(w->FinishBeforeNext());
  EXPECT_EQ(*ReadFile(path), "old");
  ASSERT_TRUE(WriteFileAtomic(path, "new"));
  EXPECT_EQ(*ReadFile(path), "new");
  EXPECT_THAT(rec.Unsynced(dir.path()), IsEmpty());
}

// A folder synced at once whose sync failed is reported by the collector's Sync, though a second
// sync of the folder would succeed.
TEST(FileIOFailures, AFolderSyncThatFailedAtOnceIsReportedByTheCollector) {
  testing_support::TempDir dir;
  const std::string sub = dir.Sub("sub");
  ASSERT_TRUE(MakeDirs(sub));
  for (bool threads : {false, true}) {
    SCOPED_TRACE(threads ? "on threads" : "one after another");
    FileCallRecorder rec;
    rec.FailFsync([&](const std::string& p) { return p == FileCallRecorder::Canonical(sub); });
    FolderSyncs syncs;
    syncs.Add(sub);
    EXPECT_FALSE(syncs.SyncNow(sub));
    Status st = threads ? syncs.Sync(4) : syncs.Sync();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message, HasSubstr(sub));
    EXPECT_TRUE(syncs.Sync());  // reported once
  }
}

// The folder's sync after a write's rename fails: the write undoes itself before it fails, so that
// the failure leaves what was there (the old file, or no file when there was none) with the undo
// synced, and nothing of the write behind. The error is the sync's, with its kind.
TEST(FileIOFailures, AWriteWhoseFolderSyncFailsAfterTheRenameIsUndone) {
  struct Case {
    const char* name;
    std::function<Status(const std::string& path)> write;
  } cases[] = {
      {"whole-file write", [](const std::string& path) { return WriteFileAtomic(path, "new"); }},
      {"dated whole-file write",
       [](const std::string& path) {
         struct stat left {};
         Status st = WriteFileAtomic(path, "new", 0600, &left);
         if (!st) {
           EXPECT_EQ(left.st_ino, 0u);  // no status of a file that is not there
         }
         return st;
       }},
      {"prepared file",
       [](const std::string& path) -> Status {
         auto f = PreparedFile::Prepare(path, "new", 0644, /*dated=*/true);
         if (!f) return Fail(f.error());
         if (auto st = f->ReplaceTarget(path); !st) return st;
         return f->Settle(SyncFolder(DirOf(path)));
       }},
      {"pending write",
       [](const std::string& path) -> Status {
         auto w = PendingWrite::Start(path, "new");
         if (!w) return Fail(w.error());
         Status st = w->Finish();
         EXPECT_EQ(static_cast<bool>(w->Finish()), static_cast<bool>(st));  // and the same later
         return st;
       }},
      {"pending write, its folder synced by a collector",
       [](const std::string& path) -> Status {
         FolderSyncs syncs;
         auto w = PendingWrite::Start(path, "new");
         if (!w) return Fail(w.error());
         EXPECT_TRUE(w->Finish(nullptr, &syncs));
         return syncs.Sync();
       }},
      {"whole-file write, its folder synced by a collector on threads",
       [](const std::string& path) -> Status {
         FolderSyncs syncs;
         EXPECT_TRUE(WriteFileAtomic(path, "new", 0644, nullptr, {.folders = &syncs}));
         return syncs.Sync(4);
       }},
      {"copy",
       [](const std::string& path) -> Status {
         testing_support::TempDir from;
         const std::string src = from.Sub("copied");
         std::ofstream(src) << "new";
         auto w = PendingWrite::StartCopy(src, path);
         if (!w) return Fail(w.error());
         return w->Finish();
       }},
  };
  for (auto& c : cases) {
    for (bool had_old : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (had_old ? ", over an old file" : ", a new file"));
      testing_support::TempDir dir;
      const std::string sub = dir.Sub("sub"), path = sub + "/f.md";
      ASSERT_TRUE(MakeDirs(sub));
      if (had_old) {
        ASSERT_TRUE(WriteFileAtomic(path, "old"));
      }
      {
        FileCallRecorder rec;
        rec.FailFsync([&](const std::string& p) { return p == FileCallRecorder::Canonical(sub); }, 1,
                      FileCallRecorder::Repeat::kOnce, ENOSPC);
        Status st = c.write(path);
        ASSERT_FALSE(st);
        EXPECT_THAT(st.error().message, HasSubstr("fsync"));
        EXPECT_THAT(st.error().message, HasSubstr(sub));
        EXPECT_EQ(st.error().kind, ErrorKind::kNoSpace);
        EXPECT_EQ(rec.Failures(), 1u);
        // The undo lasts: its own sync came after it.
        EXPECT_THAT(rec.Unsynced(dir.path()), IsEmpty());
      }
      if (had_old) {
        EXPECT_EQ(*ReadFile(path), "old");
      } else {
        EXPECT_FALSE(PathExists(path));
      }
      EXPECT_THAT(Leftovers(sub), IsEmpty());
      // The next write is a write as any other.
      ASSERT_TRUE(c.write(path));
      EXPECT_EQ(*ReadFile(path), "new");
      EXPECT_THAT(Leftovers(sub), IsEmpty());
    }
  }
}

// A removal or a move whose folder sync fails puts the entry back before it gives the failure, so
// that it has changed nothing; when the sync after putting it back fails too, that is logged.
TEST(FileIOFailures, ARemovalOrMoveWhoseFolderSyncFailsPutsTheEntryBack) {
  struct Case {
    const char* name;
    bool move;         // else a removal of "a/f.md"
    const char* sync;  // the folder whose syncs fail: "a" or "b"
    FileCallRecorder::Repeat repeat;
    const char* logged;  // "" for nothing
  } cases[] = {
      {"removal", false, "a", FileCallRecorder::Repeat::kOnce, ""},
      {"removal whose putting back cannot be synced", false, "a", FileCallRecorder::Repeat::kAlways,
       "Warning: failed to sync the undone rename of "},
      {"move, its source folder", true, "a", FileCallRecorder::Repeat::kOnce, ""},
      {"move, its target folder", true, "b", FileCallRecorder::Repeat::kOnce, ""},
      {"move whose putting back cannot be synced", true, "b", FileCallRecorder::Repeat::kAlways,
       "Warning: failed to sync the undone rename of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string a = dir.Sub("a"), b = dir.Sub("b"), path = a + "/f.md";
    ASSERT_TRUE(MakeDirs(a));
    ASSERT_TRUE(MakeDirs(b));
    ASSERT_TRUE(WriteFileAtomic(path, "old"));
    Status st;
    std::string log;
    {
      testing_support::StderrCapture capture;
      FileCallRecorder rec;
      const std::string failing = FileCallRecorder::Canonical(dir.Sub(c.sync));
      rec.FailFsync([failing](const std::string& p) { return p == failing; }, 1, c.repeat);
      st = c.move ? RenameUndo::MoveLasting(path, b + "/f.md") : RemoveFile(path);
      EXPECT_GE(rec.Failures(), 1u);
      log = capture.Text();
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message, HasSubstr("fsync"));
    EXPECT_EQ(*ReadFile(path), "old");
    EXPECT_FALSE(std::filesystem::exists(b + "/f.md"));
    EXPECT_THAT(Leftovers(a), IsEmpty());
    if (*c.logged) {
      EXPECT_THAT(log, HasSubstr(c.logged));
    } else {
      EXPECT_EQ(log, "");
    }
    // Once the disk holds, the same call lasts.
    ASSERT_TRUE(c.move ? RenameUndo::MoveLasting(path, b + "/f.md") : RemoveFile(path));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_THAT(Leftovers(a), IsEmpty());
  }
}

// An undo that cannot be synced either is logged; the write gives the first failure.
TEST(FileIOFailures, AnUndoThatFailsTooIsLoggedAndTheFirstFailureGiven) {
  testing_support::TempDir dir;
  const std::string sub = dir.Sub("sub"), path = sub + "/f.md";
  ASSERT_TRUE(MakeDirs(sub));
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  Status st;
  std::string log;
  {
    testing_support::StderrCapture capture;
    FileCallRecorder rec;
    rec.FailFsync([&](const std::string& p) { return p == FileCallRecorder::Canonical(sub); }, 1,
                  FileCallRecorder::Repeat::kAlways, EIO);
    st = WriteFileAtomic(path, "new");
    EXPECT_EQ(rec.Failures(), 2u);
    log = capture.Text();
  }
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, HasSubstr("fsync"));
  EXPECT_THAT(log,
              HasSubstr("Warning: failed to undo the write of " + path + " (" + st.error().message + "): "));
  EXPECT_EQ(*ReadFile(path), "old");  // put back, though that may not last
  EXPECT_THAT(Leftovers(sub), IsEmpty());
}

// On a file system that cannot exchange two names the old file cannot be kept: a failed folder
// sync then leaves the new file (rather than none), says so in the log, and gives the failure.
TEST(FileIOFailures, AWriteThatCouldNotKeepTheOldFileLeavesTheNewOneWhenItsFolderSyncFails) {
  testing_support::TempDir dir;
  const std::string sub = dir.Sub("sub"), path = sub + "/f.md";
  ASSERT_TRUE(MakeDirs(sub));
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  Status st;
  std::string log;
  {
    testing_support::StderrCapture capture;
    FileCallRecorder rec;
    // The exchange of the names is refused as such a file system refuses it; the plain rename works.
    rec.Fail(
        FileOp::kRename, [&](const std::string& p) { return p == FileCallRecorder::Canonical(path); }, 1,
        FileCallRecorder::Repeat::kOnce, EINVAL);
    rec.FailFsync([&](const std::string& p) { return p == FileCallRecorder::Canonical(sub); });
    st = WriteFileAtomic(path, "new");
    log = capture.Text();
  }
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, HasSubstr("fsync"));
  EXPECT_THAT(log, HasSubstr("Warning: failed to undo the write of " + path));
  EXPECT_EQ(*ReadFile(path), "new");
  EXPECT_THAT(Leftovers(sub), IsEmpty());
}

// A collector whose sync of one folder fails undoes the writes into that folder, newest first (the
// oldest file of each name comes back), and keeps the writes into the others.
TEST(FileIOFailures, ACollectorUndoesTheWritesIntoTheFolderWhoseSyncFailed) {
  testing_support::TempDir dir;
  const std::string failing = dir.Sub("failing"), kept = dir.Sub("kept");
  ASSERT_TRUE(MakeDirs(failing));
  ASSERT_TRUE(MakeDirs(kept));
  ASSERT_TRUE(WriteFileAtomic(failing + "/a.md", "old a"));
  ASSERT_TRUE(WriteFileAtomic(kept + "/c.md", "old c"));
  FolderSyncs syncs;
  const WriteContext ctx{.folders = &syncs};
  {
    FileCallRecorder rec;
    rec.FailFsync([&](const std::string& p) { return p == FileCallRecorder::Canonical(failing); });
    ASSERT_TRUE(WriteFileAtomic(failing + "/a.md", "new a", 0644, nullptr, ctx));
    ASSERT_TRUE(WriteFileAtomic(failing + "/a.md", "newer a", 0644, nullptr, ctx));
    ASSERT_TRUE(WriteFileAtomic(failing + "/b.md", "new b", 0644, nullptr, ctx));
    ASSERT_TRUE(WriteFileAtomic(kept + "/c.md", "new c", 0644, nullptr, ctx));
    Status st = syncs.Sync();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message, HasSubstr(failing));
    EXPECT_THAT(rec.Unsynced(dir.path()), IsEmpty());
  }
  EXPECT_EQ(*ReadFile(failing + "/a.md"), "old a");
  EXPECT_FALSE(PathExists(failing + "/b.md"));
  EXPECT_EQ(*ReadFile(kept + "/c.md"), "new c");
  EXPECT_THAT(Leftovers(failing), IsEmpty());
  EXPECT_THAT(Leftovers(kept), IsEmpty());
}

// A write that comes after a pending one whose folder's sync fails: the pending file is undone (it
// was new: it is gone), and the later write changes nothing and gives that failure.
TEST(FileIOFailures, AWriteAfterAPendingOneWhoseFolderSyncFailsChangesNothing) {
  testing_support::TempDir dir;
  const std::string hist = dir.Sub("history"), assets = dir.Sub("assets");
  ASSERT_TRUE(MakeDirs(hist));
  ASSERT_TRUE(MakeDirs(assets));
  ASSERT_TRUE(WriteFileAtomic(assets + "/a.md", "old asset"));
  for (bool collected : {true, false}) {
    SCOPED_TRACE(collected ? "collected" : "each write syncs its folder");
    FolderSyncs syncs;
    auto history = PendingWrite::Start(hist + "/h.md", "entry");
    ASSERT_TRUE(history);
    FileCallRecorder rec;
    rec.FailFsync([&](const std::string& p) { return p == FileCallRecorder::Canonical(hist); });
    Status st = WriteFileAtomic(assets + "/a.md", "names the entry", 0644, nullptr,
                                {.folders = collected ? &syncs : nullptr, .first = &*history});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message, HasSubstr(hist));
    EXPECT_FALSE(history->Finish());
    EXPECT_EQ(static_cast<bool>(syncs.Sync()), !collected);  // a collector reports the failed sync too
    EXPECT_FALSE(PathExists(hist + "/h.md"));
    EXPECT_EQ(*ReadFile(assets + "/a.md"), "old asset");
    EXPECT_THAT(Leftovers(hist), IsEmpty());
    EXPECT_THAT(Leftovers(assets), IsEmpty());
  }
}

// Two writes of one file whose folder syncs are settled in any order: each undo puts back what its
// own write replaced, so the file is the last write whose sync held, or the old text.
TEST(FileIOFailures, UndosOfWritesOfOneFileInAnyOrderLeaveTheLastWriteThatLasted) {
  struct Case {
    const char* name;
    bool first_lasts, second_lasts, second_settled_first;
    const char* left;
  } cases[] = {
      {"both fail, in order", false, false, false, "old"},
      {"both fail, the second first", false, false, true, "old"},
      {"the first fails", false, true, false, "second"},
      {"the first fails after the second held", false, true, true, "second"},
      {"the second fails", true, false, false, "first"},
      {"the second fails first", true, false, true, "first"},
  };
  for (bool had_old : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (had_old ? ", over an old file" : ", a new file"));
      testing_support::TempDir dir;
      const std::string path = dir.Sub("f.md");
      if (had_old) {
        ASSERT_TRUE(WriteFileAtomic(path, "old"));
      }
      auto first = PreparedFile::Prepare(path, "first");
      auto second = PreparedFile::Prepare(path, "second");
      ASSERT_TRUE(first && second);
      ASSERT_TRUE(first->ReplaceTarget(path));
      ASSERT_TRUE(second->ReplaceTarget(path));
      auto outcome = [](bool lasts) { return lasts ? Status() : Fail(Error("the sync failed")); };
      if (c.second_settled_first) {
        EXPECT_EQ(static_cast<bool>(second->Settle(outcome(c.second_lasts))), c.second_lasts);
        EXPECT_EQ(static_cast<bool>(first->Settle(outcome(c.first_lasts))), c.first_lasts);
      } else {
        EXPECT_EQ(static_cast<bool>(first->Settle(outcome(c.first_lasts))), c.first_lasts);
        EXPECT_EQ(static_cast<bool>(second->Settle(outcome(c.second_lasts))), c.second_lasts);
      }
      const std::string want = c.left;
      if (want == "old" && !had_old) {
        EXPECT_FALSE(PathExists(path));
      } else {
        EXPECT_EQ(*ReadFile(path), want);
      }
      EXPECT_THAT(Leftovers(dir.path()), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace util
