// One holder to a folder: the lock of another process or of another holder in this one refuses
// the folder, and a holder's lock ends with it however it ends.
#include "util/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/child_reports.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace {

namespace fsys = std::filesystem;
using util::FolderLock;

// A child process that takes the folder's lock and keeps it until it is killed or let go.
class LockingChild {
 public:
  explicit LockingChild(const std::string& folder) {
    int took[2], hold[2];
    if (::pipe(took) != 0) return;
    if (::pipe(hold) != 0) return;
    pid_ = reports_.Fork();
    if (pid_ == 0) {
      ::close(took[0]);
      ::close(hold[1]);
      auto lock = FolderLock::Take(folder);
      char ok = lock ? '1' : '0';
      (void)!::write(took[1], &ok, 1);
      char c;
      while (::read(hold[0], &c, 1) != 0) {  // until the parent lets it go
      }
      testing_support::EndChild(0);
    }
    ::close(took[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char ok = 0;
    took_ = ::read(took[0], &ok, 1) == 1 && ok == '1';  // the child has the lock, or failed
    ::close(took[0]);
  }
  ~LockingChild() {
    End();
    reports_.Check();
  }
  bool Took() const { return took_; }
  // kill -9: nothing of the child's runs to let the lock go.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Reap();
  }
  // Lets the child end on its own.
  void End() {
    if (pid_ <= 0) return;
    ::close(hold_);
    hold_ = -1;
    Reap();
  }

 private:
  void Reap() {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
  }
  testing_support::ChildReports reports_;
  pid_t pid_ = -1;
  int hold_ = -1;
  bool took_ = false;
};

TEST(FolderLock, OneHolderAtATimeWithinAProcess) {
  testing_support::TempDir dir;
  auto first = FolderLock::Take(dir.path());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->Held());
  EXPECT_TRUE(fsys::is_regular_file(dir.Sub(std::string(FolderLock::kFileName))));

  auto second = FolderLock::Take(dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(FolderLock::IsBusy(second.error()));
  EXPECT_EQ(second.error().message, "the data directory " + dir.path() + " is in use by another server");

  // A lock moved to another owner is still the one lock.
  FolderLock moved = std::move(*first);
  EXPECT_FALSE(FolderLock::Take(dir.path()));
  moved.Release();
  EXPECT_FALSE(moved.Held());
  EXPECT_TRUE(FolderLock::Take(dir.path()));
}

TEST(FolderLock, AnotherProcessHoldsItUntilItIsKilled) {
  testing_support::TempDir dir;
  LockingChild child(dir.path());
  ASSERT_TRUE(child.Took());
  auto refused = FolderLock::Take(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(FolderLock::IsBusy(refused.error()));

  child.Kill();
  auto taken = FolderLock::Take(dir.path());
  ASSERT_TRUE(taken) << taken.error().message;

  // And the other way round: the child is refused while this process holds it.
  LockingChild late(dir.path());
  EXPECT_FALSE(late.Took());
}

// A program that the holder starts does not inherit the lock: the holder lets it go, and the
// folder is free while the program still runs.
TEST(FolderLock, AProgramStartedByTheHolderDoesNotKeepIt) {
  testing_support::TempDir dir;
  auto lock = FolderLock::Take(dir.path());
  ASSERT_TRUE(lock);
  int input[2], started[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);  // its write end closes when the program runs
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::close(input[1]);
    ::close(started[0]);
    execl("/bin/sh", "sh", "-c", "read line", static_cast<char*>(nullptr));  // runs until told
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(started[1]);
  char c;
  ASSERT_EQ(::read(started[0], &c, 1), 0);  // the program runs
  ::close(started[0]);
  lock->Release();
  auto again = FolderLock::Take(dir.path());
  EXPECT_TRUE(again) << again.error().message;
  ::close(input[1]);  // ends the program
  ::waitpid(pid, nullptr, 0);
}

TEST(FolderLock, ReleasingKeepsOrRemovesTheLockFile) {
  struct Case {
    const char* name;
    bool file_there;  // the lock file was there before Take
    void (*release)(FolderLock&);
    bool file_stays;
  } cases[] = {
      {"release", false, [](FolderLock& l) { l.Release(); }, true},
      {"release and remove", true, [](FolderLock& l) { l.ReleaseAndRemove(); }, false},
      {"remove what it made", false, [](FolderLock& l) { l.ReleaseAndRemoveMade(); }, false},
      {"keep what was there", true, [](FolderLock& l) { l.ReleaseAndRemoveMade(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string file = dir.Sub(std::string(FolderLock::kFileName));
    if (c.file_there) {
      ASSERT_TRUE(util::WriteFileAtomic(file, ""));
    }
    auto lock = FolderLock::Take(dir.path());
    ASSERT_TRUE(lock);
    c.release(*lock);
    EXPECT_FALSE(lock->Held());
    EXPECT_EQ(fsys::exists(file), c.file_stays);
    EXPECT_TRUE(FolderLock::Take(dir.path()));
  }
}

TEST(FolderLock, RefusedFolders) {
  testing_support::TempDir dir;
  // Missing folder, and a lock file that is a symbolic link (never followed).
  auto missing = FolderLock::Take(dir.Sub("missing"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(FolderLock::IsBusy(missing.error()));
  EXPECT_EQ(missing.error().sys_errno, ENOENT);

  ASSERT_TRUE(util::MakeDirs(dir.Sub("linked")));
  fsys::create_symlink(dir.Sub("elsewhere"), dir.Sub("linked/" + std::string(FolderLock::kFileName)));
  auto linked = FolderLock::Take(dir.Sub("linked"));
  ASSERT_FALSE(linked);
  EXPECT_FALSE(FolderLock::IsBusy(linked.error()));
  EXPECT_FALSE(fsys::exists(dir.Sub("elsewhere")));
}

}  // namespace
