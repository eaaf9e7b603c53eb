// New folders last as whole-file writes do: the folder that holds each one is synced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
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
