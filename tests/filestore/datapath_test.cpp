#include "filestore/datapath.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "filestore/ailog.h"
#include "filestore/chapters.h"
#include "filestore/chat_sessions.h"
#include "filestore/novels.h"
#include "filestore/providers.h"
#include "filestore/stats.h"
#include "support/capture.h"
#include "support/file_calls.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "util/fileio.h"
#include "util/folder_lock.h"
#include "util/unique_fd.h"

namespace filestore {
namespace {

namespace fsys = std::filesystem;

class DataPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    fsys::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    old_ = (root_ / "old").string();
    auto fs = FileStore::Open(old_);
    ASSERT_TRUE(fs) << fs.error().message;
    fs_ = std::move(*fs);
    fsys::create_directories(fsys::path(old_) / "novels" / "n1");
    std::ofstream(fsys::path(old_) / "novels" / "n1" / "meta.md") << "---\ntitle: x\n---\n";
    std::ofstream(fsys::path(old_) / "auth_session.json") << "{}";
    fsys::permissions(fsys::path(old_) / "auth_session.json",
                      fsys::perms::owner_read | fsys::perms::owner_write);
  }
  // The writer's files below the folder (the lock file of the store that holds it is not one).
  static std::string Tree(const fsys::path& dir) {
    std::string out;
    std::vector<std::string> lines;
    for (auto it = fsys::recursive_directory_iterator(dir); it != fsys::recursive_directory_iterator();
         ++it) {
      std::string rel = fsys::relative(it->path(), dir).string();
      if (util::FolderLock::IsLockFile(rel)) continue;
      if (it->is_directory()) {
        lines.push_back(rel + "/");
      } else {
        lines.push_back(rel + "=" + *util::ReadFile(it->path().string()));
      }
    }
    std::sort(lines.begin(), lines.end());
    for (auto& l : lines) out += l + "\n";
    return out;
  }
  static unsigned Mode(const fsys::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  static std::string LastDataPath() {
    auto t = util::ReadFile(FileStore::LastDataPathFile());
    return t ? *t : "<none>";
  }
  testing_support::TempDir tmp_{"datapath"};
  fsys::path root_;
  std::string old_;
  std::unique_ptr<FileStore> fs_;
};

TEST_F(DataPathTest, CopyToTheCurrentFolderChangesNothing) {
  fsys::create_directory_symlink(old_, root_ / "link");
  const std::string before = Tree(old_);
  for (const std::string& p : {old_, old_ + "/", old_ + "/./", old_ + "/../old", (root_ / "link").string()}) {
    ASSERT_TRUE(SetDataPathWithMigration(*fs_, p)) << p;
    EXPECT_EQ(fs_->GetDataPath(), old_) << p;
  }
  EXPECT_EQ(Tree(old_), before);
  EXPECT_EQ(LastDataPath(), "<none>");
}

TEST_F(DataPathTest, CopyIntoANewFolder) {
  const std::string before = Tree(old_);
  const std::string target = (root_ / "a" / "b" / "new").string();
  ASSERT_TRUE(SetDataPathWithMigration(*fs_, target));
  EXPECT_EQ(fs_->GetDataPath(), target);
  EXPECT_EQ(fs_->GetConfig().dataPath, target);
  EXPECT_EQ(LastDataPath(), target);
  EXPECT_EQ(Tree(old_), before);  // the old folder stays as it was

  auto cfg = DecodeConfig(*util::ReadFile(target + "/config.json"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->dataPath, target);
  // The copied tree equals the old one but for the folder named in "config.json".
  std::string want = before, got = Tree(target);
  auto drop_config = [](std::string t) {
    auto b = t.find("config.json=");
    auto e = t.find("\n}\n", b);
    return t.erase(b, e + 3 - b);
  };
  EXPECT_EQ(drop_config(got), drop_config(want));
  EXPECT_EQ(Mode(fsys::path(target) / "config.json"), 0600u);
  EXPECT_EQ(Mode(fsys::path(target) / "auth_session.json"), 0600u);
}

TEST_F(DataPathTest, SecretFilesStayOwnerOnlyWhenTheTargetExisted) {
  const fsys::path target = root_ / "existing";
  fsys::create_directories(target);
  for (const char* name : {"config.json", "auth_session.json", "other.txt"}) {
    std::ofstream(target / name) << "old";
    fsys::permissions(target / name, fsys::perms(0644));
  }
  ASSERT_TRUE(SetDataPathWithMigration(*fs_, target.string()));
  EXPECT_EQ(Mode(target / "config.json"), 0600u);
  EXPECT_EQ(Mode(target / "auth_session.json"), 0600u);
  EXPECT_EQ(*util::ReadFile((target / "auth_session.json").string()), "{}");
  EXPECT_EQ(*util::ReadFile((target / "other.txt").string()), "old");  // other entries stay
}

TEST_F(DataPathTest, RefusedTargets) {
  std::ofstream(root_ / "afile") << "x";
  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {(root_ / "afile").string(), "failed to create new data directory: "},
      {(root_ / "afile" / "sub").string(), "failed to create new data directory: "},
      {old_ + "/backup", "new data directory " + old_ + "/backup is inside the current data directory"},
      {old_ + "/novels/../x/y", "new data directory "},
  };
  const std::string before = Tree(old_);
  for (const auto& c : cases) {
    auto st = SetDataPathWithMigration(*fs_, c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message.rfind(c.prefix, 0), 0u) << st.error().message;
    auto mv = SetDataPath(*fs_, c.path);
    ASSERT_FALSE(mv) << c.path;
    EXPECT_EQ(mv.error().message.rfind(c.prefix, 0), 0u) << mv.error().message;
    EXPECT_EQ(fs_->GetDataPath(), old_);
  }
  EXPECT_EQ(Tree(old_), before);
  EXPECT_EQ(LastDataPath(), "<none>");
}

TEST_F(DataPathTest, CallLogsAndChatSessionsFollowTheChange) {
  auto w = GetAILogger(*fs_, "n1");
  ASSERT_TRUE(w);
  AILogEntry first;
  first.id = "first";
  ASSERT_TRUE((*w)->Log(first));
  const std::string old_log = *util::ReadFile(old_ + "/novels/n1/ai_logs.jsonl");

  const std::string target = (root_ / "new").string();
  ASSERT_TRUE(SetDataPathWithMigration(*fs_, target));

  // A writer fetched before the change hands its entry to the log of the new folder.
  AILogEntry second;
  second.id = "second";
  ASSERT_TRUE((*w)->Log(second));
  EXPECT_EQ(*util::ReadFile(old_ + "/novels/n1/ai_logs.jsonl"), old_log);
  EXPECT_EQ(*CountAILogs(*fs_, "n1"), 2);
  EXPECT_EQ(*util::ReadFile(target + "/novels/n1/ai_logs.jsonl.count"), "2");
  EXPECT_EQ(GetAILogByID(*fs_, "n1", "second")->id, "second");
  EXPECT_NE((*GetAILogger(*fs_, "n1"))->FilePath(), (*w)->FilePath());

  ChatSession s;
  s.novel_id = "n1";
  ASSERT_TRUE(CreateChatSession(*fs_, s));
  EXPECT_TRUE(fsys::exists(target + "/novels/n1/chat_sessions/" + s.id + ".json"));
  EXPECT_FALSE(fsys::exists(old_ + "/novels/n1/chat_sessions"));
}

TEST_F(DataPathTest, MoveRenamesTheEntries) {
  const std::string target = (root_ / "moved").string();
  ASSERT_TRUE(SetDataPath(*fs_, target));
  EXPECT_EQ(fs_->GetDataPath(), target);
  EXPECT_EQ(LastDataPath(), target);
  EXPECT_TRUE(fsys::is_empty(old_));
  EXPECT_TRUE(fsys::exists(target + "/novels/n1/meta.md"));
  EXPECT_EQ(DecodeConfig(*util::ReadFile(target + "/config.json"))->dataPath, target);

  ASSERT_TRUE(SetDataPath(*fs_, target));  // the same text: nothing to do
}

TEST_F(DataPathTest, MoveThatFailsPartWayPutsEntriesBack) {
  // "novels" cannot replace a non-empty folder of that name; "auth_session.json" and
  // "config.json" come before it in name order and are moved first.
  const fsys::path target = root_ / "busy";
  fsys::create_directories(target / "novels" / "keep");
  const std::string before = Tree(old_);
  auto st = SetDataPath(*fs_, target.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("failed to move novels: rename ", 0), 0u) << st.error().message;
  EXPECT_EQ(fs_->GetDataPath(), old_);
  EXPECT_EQ(Tree(old_), before);
  EXPECT_FALSE(fsys::exists(target / "config.json"));
  EXPECT_EQ(LastDataPath(), "<none>");
}

// A change whose new "config.json" or last-data-path file cannot be written fails, and the store
// stays on the old folder, in memory and on disk: the next start opens the folder that holds the
// writer's work.
TEST_F(DataPathTest, AChangeThatCannotPointTheNextStartAtTheNewFolderStaysOnTheOldOne) {
  using testing_support::FileCallRecorder;
  enum class Fault {
    kConfigDirIsAFile,
    kFileIsAFolder,
    kPointerRenameFails,
    kPointerFolderSyncFails,
    kNewConfigSyncFails
  };
  struct Case {
    const char* name;
    util::Status (*change)(FileStore&, const std::string&);
    Fault fault;
    const char* error;
  } cases[] = {
      {"copy, folder is a file", SetDataPathWithMigration, Fault::kConfigDirIsAFile,
       "failed to create config dir for last-data-path: "},
      {"copy, file is a folder", SetDataPathWithMigration, Fault::kFileIsAFolder,
       "failed to save last data path: "},
      {"copy, rename fails", SetDataPathWithMigration, Fault::kPointerRenameFails,
       "failed to save last data path: "},
      {"copy, renamed but not synced", SetDataPathWithMigration, Fault::kPointerFolderSyncFails,
       "failed to save last data path: "},
      {"copy, new config not synced", SetDataPathWithMigration, Fault::kNewConfigSyncFails, "fsync "},
      {"move, folder is a file", SetDataPath, Fault::kConfigDirIsAFile,
       "failed to create config dir for last-data-path: "},
      {"move, file is a folder", SetDataPath, Fault::kFileIsAFolder, "failed to save last data path: "},
      {"move, rename fails", SetDataPath, Fault::kPointerRenameFails, "failed to save last data path: "},
      {"move, renamed but not synced", SetDataPath, Fault::kPointerFolderSyncFails,
       "failed to save last data path: "},
      {"move, new config not synced", SetDataPath, Fault::kNewConfigSyncFails, "fsync "},
  };
  const fsys::path config_dir = root_ / "home" / ".config" / "quillory";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = (root_ / ("new-" + std::to_string(&c - cases))).string();
    fsys::remove_all(root_ / "home" / ".config");
    FileCallRecorder rec;
    switch (c.fault) {
      case Fault::kConfigDirIsAFile:
        fsys::create_directories(config_dir.parent_path());
        std::ofstream(config_dir) << "x";
        break;
      case Fault::kFileIsAFolder:
        fsys::create_directories(fsys::path(FileStore::LastDataPathFile()) / "held");
        break;
      case Fault::kPointerRenameFails:
        FileStore::SaveLastDataPath(old_);
        rec.FailRename(FileStore::LastDataPathFile());
        break;
      case Fault::kPointerFolderSyncFails: {
        // The file names the new folder once renamed; its folder's sync fails, and it is pointed back.
        // (A move has synced that folder once before, for the record of the move.)
        FileStore::SaveLastDataPath(old_);
        const std::string folder = FileCallRecorder::Canonical(config_dir.string());
        rec.FailFsync([folder](const std::string& p) { return p == folder; }, c.change == SetDataPath ? 2 : 1);
        break;
      }
      case Fault::kNewConfigSyncFails:
        FileStore::SaveLastDataPath(old_);
        // A copy syncs its copy of the old "config.json" first, then the new one it writes.
        rec.FailFsync(target + "/.config.json.tmp-", c.change == SetDataPath ? 1 : 2);
        break;
    }
    const std::string before = Tree(old_);
    const std::string pointer_before = LastDataPath();
    auto st = c.change(*fs_, target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message.rfind(c.error, 0), 0u) << st.error().message;
    EXPECT_GE(rec.Failures(), c.fault >= Fault::kPointerRenameFails ? 1u : 0u);
    EXPECT_EQ(fs_->GetDataPath(), old_);
    EXPECT_EQ(fs_->GetConfig().dataPath, old_);
    EXPECT_EQ(Tree(old_), before);
    EXPECT_EQ(LastDataPath(), pointer_before);
    // A copy takes away what it made (the new folder too); a move puts every entry back.
    if (c.change == SetDataPath) {
      EXPECT_TRUE(fsys::is_empty(target));
    } else {
      EXPECT_FALSE(fsys::exists(target)) << Tree(target);
    }
    // The store goes on writing into the old folder.
    ASSERT_TRUE(fs_->SaveConfig());
  }
  fsys::remove_all(root_ / "home" / ".config");
}

