// New folders last as whole-file writes do: the folder that holds each one is synced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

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
    std::optional<util::FolderSyncs::Collect> collect;
    if (GetParam().mode == Mode::kCollected) collect.emplace(syncs);
    ASSERT_TRUE(util::MakeDirs(dir.Sub("have/a/b/c/")));
    EXPECT_EQ(rec.Count(FileCall::Kind::kMkdir, dir.path()), 3u);
    // An existing folder is left as it is, and nothing is synced for it.
    const size_t before = rec.Count(FileCall::Kind::kFsync, dir.path());
    ASSERT_TRUE(util::MakeDirs(dir.Sub("have/a")));
    EXPECT_EQ(rec.Count(FileCall::Kind::kFsync, dir.path()), before);
    if (collect) {
      EXPECT_EQ(before, 0u);  // all three wait for the collector
      collect.reset();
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
