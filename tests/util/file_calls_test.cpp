// The record of file calls that the durability tests read: it must see the store's own calls and
// the standard library's, or every check built on it would pass for nothing.
#include "support/file_calls.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/fileio.h"

namespace testing_support {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(FileCalls, AWholeFileWriteLeavesNothingUnsynced) {
  TempDir dir;
  FileCallRecorder rec;
  ASSERT_TRUE(util::WriteFileAtomic(dir.Sub("a.md"), "text"));
  long renamed = rec.RenameTo(dir.Sub("a.md"));
  ASSERT_GE(renamed, 0);
  EXPECT_GE(rec.FsyncOf(dir.path(), renamed), renamed);
  EXPECT_THAT(rec.Unsynced(dir.path()), IsEmpty());
}

TEST(FileCalls, ChangesThatAPowerCutCanTakeAwayAreNamed) {
  TempDir dir;
  std::filesystem::create_directories(dir.Sub("tree/inner"));
  FileCallRecorder rec;
  {
    int fd = ::open(dir.Sub(".b.md.tmp-1").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  ASSERT_EQ(::rename(dir.Sub(".b.md.tmp-1").c_str(), dir.Sub("b.md").c_str()), 0);
  std::filesystem::remove_all(dir.Sub("tree"));
  auto unsynced = rec.Unsynced(dir.path());
  // What went on inside the removed folder counts for nothing once its removal lasts.
  ASSERT_EQ(unsynced.size(), 3u) << ::testing::PrintToString(unsynced);
  EXPECT_THAT(unsynced[0], HasSubstr("before an fsync of " + FileCallRecorder::Canonical(dir.Sub(".b.md.tmp-1"))));
  EXPECT_THAT(unsynced[1], HasSubstr("rename"));
  EXPECT_THAT(unsynced[2], HasSubstr("rmdir " + FileCallRecorder::Canonical(dir.Sub("tree")) + " with"));
  // The folder's sync makes them last; the file's data is still missing.
  ASSERT_TRUE(util::SyncFolder(dir.path()));
  EXPECT_THAT(rec.Unsynced(dir.path()), ElementsAre(HasSubstr("before an fsync")));
  // A flush of the whole file system syncs no one file or folder.
  ASSERT_TRUE(util::SyncFileSystemOf(dir.path()));
  EXPECT_EQ(rec.Count(FileCall::Kind::kSyncfs), 1u);
  EXPECT_THAT(rec.Unsynced(dir.path()), ElementsAre(HasSubstr("before an fsync")));
}

// A write whose folder cannot be opened for its sync (no descriptor left at that moment) has not
// lasted, and says so.
TEST(FileHelpers, AWriteWhoseFolderCannotBeOpenedAfterItsRenameFails) {
  struct Case {
    const char* name;
    std::function<util::Status(const std::string&)> write;
  } cases[] = {
      {"whole-file write", [](const std::string& path) { return util::WriteFileAtomic(path, "text"); }},
      {"pending write", [](const std::string& path) -> util::Status {
         auto w = util::PendingWrite::Start(path, "text");
         if (!w) return util::Fail(w.error());
         return w->Finish();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    FileCallRecorder rec;
    bool limited = false;
    rec.AfterRename([&](const FileCall&) {
      // The lowest free descriptor becomes the limit: the next open finds none.
      int fd = ::dup(0);
      if (fd < 0) return;
      ::close(fd);
      struct rlimit now = saved;
      now.rlim_cur = static_cast<rlim_t>(fd);
      limited = ::setrlimit(RLIMIT_NOFILE, &now) == 0;
    });
    util::Status st = c.write(dir.Sub("a.md"));
    rec.AfterRename(nullptr);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(limited);
    ASSERT_GE(rec.RenameTo(dir.Sub("a.md")), 0);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message, HasSubstr(dir.path()));
  }
}

// Each removal helper syncs the folder that held what it removed; a missing entry syncs nothing.
TEST(FileHelpers, RemovalsLastBeforeTheyReturn) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // nullptr: the entry is missing
    std::function<util::Status(const std::string&)> remove;
    bool missing_fails;
  } cases[] = {
      {"file", [](const std::string& p) { std::ofstream(p) << "x"; }, util::RemoveFile, true},
      {"folder tree",
       [](const std::string& p) {
         std::filesystem::create_directories(p + "/inner");
         std::ofstream(p + "/inner/a.md") << "x";
       },
       util::RemoveTree, false},
      {"file as a tree", [](const std::string& p) { std::ofstream(p) << "x"; }, util::RemoveTree, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Sub("sub/entry");
    std::filesystem::create_directories(dir.Sub("sub"));
    c.make(path);
    FileCallRecorder rec;
    ASSERT_TRUE(c.remove(path));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_GE(rec.Count(FileCall::Kind::kUnlink, path) + rec.Count(FileCall::Kind::kRmdir, path), 1u);
    EXPECT_THAT(rec.Unsynced(dir.path()), IsEmpty());
    rec.Clear();
    util::Status again = c.remove(path);
    EXPECT_EQ(!again, c.missing_fails);
    if (!again) {
      EXPECT_TRUE(again.error().IsNotExist());
    }
    EXPECT_EQ(rec.Count(FileCall::Kind::kFsync), 0u);
  }
}

// The folders made by MakeDirs go to the collector by the folder that holds them.
TEST(FileHelpers, FoldersMadeLastOnceTheirCollectorSyncs) {
  TempDir dir;
  FileCallRecorder rec;
  util::FolderSyncs syncs;
  ASSERT_TRUE(util::MakeDirs(dir.Sub("a/b/c"), syncs));
  ASSERT_TRUE(util::MakeDirs(dir.Sub("a/b/c"), syncs));  // there already: nothing more
  EXPECT_EQ(rec.Count(FileCall::Kind::kMkdir, dir.path()), 3u);
  EXPECT_EQ(rec.Unsynced(dir.path()).size(), 3u);
  ASSERT_TRUE(syncs.Sync());
  EXPECT_THAT(rec.Unsynced(dir.path()), IsEmpty());
}

}  // namespace
}  // namespace testing_support