// A copy that fails part-way takes away what it made, so the new folder is as it was: gone when
// the copy made it, with its own entries only when it was there.
TEST_F(DataPathTest, ACopyThatFailsTakesAwayWhatItMade) {
  const fsys::path existing = root_ / "existing";
  fsys::create_directories(existing / "mine");
  std::ofstream(existing / "notes.txt") << "mine";
  const std::string before = Tree(old_);
  for (const fsys::path& target : {root_ / "a" / "b" / "new", existing}) {
    SCOPED_TRACE(target.string());
    const std::string held = fsys::exists(target) ? Tree(target) : "<none>";
    testing_support::FileCallRecorder rec;
    // The novel's record is copied after "auth_session.json" and "config.json".
    rec.SetDiskFullFor((target / "novels").string());
    auto st = SetDataPathWithMigration(*fs_, target.string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message.rfind("failed to migrate data: ", 0), 0u) << st.error().message;
    EXPECT_EQ(fs_->GetDataPath(), old_);
    EXPECT_EQ(Tree(old_), before);
    EXPECT_EQ(fsys::exists(target) ? Tree(target) : "<none>", held);
  }
  EXPECT_FALSE(fsys::exists(root_ / "a"));
  EXPECT_EQ(LastDataPath(), "<none>");
}

