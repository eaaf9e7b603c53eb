// The record of file calls that the durability tests read: it must see the store's own calls and
// the standard library's, or every check built on it would pass for nothing.
#include "support/file_calls.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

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
  EXPECT_THAT(unsynced[0],
              HasSubstr("before an fsync of " + FileCallRecorder::Canonical(dir.Sub(".b.md.tmp-1"))));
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
// lasted, and says so. (The open fails through the recorder: running out of descriptors for real
// would starve a sanitizer's runtime too, which opens a pipe to check memory.)
TEST(FileHelpers, AWriteWhoseFolderCannotBeOpenedAfterItsRenameFails) {
  struct Case {
    const char* name;
    std::function<util::Status(const std::string&)> write;
  } cases[] = {
      {"whole-file write", [](const std::string& path) { return util::WriteFileAtomic(path, "text"); }},
      {"pending write",
       [](const std::string& path) -> util::Status {
         auto w = util::PendingWrite::Start(path, "text");
         if (!w) return util::Fail(w.error());
         return w->Finish();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FileCallRecorder rec;
    const std::string folder = FileCallRecorder::Canonical(dir.path());
    rec.Fail(FileOp::kOpen,
             testing_support::PathMatch([folder](const std::string& p) { return p == folder; }), 1,
             FileCallRecorder::Repeat::kAlways, EMFILE);
    util::Status st = c.write(dir.Sub("a.md"));
    ASSERT_GE(rec.RenameTo(dir.Sub("a.md")), 0);
    EXPECT_GE(rec.Failures(), 1u);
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
    // The name went: the entry was removed under it, or renamed away from it first.
    const std::string name = FileCallRecorder::Canonical(path);
    const auto calls = rec.Calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const FileCall& call) {
      return call.kind != FileCall::Kind::kFsync && call.kind != FileCall::Kind::kMkdir &&
             (call.path == name || call.path.starts_with(name + "/"));
    }));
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

// An open file, written and closed with it.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The outcome of one call: 0, or the errno of its failure.
int Outcome(int result) { return result == 0 ? 0 : errno; }

// The nth fsync (or fdatasync) of a matching path fails, once or from then on, and syncs nothing.
TEST(FileCallFailures, FsyncsOfAMatchingPathFailFromTheNth) {
  using Repeat = FileCallRecorder::Repeat;
  struct Case {
    const char* name;
    PathMatch match;
    int nth;
    Repeat repeat;
    int err;
    std::vector<int> target;  // the outcome of each sync of "target.md"
    std::vector<int> other;   // the outcome of each sync of "other.md"
  } cases[] = {
      {"the second, once", "target", 2, Repeat::kOnce, EIO, {0, EIO, 0, 0}, {0, 0}},
      {"the second and on", "target", 2, Repeat::kAlways, EIO, {0, EIO, EIO, EIO}, {0, 0}},
      {"the first, another errno", "target", 1, Repeat::kOnce, ENOSPC, {ENOSPC, 0, 0, 0}, {0, 0}},
      {"by a predicate",
       PathMatch([](const std::string& p) { return p.ends_with("/other.md"); }),
       1,
       Repeat::kAlways,
       EIO,
       {0, 0, 0, 0},
       {EIO, EIO}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OpenFile target(dir.Sub("target.md")), other(dir.Sub("other.md"));
    FileCallRecorder rec;
    rec.FailFsync(c.match, c.nth, c.repeat, c.err);
    std::vector<int> got_target, got_other;
    for (size_t i = 0; i < c.target.size(); ++i) {
      // fsync and fdatasync take turns, and count alike.
      got_target.push_back(Outcome(i % 2 == 0 ? ::fsync(target.fd()) : ::fdatasync(target.fd())));
      if (i < c.other.size()) got_other.push_back(Outcome(::fsync(other.fd())));
    }
    EXPECT_EQ(got_target, c.target);
    EXPECT_EQ(got_other, c.other);
    size_t failed = 0;
    for (int e : got_target) failed += e != 0;
    for (int e : got_other) failed += e != 0;
    EXPECT_EQ(rec.Failures(), failed);
    // Only the syncs made are in the record.
    EXPECT_EQ(rec.Count(FileCall::Kind::kFsync, dir.path()), c.target.size() + c.other.size() - failed);
  }
}

// A file renamed into place after its failed fsync is still unsynced in the record.
TEST(FileCallFailures, AFailedFsyncSyncsNothing) {
  TempDir dir;
  FileCallRecorder rec;
  rec.FailFsync(".a.md.tmp");
  {
    OpenFile tmp(dir.Sub(".a.md.tmp-1"));
    ASSERT_EQ(::write(tmp.fd(), "x", 1), 1);
    ASSERT_NE(::fsync(tmp.fd()), 0);
    EXPECT_EQ(errno, EIO);
  }
  ASSERT_EQ(::rename(dir.Sub(".a.md.tmp-1").c_str(), dir.Sub("a.md").c_str()), 0);
  ASSERT_TRUE(util::SyncFolder(dir.path()));
  EXPECT_THAT(rec.Unsynced(dir.path()), ElementsAre(HasSubstr("before an fsync of")));
}

// While the disk is full, no write puts data in a file; pipes and the writes after it are not
// touched.
TEST(FileCallFailures, AFullDiskTakesNoData) {
  TempDir dir;
  const std::string path = dir.Sub("a.md");
  ASSERT_TRUE(util::WriteFileAtomic(path, "old"));
  FileCallRecorder rec;
  rec.SetDiskFull(true);
  OpenFile file(dir.Sub("b.md"));
  char one = 'x';
  struct iovec iov {
    &one, 1
  };
  struct Call {
    const char* name;
    std::function<ssize_t()> write;
  } calls[] = {
      {"write", [&] { return ::write(file.fd(), "x", 1); }},
      {"pwrite", [&] { return ::pwrite(file.fd(), "x", 1, 0); }},
      {"writev", [&] { return ::writev(file.fd(), &iov, 1); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.write(), -1);
    EXPECT_EQ(errno, ENOSPC);
  }
  EXPECT_EQ(std::filesystem::file_size(dir.Sub("b.md")), 0u);
  util::Status st = util::WriteFileAtomic(path, "new");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, HasSubstr(path));
  EXPECT_EQ(*util::ReadFile(path), "old");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], "x", 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(rec.Failures(), 4u);
  rec.SetDiskFull(false);
  EXPECT_EQ(::write(file.fd(), "x", 1), 1);
  ASSERT_TRUE(util::WriteFileAtomic(path, "new"));
  EXPECT_EQ(*util::ReadFile(path), "new");
}

// A disk full for some files only takes no data of those.
TEST(FileCallFailures, ADiskFullForSomeFilesTakesTheOthers) {
  TempDir dir;
  FileCallRecorder rec;
  rec.SetDiskFullFor("/full.md");
  OpenFile full(dir.Sub("full.md")), other(dir.Sub("other.md"));
  EXPECT_EQ(::write(full.fd(), "x", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(::write(other.fd(), "x", 1), 1);
  rec.SetDiskFull(false);
  EXPECT_EQ(::write(full.fd(), "x", 1), 1);
  EXPECT_EQ(rec.Failures(), 1u);
}

// A rename to a matching target is not made; others are.
TEST(FileCallFailures, ARenameToAMatchingTargetFails) {
  TempDir dir;
  std::ofstream(dir.Sub("x")) << "x";
  std::ofstream(dir.Sub("y")) << "y";
  FileCallRecorder rec;
  rec.FailRename("/kept.md", EACCES);
  ASSERT_NE(::rename(dir.Sub("x").c_str(), dir.Sub("kept.md").c_str()), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(std::filesystem::exists(dir.Sub("x")));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("kept.md")));
  EXPECT_EQ(rec.RenameTo(dir.Sub("kept.md")), -1);
  ASSERT_EQ(::rename(dir.Sub("y").c_str(), dir.Sub("other.md").c_str()), 0);
  EXPECT_GE(rec.RenameTo(dir.Sub("other.md")), 0);
  EXPECT_FALSE(util::WriteFileAtomic(dir.Sub("kept.md"), "text"));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("kept.md")));
  EXPECT_EQ(rec.Failures(), 2u);
}

