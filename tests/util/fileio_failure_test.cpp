// The whole-file writers on a failing disk: a file whose sync failed is never renamed into place,
// also when a second sync of it would succeed (the kernel reports a failed write-back once).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "support/file_calls.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace util {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::FileCallRecorder;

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
    syncs.SyncNow(sub);
    Status st = threads ? syncs.Sync(4) : syncs.Sync();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message, HasSubstr(sub));
    EXPECT_TRUE(syncs.Sync());  // reported once
  }
}

}  // namespace
}  // namespace util