// A move that fails part-way puts back what it moved; an entry that cannot be put back is named in
// the log, and the others are still put back.
TEST_F(DataPathTest, AMoveThatCannotPutAnEntryBackSaysSo) {
  const fsys::path target = root_ / "busy";
  fsys::create_directories(target / "novels" / "keep");
  {
    testing_support::FileCallRecorder rec;
    // "auth_session.json" and "config.json" are moved before "novels" fails; the first cannot come back.
    rec.FailRename(old_ + "/auth_session.json");
    testing_support::StderrCapture log;
    auto st = SetDataPath(*fs_, target.string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message.rfind("failed to move novels: rename ", 0), 0u) << st.error().message;
    EXPECT_EQ(fs_->GetDataPath(), old_);
    EXPECT_TRUE(fsys::exists(old_ + "/config.json"));
    EXPECT_TRUE(fsys::exists(target / "auth_session.json"));
    EXPECT_NE(log.Text().find("Warning: failed to move auth_session.json back to " + old_ + ": rename "),
              std::string::npos)
        << log.Text();
  }

  // The next start gathers what was left in the new folder back into the old one, which the
  // last-data-path file still names, and the move is settled.
  testing_support::FileCallRecorder later;  // no failures now
  EXPECT_EQ(SettleDataFolderMove(), old_);
  EXPECT_TRUE(fsys::exists(old_ + "/auth_session.json"));
  EXPECT_FALSE(fsys::exists(target / "auth_session.json"));
  EXPECT_TRUE(fsys::exists(target / "novels" / "keep"));  // what the folder held stays
  EXPECT_EQ(LastDataPath(), old_);
  EXPECT_EQ(SettleDataFolderMove(), "");  // nothing left to settle
}

