// The record of file calls that the durability tests read: it must see the store's own calls and
// the standard library's, or every check built on it would pass for nothing.
#include "support/file_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
}  // namespace testing_support
