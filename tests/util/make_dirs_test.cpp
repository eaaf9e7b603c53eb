// New folders last as whole-file writes do: the folder that holds each one is synced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/file_calls.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace {

using testing_support::FileCall;
using testing_support::FileCallRecorder;
using ::testing::IsEmpty;

enum class Mode { kAlone, kCollected };

struct Case {
  const char* name;
  Mode mode;
  size_t folder_syncs;  // of the three folders that hold the new ones
};

class MakeDirsSync : public ::testing::TestWithParam<Case> {};

TEST_P(MakeDirsSync, EachNewFolderLastsOnceItsParentIsSynced) {
  testing_support::TempDir dir;
  ASSERT_TRUE(util::MakeDirs(dir.Sub("have")));
  FileCallRecorder rec;
  {
    util::FolderSyncs syncs;
    const bool collected = GetParam().mode == Mode::kCollected;
    auto make = [&](const std::string& path) {
      return collected ? util::MakeDirs(path, syncs) : util::MakeDirs(path);
    };
    ASSERT_TRUE(make(dir.Sub("have/a/b/c/")));
    EXPECT_EQ(rec.Count(FileCall::Kind::kMkdir, dir.path()), 3u);
    // An existing folder is left as it is, and nothing is synced for it.
    const size_t before = rec.Count(FileCall::Kind::kFsync, dir.path());
    ASSERT_TRUE(make(dir.Sub("have/a")));
    EXPECT_EQ(rec.Count(FileCall::Kind::kFsync, dir.path()), before);
    if (collected) {
      EXPECT_EQ(before, 0u);  // all three wait for the collector
      ASSERT_TRUE(syncs.Sync());
    }
  }
  EXPECT_EQ(rec.Count(FileCall::Kind::kFsync, dir.path()), GetParam().folder_syncs);
  EXPECT_THAT(rec.Unsynced(dir.path()), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Modes, MakeDirsSync,
                         ::testing::Values(Case{"Alone", Mode::kAlone, 3}, Case{"Collected", Mode::kCollected, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MakeDirs, AFileInTheWayIsNoFolder) {
  testing_support::TempDir dir;
  ASSERT_TRUE(util::WriteFileAtomic(dir.Sub("f"), "x"));
  EXPECT_FALSE(util::MakeDirs(dir.Sub("f")));
  EXPECT_FALSE(util::MakeDirs(dir.Sub("f/g")));
}

}  // namespace

// A call that finds the folder just made by another one, before that one has synced the folder
// holding it, does not return before that folder is synced: its caller may answer at once.
TEST(MakeDirs, AFolderMadeMeanwhileIsSyncedBeforeTheCallReturns) {
  testing_support::TempDir dir;
  const std::string folder = dir.Sub("shared");
  FileCallRecorder rec;
  std::mutex mu;
  std::condition_variable cv;
  bool made = false, go_on = false;
  rec.AfterMkdir([&](const FileCall& call) {
    if (call.path != FileCallRecorder::Canonical(folder)) return;
    std::unique_lock<std::mutex> g(mu);
    made = true;
    cv.notify_all();
    // The maker stops between its mkdir and the sync of the folder holding the new one.
    cv.wait_for(g, std::chrono::seconds(10), [&] { return go_on; });
  });
  std::thread maker([&] { EXPECT_TRUE(util::MakeDirs(folder)); });
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return made; }));
  }
  EXPECT_TRUE(util::MakeDirs(folder));
  EXPECT_THAT(rec.Unsynced(dir.path()), IsEmpty());
  {
    std::lock_guard<std::mutex> g(mu);
    go_on = true;
  }
  cv.notify_all();
  maker.join();
  rec.AfterMkdir(nullptr);
}

// Two removals of one tree at once: each answers only once the tree is gone and its removal is
// synced, also the one that meets entries the other has just removed.
TEST(RemoveTree, ARemovalThatMeetsAnotherIsSyncedToo) {
  testing_support::TempDir dir;
  FileCallRecorder rec;
  for (int round = 0; round < 100; ++round) {
    const std::string tree = dir.Sub("tree");
    for (int d = 0; d < 20; ++d) {
      const std::string sub = tree + "/d" + std::to_string(d);
      ASSERT_TRUE(util::MakeDirs(sub + "/inner"));
      for (int f = 0; f < 5; ++f) std::ofstream(sub + "/inner/f" + std::to_string(f)) << "x";
    }
    rec.Clear();
    std::vector<std::string> found[2];
    auto remove = [&](int who) {
      auto removed = util::RemoveTree(tree);
      EXPECT_TRUE(removed) << removed.error().message;
      if (util::PathExists(tree)) found[who].push_back("the tree is still there");
      // (The record's order of two threads' calls may differ from the order they were made in:
      // only whether the folder holding the tree was synced since the round began is read.)
      if (rec.FsyncOf(dir.path()) < 0) found[who].push_back("the folder holding the tree is not synced");
    };
    std::thread other(remove, 1);
    remove(0);
    other.join();
    for (int who = 0; who < 2; ++who) {
      ASSERT_THAT(found[who], IsEmpty()) << "round " << round << ", remover " << who;
    }
  }
}

namespace {

// A tree removal takes a symbolic link out as a link wherever it meets one (the path itself, a
// folder inside, a file inside): what the link points to, outside the tree, stays whole.
TEST(RemoveTree, NeverFollowsASymbolicLink) {
  struct Case {
    const char* name;
    std::string link;  // below the tree ("" for the tree itself), pointing at the outside folder
    bool to_file;      // the link points at a file of the outside folder
  } cases[] = {
      {"the tree is a link", "", false},
      {"a folder inside is a link", "a/b", false},
      {"a file inside is a link", "a/c.md", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string outside = dir.Sub("outside");
    ASSERT_TRUE(util::MakeDirs(outside + "/keep"));
    std::ofstream(outside + "/keep/text.md") << "写下的字";
    std::ofstream(outside + "/top.md") << "顶";
    const std::string tree = dir.Sub("tree");
    const std::string target = c.to_file ? outside + "/top.md" : outside;
    if (c.link.empty()) {
      ASSERT_EQ(::symlink(target.c_str(), tree.c_str()), 0);
    } else {
      ASSERT_TRUE(util::MakeDirs(tree + "/a"));
      std::ofstream(tree + "/a/own.md") << "x";
      ASSERT_EQ(::symlink(target.c_str(), (tree + "/" + c.link).c_str()), 0);
    }
    FileCallRecorder rec;
    auto removed = util::RemoveTree(tree);
    ASSERT_TRUE(removed) << removed.error().message;
    struct stat st {};
    EXPECT_NE(::lstat(tree.c_str(), &st), 0);
    std::ifstream kept(outside + "/keep/text.md");
    std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "写下的字");
    EXPECT_TRUE(util::PathExists(outside + "/top.md"));
    EXPECT_THAT(rec.Unsynced(dir.path()), IsEmpty());
  }
}

}  // namespace