// A move cut short at any rename is settled by the next start into the folder that the
// last-data-path file names: the old one until the move was committed, the new one after.
TEST_F(DataPathTest, TheNextStartSettlesAMoveCutShort) {
  using testing_support::FileCall;
  using testing_support::FileCallRecorder;
  const std::string before = Tree(old_);
  // Where the renames of a whole move go, taken from a move that runs through.
  size_t renames = 0;
  {
    testing_support::TempDir probe_dir("datapath-probe");
    auto probe = FileStore::Open(probe_dir.Sub("old"));
    ASSERT_TRUE(probe);
    fsys::create_directories(probe_dir.Sub("old") + "/novels/n1");
    std::ofstream(probe_dir.Sub("old") + "/auth_session.json") << "{}";
    FileCallRecorder rec;
    ASSERT_TRUE(SetDataPath(**probe, probe_dir.Sub("new")));
    renames = rec.Count(FileCall::Kind::kRename);
    fsys::remove_all(root_ / "home" / ".config");
  }
  ASSERT_GT(renames, 3u);
  for (size_t cut = 1; cut <= renames; ++cut) {
    SCOPED_TRACE("cut after rename " + std::to_string(cut));
    const std::string from = (root_ / ("from-" + std::to_string(cut))).string();
    const std::string to = (root_ / ("to-" + std::to_string(cut))).string();
    fsys::copy(old_, from, fsys::copy_options::recursive);
    FileStore::SaveLastDataPath(from);
    std::string pointed;
    {
      auto fs = FileStore::Open(from);
      ASSERT_TRUE(fs);
      // A cut: from the cut-th rename on, nothing more reaches the disk (no rename, no data, no
      // sync), the way a power cut ends a process.
      FileCallRecorder rec;
      size_t seen = 0;
      auto all = [](const std::string&) { return true; };
      rec.AfterRename([&](const FileCall&) {
        if (++seen != cut) return;
        rec.FailRename(all);
        rec.FailFsync(all, 1, FileCallRecorder::Repeat::kAlways);
        rec.SetDiskFull(true);
      });
      (void)SetDataPath(**fs, to);
      pointed = LastDataPath();
    }
    const std::string settled = SettleDataFolderMove();
    const std::string want = pointed == to ? to : from;
    if (settled.empty()) {
      // Cut before the move was recorded, or after it was done with.
      EXPECT_TRUE(cut == 1 || pointed == to) << pointed;
    } else {
      EXPECT_EQ(settled, want);
    }
    EXPECT_EQ(LastDataPath(), want);
    std::string got = Tree(want);
    // The configuration names one folder or the other; the rest is the library as it was.
    auto drop_config = [](std::string t) {
      auto b = t.find("config.json=");
      auto e = t.find("\n}\n", b);
      return b == std::string::npos ? t : t.erase(b, e + 3 - b);
    };
    EXPECT_EQ(drop_config(got), drop_config(before));
    EXPECT_TRUE(fsys::exists(want + "/config.json"));
    // The folder left holds nothing but, at most, the temporary file of a write the cut stopped
    // (its old file), which a start removes once its writer has gone; this writer runs on.
    const std::string other = want == to ? from : to;
    if (fsys::exists(other)) {
      for (const auto& e : fsys::directory_iterator(other)) {
        EXPECT_NE(e.path().filename().string().find(".tmp-"), std::string::npos) << Tree(other);
      }
    }
    EXPECT_FALSE(fsys::exists(root_ / "home" / ".config" / "quillory" / "quillory-data-move"));
  }
}

