// The store's writers on a disk whose fsync fails: the write fails, and the old file stays as it
// was, also when a second sync of the new file would succeed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "filestore/assets.h"
#include "filestore/chapter_edit.h"
#include "filestore/chapters.h"
#include "filestore/datapath.h"
#include "filestore/snapshots.h"
#include "support/file_calls.h"
#include "support/store_fixture.h"

namespace filestore {
namespace {

using testing_support::FileCallRecorder;

class FailingSyncTest : public testing_support::NovelTest {};

TEST_F(FailingSyncTest, AWriteWhoseSyncFailsIsAnErrorAndKeepsTheOldFile) {
  Chapter ch;
  ch.novel_id = novel_;
  ch.title = "第一章";
  ch.content = "旧的正文";
  ASSERT_TRUE(CreateChapter(fs(), ch, ""));
  Asset asset;
  asset.novel_id = novel_;
  asset.type = "character";
  asset.name = "旧名";
  ASSERT_TRUE(CreateAsset(fs(), asset));
  struct Case {
    const char* name;
    std::string tmp;                    // a part of the name of the temporary file written
    std::function<std::string()> kept;  // what the write changes, as it stands
    std::function<util::Status()> write;
  } cases[] = {
      {"chapter save", ".content.md.tmp", [&] { return GetChapter(fs(), novel_, ch.id)->content; },
       [&]() -> util::Status {
         ChapterEdit edit;
         edit.change = [](Chapter& c) {
           c.content = "新的正文";
           return util::Status{};
         };
         auto r = EditChapter(fs(), novel_, ch.id, edit);
         return r ? util::Status{} : util::Fail(r.error());
       }},
      {"asset update", "." + asset.id + ".md.tmp", [&] { return GetAsset(fs(), novel_, asset.id)->name; },
       [&]() -> util::Status {
         Asset changed = *GetAsset(fs(), novel_, asset.id);
         changed.name = "新名";
         return UpdateAsset(fs(), changed);
       }},
      {"snapshot", ".tmp", [&] { return std::to_string(ListSnapshots(fs(), novel_, ch.id)->size()); },
       [&]() -> util::Status {
         auto r = CreateSnapshot(fs(), novel_, ch.id, "快照", 2);
         return r ? util::Status{} : util::Fail(r.error());
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.kept();
    {
      FileCallRecorder rec;
      // The first sync fails, any later one would succeed.
      rec.FailFsync(c.tmp);
      EXPECT_FALSE(c.write());
      EXPECT_EQ(rec.Failures(), 1u);
    }
    EXPECT_EQ(c.kept(), before);
    // The next write of the same record is a new file of its own.
    ASSERT_TRUE(c.write());
    EXPECT_NE(c.kept(), before);
  }
}

// A copied file whose sync fails ends the data-folder change: the store stays where it was.
TEST_F(FailingSyncTest, ACopyWhoseSyncFailsLeavesTheStoreWhereItWas) {
  const std::string old_path = fs().GetDataPath();
  const std::string new_path = tmp_.Sub("moved");
  {
    FileCallRecorder rec;
    rec.FailFsync(testing_support::PathMatch([&](const std::string& p) {
      return p.starts_with(FileCallRecorder::Canonical(new_path) + "/") &&
             p.find("meta.md.tmp") != std::string::npos;
    }));
    EXPECT_FALSE(SetDataPathWithMigration(fs(), new_path));
    EXPECT_EQ(rec.Failures(), 1u);
  }
  EXPECT_EQ(fs().GetDataPath(), old_path);
  EXPECT_TRUE(GetNovel(fs(), novel_));
}

}  // namespace
}  // namespace filestore