// Each kind of call fails at its nth matching call, once or from then on, with the error asked
// for, and does nothing; calls of other kinds or other paths go through.
TEST(FileCallFailures, EachKindOfCallFailsAtItsNthMatchingCall) {
  struct Case {
    const char* name;
    FileOp op;
    int err;
    // Makes the call on a path of the folder (each run gets fresh names); 0 when it succeeded.
    std::function<int(const TempDir&, int run)> call;
    // True when the call left no trace of itself.
    std::function<bool(const TempDir&, int run)> untouched;
  };
  auto name = [](const char* base, int run) { return std::string(base) + std::to_string(run) + ".md"; };
  const Case cases[] = {
      {"open", FileOp::kOpen, EMFILE,
       [&](const TempDir& d, int run) {
         int fd = ::open(d.Sub(name("o", run)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         if (fd >= 0) ::close(fd);
         return fd >= 0 ? 0 : errno;
       },
       [&](const TempDir& d, int run) { return !std::filesystem::exists(d.Sub(name("o", run))); }},
      {"write", FileOp::kWrite, ENOSPC,
       [&](const TempDir& d, int run) {
         std::ofstream(d.Sub(name("w", run)));
         int fd = ::open(d.Sub(name("w", run)).c_str(), O_WRONLY | O_CLOEXEC);
         ssize_t n = ::write(fd, "abc", 3);
         int err = errno;
         ::close(fd);
         return n == 3 ? 0 : err;
       },
       [&](const TempDir& d, int run) { return std::filesystem::file_size(d.Sub(name("w", run))) == 0; }},
      {"fsync", FileOp::kFsync, EIO,
       [&](const TempDir& d, int run) {
         std::ofstream(d.Sub(name("s", run))) << "x";
         int fd = ::open(d.Sub(name("s", run)).c_str(), O_RDONLY | O_CLOEXEC);
         int r = ::fsync(fd);
         int err = errno;
         ::close(fd);
         return r == 0 ? 0 : err;
       },
       [&](const TempDir&, int) { return true; }},
      {"rename", FileOp::kRename, EXDEV,
       [&](const TempDir& d, int run) {
         std::ofstream(d.Sub(name("r", run))) << "x";
         return ::rename(d.Sub(name("r", run)).c_str(), d.Sub(name("to-r", run)).c_str()) == 0 ? 0 : errno;
       },
       [&](const TempDir& d, int run) { return std::filesystem::exists(d.Sub(name("r", run))); }},
      {"mkdir", FileOp::kMkdir, ENOSPC,
       [&](const TempDir& d, int run) {
         return ::mkdir(d.Sub(name("m", run)).c_str(), 0755) == 0 ? 0 : errno;
       },
       [&](const TempDir& d, int run) { return !std::filesystem::exists(d.Sub(name("m", run))); }},
      {"unlink", FileOp::kUnlink, EIO,
       [&](const TempDir& d, int run) {
         std::ofstream(d.Sub(name("u", run))) << "x";
         return ::unlink(d.Sub(name("u", run)).c_str()) == 0 ? 0 : errno;
       },
       [&](const TempDir& d, int run) { return std::filesystem::exists(d.Sub(name("u", run))); }},
      {"rmdir", FileOp::kRmdir, EIO,
       [&](const TempDir& d, int run) {
         std::filesystem::create_directory(d.Sub(name("d", run)));
         return ::rmdir(d.Sub(name("d", run)).c_str()) == 0 ? 0 : errno;
       },
       [&](const TempDir& d, int run) { return std::filesystem::exists(d.Sub(name("d", run))); }},
  };
  for (const auto& c : cases) {
    for (auto repeat : {FileCallRecorder::Repeat::kOnce, FileCallRecorder::Repeat::kAlways}) {
      SCOPED_TRACE(std::string(c.name) + (repeat == FileCallRecorder::Repeat::kOnce ? " once" : " always"));
      TempDir dir;
      FileCallRecorder rec;
      rec.Fail(c.op, ".md", 2, repeat, c.err);
      EXPECT_EQ(c.call(dir, 1), 0);
      EXPECT_EQ(c.call(dir, 2), c.err);
      EXPECT_TRUE(c.untouched(dir, 2));
      EXPECT_EQ(c.call(dir, 3), repeat == FileCallRecorder::Repeat::kOnce ? 0 : c.err);
      EXPECT_EQ(rec.Failures(), repeat == FileCallRecorder::Repeat::kOnce ? 1u : 2u);
    }
  }
}

// A piece of work run once with its attempts tracked names each call it made, so that a second
// run can fail any one of them, whatever the temporary file's name is the second time.
TEST(FileCallFailures, AttemptsNameEveryCallForASecondRunToFail) {
  TempDir dir;
  auto work = [&] { return util::WriteFileAtomic(dir.Sub("a.md"), "text"); };
  std::vector<FileAttempt> attempts;
  {
    FileCallRecorder rec;
    rec.TrackAttempts();
    ASSERT_TRUE(work());
    attempts = rec.Attempts(dir.path());
  }
  std::vector<std::string> ops;
  for (const auto& a : attempts) ops.push_back(FileOpName(a.op));
  EXPECT_THAT(ops, ::testing::IsSupersetOf({"open", "write", "fsync", "rename"}));
  for (const auto& a : attempts) {
    EXPECT_THAT(a.stable, ::testing::Not(::testing::MatchesRegex(".*tmp-[0-9].*"))) << a.path;
  }
  for (size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(std::string(FileOpName(attempts[i].op)) + " " + attempts[i].path);
    FileCallRecorder rec;
    rec.Fail(attempts[i].op, FileCallRecorder::Matching(attempts[i]), FileCallRecorder::NthOf(attempts, i));
    EXPECT_FALSE(work());
    EXPECT_EQ(rec.Failures(), 1u);
  }
}

// The failures end with the recorder that was told them.
TEST(FileCallFailures, EndWithTheirRecorder) {
  TempDir dir;
  OpenFile file(dir.Sub("a.md"));
  {
    FileCallRecorder rec;
    rec.FailFsync("a.md", 1, FileCallRecorder::Repeat::kAlways);
    rec.FailRename("b.md");
    rec.SetDiskFull(true);
    rec.Fail(FileOp::kOpen, "a.md", 1, FileCallRecorder::Repeat::kAlways);
    EXPECT_NE(::fsync(file.fd()), 0);
  }
  EXPECT_GE(OpenFile(dir.Sub("a.md")).fd(), 0);
  EXPECT_EQ(::fsync(file.fd()), 0);
  EXPECT_EQ(::write(file.fd(), "x", 1), 1);
  FileCallRecorder rec;
  EXPECT_EQ(::fsync(file.fd()), 0);
  EXPECT_TRUE(util::WriteFileAtomic(dir.Sub("b.md"), "text"));
  EXPECT_EQ(rec.Failures(), 0u);
}

}  // namespace
}  // namespace testing_support