// When what puts a failed move back fails itself, the log says so: the folders' syncs after the
// entries came back, and the old folder's "config.json" written again after a switch that failed.
TEST_F(DataPathTest, AMoveWhosePuttingBackFailsSaysSo) {
  using testing_support::FileCallRecorder;
  struct Case {
    const char* name;
    bool switch_fails;  // else the move itself fails (a non-empty "novels" in the target)
    const char* logged;
  } cases[] = {
      {"the folders' syncs", false, "Warning: failed to sync the moved entries: fsync "},
      {"config.json written again", true,
       "Warning: failed to restore config.json after a failed data-folder change: fsync "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fsys::path target = root_ / ("back-" + std::to_string(&c - cases));
    FileCallRecorder rec;
    if (c.switch_fails) {
      fsys::create_directories(fsys::path(FileStore::LastDataPathFile()) / "held");
      rec.FailFsync(old_ + "/.config.json.tmp-");
    } else {
      fsys::create_directories(target / "novels" / "keep");
      const std::string old_folder = FileCallRecorder::Canonical(old_);
      rec.FailFsync([old_folder](const std::string& p) { return p == old_folder; });
    }
    testing_support::StderrCapture log;
    auto st = SetDataPath(*fs_, target.string());
    ASSERT_FALSE(st);
    EXPECT_EQ(rec.Failures(), 1u);
    EXPECT_EQ(fs_->GetDataPath(), old_);
    EXPECT_TRUE(fsys::exists(old_ + "/novels/n1/meta.md"));
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    fsys::remove_all(root_ / "home" / ".config");
  }
}

// A change whose last-data-path file was renamed into place, whose folder's sync failed, whose
// write could not put the old file back (the rename back failed), and which cannot point the file
// back either, stays: the store goes to the new folder, which is whole, the failure is answered
// and logged, and the next start opens the new folder.
TEST_F(DataPathTest, AChangeThatCannotBeUndoneStaysOnTheWholeNewFolder) {
  using testing_support::FileCallRecorder;
  using testing_support::FileOp;
  struct Case {
    const char* name;
    util::Status (*change)(FileStore&, const std::string&);
    int pointer_folder_sync;  // which sync of the pointer's folder is the commit's
  } cases[] = {{"move", SetDataPath, 2}, {"copy", SetDataPathWithMigration, 1}};
  const std::string config_dir = FileCallRecorder::Canonical((root_ / "home" / ".config" / "quillory").string());
  fsys::create_directories(config_dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = fs_->GetDataPath();
    FileStore::SaveLastDataPath(from);
    const std::string target = (root_ / (std::string("stays-") + c.name)).string();
    testing_support::StderrCapture log;
    {
      FileCallRecorder rec;
      rec.Fail(FileOp::kFsync, [config_dir](const std::string& p) { return p == config_dir; },
               c.pointer_folder_sync);
      // The write's own undo cannot put the old file back, and the second write of the pointer,
      // the one that would point it back, cannot be made.
      const std::string pointer = FileCallRecorder::Canonical(FileStore::LastDataPathFile());
      rec.Fail(FileOp::kRename, [pointer](const std::string& p) { return p == pointer; }, 2);
      rec.Fail(FileOp::kOpen, ".quillory-last-data-path.tmp-", 2);
      auto st = c.change(*fs_, target);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message.rfind("failed to save last data path: fsync ", 0), 0u) << st.error().message;
      EXPECT_EQ(rec.Failures(), 3u);
    }
    EXPECT_NE(log.Text().find("cannot be undone, and stays"), std::string::npos) << log.Text();
    EXPECT_EQ(fs_->GetDataPath(), target);
    EXPECT_EQ(LastDataPath(), target);
    EXPECT_TRUE(fsys::exists(target + "/novels/n1/meta.md"));
    EXPECT_EQ(DecodeConfig(*util::ReadFile(target + "/config.json"))->dataPath, target);
    const std::string settled = SettleDataFolderMove();
    EXPECT_EQ(settled, c.change == SetDataPath ? target : "");
    EXPECT_EQ(LastDataPath(), target);
  }
}

// A failed configuration change or data-folder move gives the failure of the call that failed,
// with its kind, up to its caller.
TEST_F(DataPathTest, FailuresKeepTheirKind) {
  using testing_support::FileCallRecorder;
  using testing_support::FileOp;
  struct Case {
    const char* name;
    FileOp op;
    const char* path;
    int err;
    bool move;
    util::ErrorKind kind;
  } cases[] = {
      {"provider, disk full", FileOp::kWrite, ".config.json.tmp-", ENOSPC, false, util::ErrorKind::kNoSpace},
      {"provider, folder sync", FileOp::kFsync, "/old", EIO, false, util::ErrorKind::kIo},
      {"move, other file system", FileOp::kRename, "/moved/", EXDEV, true, util::ErrorKind::kIo},
      {"move, disk full", FileOp::kWrite, "/moved/.config.json.tmp-", ENOSPC, true, util::ErrorKind::kNoSpace},
      {"move, record disk full", FileOp::kWrite, "quillory-data-move", ENOSPC, true, util::ErrorKind::kNoSpace},
  };
  const std::string target = (root_ / "moved").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Status st;
    {
      FileCallRecorder rec;
      rec.Fail(c.op, c.path, 1, FileCallRecorder::Repeat::kOnce, c.err);
      AIProvider p;
      p.name = "p";
      st = c.move ? SetDataPath(*fs_, target) : CreateProvider(*fs_, p);
      EXPECT_EQ(rec.Failures(), 1u);
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, c.kind) << st.error().message;
    EXPECT_EQ(st.error().sys_errno, c.err) << st.error().message;
    EXPECT_EQ(fs_->GetDataPath(), old_);
    EXPECT_TRUE(ListProviders(*fs_).empty());
    EXPECT_EQ(DecodeConfig(*util::ReadFile(old_ + "/config.json"))->providers.value_or(std::vector<AIProvider>{}).size(),
              0u);
  }
}

// Whether a move or a copy, a data-folder change waits for a write in flight (one that took
// its path in the old folder before the change began) and the write ends up in the new folder;
// the old folder gets nothing after the change.
TEST_F(DataPathTest, AChangeWaitsForTheWriteInFlight) {
  struct Case {
    const char* name;
    bool move;
  };
  const Case cases[] = {{"move", true}, {"copy", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir tmp("datapath-inflight");
    const std::string from = tmp.Sub("old"), to = tmp.Sub("new");
    auto store = FileStore::Open(from);
    ASSERT_TRUE(store);
    FileStore& fs = **store;
    ASSERT_TRUE(util::MakeDirs(from + "/novels/n1"));
    std::promise<void> path_taken;
    std::promise<util::Status> changed;
    auto change_done = changed.get_future();
    std::thread changer;
    auto wrote = fs.WithNovelLock("n1", [&] {
      const std::string path = fs.GetNovelPath("n1") + "/notes.md";
      changer = std::thread(
          [&] { changed.set_value(c.move ? SetDataPath(fs, to) : SetDataPathWithMigration(fs, to)); });
      // A change that does not wait is done by now, long before this write.
      (void)change_done.wait_for(std::chrono::milliseconds(300));
      return util::WriteFileAtomic(path, "written while the change began");
    });
    changer.join();
    EXPECT_TRUE(wrote) << wrote.error().message;
    ASSERT_TRUE(change_done.get());
    EXPECT_EQ(fs.GetDataPath(), to);
    EXPECT_EQ(util::ReadFile(to + "/novels/n1/notes.md").value_or("<missing>"),
              "written while the change began");
    if (c.move) {
      EXPECT_TRUE(fsys::is_empty(from)) << Tree(from);
    }
    // A write after the change goes to the new folder only.
    Novel n;
    n.title = "后来";
    ASSERT_TRUE(CreateNovel(fs, n));
    EXPECT_TRUE(fsys::exists(to + "/novels/" + n.id + "/meta.md"));
    EXPECT_FALSE(fsys::exists(from + "/novels/" + n.id));
  }
}

// Chapters written and call-log entries appended all through a move: every write that
// succeeded is in the new folder, none failed, the old folder is left empty, and no temporary
// file of a write was carried along.
TEST_F(DataPathTest, AMoveAmidWritesLeavesTheNewFolderWhole) {
  Novel novel;
  novel.title = "书";
  ASSERT_TRUE(CreateNovel(*fs_, novel));
  std::atomic<bool> moved{false};
  std::atomic<int> after_move{0};
  std::mutex mu;
  std::vector<std::string> chapters;
  std::vector<std::string> failures;
  auto note_failure = [&](const std::string& what) {
    std::lock_guard lock(mu);
    failures.push_back(what);
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; after_move.load() < 30 && i < 5000; ++i) {
        Chapter ch;
        ch.novel_id = novel.id;
        ch.title = "第" + std::to_string(t) + "-" + std::to_string(i) + "章";
        ch.content = "正文";
        if (auto st = CreateChapter(*fs_, ch, ""); !st) {
          note_failure("chapter: " + st.error().message);
        } else {
          std::lock_guard lock(mu);
          chapters.push_back(ch.id);
        }
        if (moved) ++after_move;
      }
    });
  }
  writers.emplace_back([&] {
    for (int i = 0; after_move.load() < 30 && i < 5000; ++i) {
      auto w = GetAILogger(*fs_, i % 2 ? novel.id : "");
      if (!w) {
        note_failure("logger: " + w.error().message);
        continue;
      }
      AILogEntry e;
      if (auto st = (*w)->Log(e); !st) note_failure("log: " + st.error().message);
    }
  });
  // The move comes once some chapters are written.
  for (int i = 0; i < 30000; ++i) {
    {
      std::lock_guard lock(mu);
      if (chapters.size() >= 20) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string target = (root_ / "moved").string();
  auto st = SetDataPath(*fs_, target);
  moved = true;
  for (auto& w : writers) w.join();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(failures.empty()) << failures.size() << " writes failed, the first: " << failures.front();
  EXPECT_TRUE(fsys::is_empty(old_)) << Tree(old_);
  for (auto it = fsys::recursive_directory_iterator(target); it != fsys::recursive_directory_iterator();
       ++it) {
    EXPECT_EQ(it->path().filename().string().find(".tmp-"), std::string::npos) << it->path();
  }
  auto listed = ListChapters(*fs_, novel.id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), chapters.size());
  for (const auto& id : chapters) EXPECT_TRUE(GetChapter(*fs_, novel.id, id)) << id;
}

// The new folder is whole on disk before the last-data-path file names it: every copied file synced
// before its rename, every folder made or filled synced after; a move syncs both folders. A power
// cut at any moment then starts on a whole folder, the old one or the new one.
TEST_F(DataPathTest, TheNewFolderIsOnDiskBeforeTheStoreIsPointedAtIt) {
  using testing_support::FileCall;
  using testing_support::FileCallRecorder;
  struct Case {
    const char* name;
    util::Status (*change)(FileStore&, const std::string&);
    const char* target;  // below the case's folder
    bool target_exists;
  } cases[] = {
      {"copy into a new folder", SetDataPathWithMigration, "a/b/new", false},
      {"copy into an empty folder", SetDataPathWithMigration, "existing", true},
      {"move into a new folder", SetDataPath, "a/b/moved", false},
      {"move into an empty folder", SetDataPath, "existing", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fsys::path base = root_ / ("case-" + std::to_string(&c - cases));
    const std::string from = (base / "data").string(), target = (base / c.target).string();
    if (c.target_exists) fsys::create_directories(target);
    auto fs = FileStore::Open(from);
    ASSERT_TRUE(fs) << fs.error().message;
    for (const char* dir : {"novels/n1/volumes/v1/chapters/c1/snapshots", "novels/n2/assets/character"}) {
      fsys::create_directories(fsys::path(from) / dir);
    }
    std::ofstream(fsys::path(from) / "novels/n1/meta.md") << "---\ntitle: x\n---\n";
    std::ofstream(fsys::path(from) / "novels/n1/volumes/v1/chapters/c1/content.md")
        << "---\ntitle: c\n---\n正文\n";
    std::ofstream(fsys::path(from) / "novels/n1/volumes/v1/chapters/c1/snapshots/s1.md") << "旧\n";
    std::ofstream(fsys::path(from) / "novels/n2/assets/character/a1.md") << "---\nname: 林\n---\n";

    FileCallRecorder rec;
    // The old folder's files are on disk already (the store wrote them so): a sync of each says so
    // to the record, which then holds the change's own calls.
    for (const auto& e : fsys::recursive_directory_iterator(from)) {
      if (!e.is_regular_file()) continue;
      util::UniqueFd fd = util::UniqueFd::Open(e.path().string(), O_RDONLY | O_CLOEXEC);
      ASSERT_TRUE(fd.Valid());
      ASSERT_EQ(::fsync(fd.Get()), 0);
    }
    const size_t before = rec.Calls().size();
    ASSERT_TRUE(c.change(**fs, target));
    EXPECT_EQ((*fs)->GetDataPath(), target);
    EXPECT_TRUE(fsys::exists(target + "/novels/n1/volumes/v1/chapters/c1/snapshots/s1.md"));
    const long pointed = rec.LastRenameTo(FileStore::LastDataPathFile());
    ASSERT_GE(pointed, 0);
    EXPECT_GE(rec.Count(FileCall::Kind::kRename, target), c.change == SetDataPath ? 2u : 5u);
    EXPECT_GT(rec.Calls().size(), before);
    EXPECT_THAT(rec.Unsynced(base.string(), pointed), ::testing::IsEmpty());
    EXPECT_THAT(rec.Unsynced(base.string()), ::testing::IsEmpty());
  }
}

// Every entry below the folder with its bytes, the lock file included.
std::map<std::string, std::string> Everything(const fsys::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(dir, ec);
       !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fsys::relative(it->path(), dir).string();
    out[rel] = it->is_directory() ? "/" : util::ReadFile(it->path().string()).value_or("<unreadable>");
  }
  return out;
}

// True when another holder has the folder's lock; a lock file that the probe made goes again.
bool Held(const std::string& folder) {
  auto lock = util::FolderLock::Take(folder);
  if (lock) lock->ReleaseAndRemoveMade();
  return !lock && util::FolderLock::IsBusy(lock.error());
}

struct Change {
  const char* name;
  util::Status (*run)(FileStore&, const std::string&);
};
const Change kChanges[] = {{"copy", SetDataPathWithMigration}, {"move", SetDataPath}};

// A folder that another store (of this process or another) holds is refused before anything is
// copied or moved into it; the store stays on its folder, which it still holds.
TEST_F(DataPathTest, AChangeIntoAFolderAnotherStoreHoldsIsRefused) {
  const std::string other = (root_ / "other").string();
  auto held = FileStore::Open(other);
  ASSERT_TRUE(held);
  fsys::create_directories(fsys::path(other) / "novels" / "theirs");
  std::ofstream(fsys::path(other) / "novels" / "theirs" / "meta.md") << "---\ntitle: 他们的\n---\n";
  const auto theirs = Everything(other);
  const std::string mine = Tree(old_);
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    auto st = c.run(*fs_, other);
    ASSERT_FALSE(st);
    EXPECT_TRUE(util::FolderLock::IsBusy(st.error())) << st.error().message;
    EXPECT_EQ(st.error().message, "the data directory " + other + " is in use by another server");
    EXPECT_EQ(Everything(other), theirs);
    EXPECT_EQ(fs_->GetDataPath(), old_);
    EXPECT_EQ(Tree(old_), mine);
    EXPECT_TRUE(Held(old_));
    EXPECT_EQ(LastDataPath(), "<none>");
  }
}

// After the switch the store holds the new folder (its own lock file, never the old one's copied
// or moved over it) and lets the old one go, its lock file removed.
TEST_F(DataPathTest, AChangeHoldsTheNewFolderAndLetsTheOldOneGo) {
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    const std::string from = fs_->GetDataPath();
    const std::string target = (root_ / (std::string("to-") + c.name)).string();
    ASSERT_TRUE(c.run(*fs_, target));
    EXPECT_EQ(fs_->GetDataPath(), target);
    EXPECT_TRUE(Held(target));
    EXPECT_FALSE(Held(from));
    EXPECT_FALSE(fsys::exists(fsys::path(from) / util::FolderLock::kFileName));
    EXPECT_TRUE(fsys::exists(fsys::path(target) / "novels" / "n1" / "meta.md"));
  }
  // The move took every entry: the folder it left is empty.
  EXPECT_TRUE(fsys::is_empty(root_ / "to-copy"));
}

// A change that fails lets the new folder go (its lock file gone when the change made it) and
// keeps the old one held.
TEST_F(DataPathTest, AChangeThatFailsLetsTheNewFolderGoAndKeepsTheOld) {
  const fsys::path used = root_ / "used";  // a data folder that a server left: its lock file stays
  fsys::create_directories(used / "mine");
  ASSERT_TRUE(util::WriteFileAtomic((used / util::FolderLock::kFileName).string(), ""));
  for (const auto& c : kChanges) {
    for (const fsys::path& target : {root_ / (std::string("new-") + c.name), used}) {
      SCOPED_TRACE(std::string(c.name) + " into " + target.string());
      const bool had_lock_file = fsys::exists(target / util::FolderLock::kFileName);
      {
        testing_support::FileCallRecorder rec;
        rec.SetDiskFullFor((target / "novels").string());  // the copy's novels
        rec.FailRename(
            [&](const std::string& p) { return p == (target / "novels").string(); });  // the move's
        auto st = c.run(*fs_, target.string());
        ASSERT_FALSE(st);
      }
      EXPECT_EQ(fs_->GetDataPath(), old_);
      EXPECT_TRUE(Held(old_));
      EXPECT_FALSE(Held(target.string()));
      EXPECT_EQ(fsys::exists(target / util::FolderLock::kFileName), had_lock_file);
    }
  }
}

TEST(CopyFile, CopiesBytesAndMode) {
  testing_support::TempDir tmp("copy");
  const fsys::path dir = tmp.path();
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::ofstream(dir / "src", std::ios::binary) << data;
  fsys::permissions(dir / "src", fsys::perms(0640));
  ASSERT_TRUE(copyFile((dir / "src").string(), (dir / "dst").string()));
  EXPECT_EQ(*util::ReadFile((dir / "dst").string()), data);
  struct stat st {};
  ::stat((dir / "dst").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto missing = copyFile((dir / "nope").string(), (dir / "dst2").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_FALSE(fsys::exists(dir / "dst2"));
}

TEST(FormatSize, Table) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {5LL << 40, "5120.0 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(formatSize(n), want) << n;
}

class StatsTest : public testing_support::StoreTest {
 protected:
  Novel AddNovel(const std::string& title, int64_t chapters, int64_t words) {
    Novel n;
    n.title = title;
    EXPECT_TRUE(CreateNovel(*fs_, n));
    n.actual_chapter_count = chapters;
    n.actual_word_count = words;
    EXPECT_TRUE(UpdateNovel(*fs_, n));
    return n;
  }
  void AddChapter(const Novel& n, int64_t words) {
    Chapter c;
    c.novel_id = n.id;
    c.title = "c";
    c.content = std::string(static_cast<size_t>(words), 'x');
    c.word_count = words;
    EXPECT_TRUE(CreateChapter(*fs_, c, ""));
  }
  const NovelStats& Of(const Stats& st, const std::string& id) {
    for (const auto& n : *st.novels)
      if (n.id == id) return n;
    static NovelStats none;
    ADD_FAILURE() << "no stats for " << id;
    return none;
  }
};

TEST_F(StatsTest, NoNovels) {
  auto st = GetStats(*fs_);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(
      util::json::Dump(ToJson(*st)),
      R"({"novelCount":0,"novels":null,"totalChapters":0,"totalSize":0,"totalSizeStr":"0 B","totalWords":0})");
}

TEST_F(StatsTest, StoredAndRefreshedTotals) {
  auto stored = AddNovel("stored", 12, 34567);
  AddChapter(stored, 5);  // not read: the stored totals stand
  auto counted = AddNovel("counted", 0, 500);
  for (int i = 0; i < 3; ++i) AddChapter(counted, 100);
  auto empty = AddNovel("empty", 0, 0);

  auto st = GetStats(*fs_);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->novelCount, 3);
  const auto& s = Of(*st, stored.id);
  EXPECT_EQ(s.chapterCount, 12);
  EXPECT_EQ(s.wordCount, 34567);
  EXPECT_EQ(s.volumeCount, 1);
  const auto& c = Of(*st, counted.id);
  EXPECT_EQ(c.chapterCount, 3);
  EXPECT_EQ(c.wordCount, 300);
  const auto& e = Of(*st, empty.id);
  EXPECT_EQ(e.volumeCount, 1);  // a novel without volumes counts one
  EXPECT_EQ(e.chapterCount, 0);
  EXPECT_EQ(st->totalChapters, 15);
  EXPECT_EQ(st->totalWords, 34567 + 300);

  int64_t sum = 0;
  for (const auto& n : *st->novels) {
    EXPECT_EQ(n.size, dirSize(fs_->GetNovelPath(n.id)).first);
    EXPECT_GT(n.size, 0);
    EXPECT_EQ(n.sizeStr, formatSize(n.size));
    sum += n.size;
  }
  EXPECT_EQ(st->totalSize, sum);
  // Nothing was written back.
  EXPECT_EQ(GetNovel(*fs_, counted.id)->actual_chapter_count, 0);

  auto json = ToJson(*st);
  EXPECT_EQ(json["novels"][0].size(), 7u);
  EXPECT_TRUE(json["novels"][0].contains("sizeStr"));
}

TEST(DirSize, CountsFilesAndLinksNotFolders) {
  testing_support::TempDir tmp("dirsize");
  const fsys::path dir = tmp.path();
  fsys::create_directories(dir / "a" / "b");
  std::ofstream(dir / "f") << std::string(100, 'x');
  std::ofstream(dir / "a" / "b" / "g") << std::string(20, 'x');
  fsys::create_symlink("f-target-name-of-21ch", dir / "a" / "link");  // counts its own size
  auto [size, st] = dirSize(dir.string());
  EXPECT_TRUE(st);
  EXPECT_EQ(size, 100 + 20 + 21);
  auto [none, err] = dirSize((dir / "missing").string());
  EXPECT_EQ(none, 0);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace filestore
