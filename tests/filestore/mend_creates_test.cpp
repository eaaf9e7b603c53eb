// The opening of the store removes what creates cut short left before their commit point, and
// nothing that may hold the writer's text.
#include "filestore/mend_creates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/volumes.h"
#include "support/file_calls.h"
#include "support/store_fixture.h"
#include "util/fileio.h"
#include "util/id.h"

namespace filestore {
namespace {

namespace stdfs = std::filesystem;

class MendCreatesTest : public testing_support::NovelTest {
 protected:
  void Dir(const std::string& path) { ASSERT_TRUE(util::MakeDirs(path)); }
  // Opens the store again on the folder, as a restart does.
  void Reopen() {
    fs_.reset();
    auto fs = FileStore::Open(root_);
    ASSERT_TRUE(fs) << fs.error().message;
    fs_ = std::move(*fs);
  }
};

TEST_F(MendCreatesTest, HalfMadeRecordsGoWithTheirIdsInTheOrders) {
  Volume v = MakeVolume("卷一");
  Chapter kept;
  kept.novel_id = novel_;
  kept.volume_id = v.id;
  kept.title = "留下";
  kept.content = "正文";
  ASSERT_TRUE(CreateChapter(fs(), kept, ""));
  const std::string chapters = GetChaptersPath(fs(), novel_, v.id);
  // A chapter cut before its file: its folder with "snapshots", its id already in the order.
  const std::string cut = util::GenerateID();
  Dir(chapters + "/" + cut + "/snapshots");
  // A chapter cut before its snapshots folder, not yet in the order.
  const std::string bare = util::GenerateID();
  Dir(chapters + "/" + bare);
  auto vol = GetVolume(fs(), novel_, v.id);
  ASSERT_TRUE(vol);
  vol->chapter_orders.push_back(cut);
  ASSERT_TRUE(writeVolumeMeta(fs(), *vol));
  // A volume cut before its "meta.md", named by the novel's order.
  const std::string cut_volume = util::GenerateID();
  Dir(GetVolumesPath(fs(), novel_) + "/" + cut_volume + "/chapters");
  auto n = GetNovel(fs(), novel_);
  ASSERT_TRUE(n);
  n->volume_orders.push_back(cut_volume);
  ASSERT_TRUE(writeNovelMeta(fs(), *n));
  // A novel cut before its "meta.md".
  const std::string cut_novel = util::GenerateID();
  Dir(NovelDir(cut_novel) + "/volumes");
  Dir(NovelDir(cut_novel) + "/assets");

  testing_support::FileCallRecorder rec;
  Reopen();
  EXPECT_FALSE(stdfs::exists(chapters + "/" + cut));
  EXPECT_FALSE(stdfs::exists(chapters + "/" + bare));
  EXPECT_FALSE(stdfs::exists(GetVolumePath(fs(), novel_, cut_volume)));
  EXPECT_FALSE(stdfs::exists(NovelDir(cut_novel)));
  // The removals last.
  EXPECT_THAT(rec.Unsynced(root_), ::testing::IsEmpty());
  vol = GetVolume(fs(), novel_, v.id);
  ASSERT_TRUE(vol);
  EXPECT_EQ(vol->chapter_orders, std::vector<std::string>{kept.id});
  n = GetNovel(fs(), novel_);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->volume_orders, std::vector<std::string>{v.id});
  auto got = GetChapter(fs(), novel_, kept.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "正文");
}

// A folder that holds anything more than the empty folders a create makes may be the writer's: a
// chapter folder whose "content.md" was lost keeps its skeleton and snapshots, a volume folder its
// chapters, a novel folder its files; none of their ids leaves an order.
TEST_F(MendCreatesTest, FoldersThatHoldMoreStay) {
  Volume v = MakeVolume("卷一");
  const std::string chapters = GetChaptersPath(fs(), novel_, v.id);
  struct Left {
    std::string path;  // a file that makes the folder more than half made
  };
  const std::string with_skeleton = util::GenerateID();
  const std::string with_snapshot = util::GenerateID();
  const std::string with_file = util::GenerateID();
  const std::vector<Left> left = {
      {chapters + "/" + with_skeleton + "/skeleton.md"},
      {chapters + "/" + with_snapshot + "/snapshots/1700000000.md"},
      {chapters + "/" + with_file + "/notes.txt"},
      {GetVolumesPath(fs(), novel_) + "/" + util::GenerateID() + "/chapters/" + util::GenerateID() + "/content.md"},
      {GetVolumesPath(fs(), novel_) + "/" + util::GenerateID() + "/notes.txt"},
      {NovelDir(util::GenerateID()) + "/volumes/" + util::GenerateID() + "/meta.md"},
      {NovelDir(util::GenerateID()) + "/style_features.md"},
      {NovelDir(util::GenerateID()) + "/assets/character/a.md"},
  };
  for (const auto& l : left) Put(l.path, "写下的字");
  auto vol = GetVolume(fs(), novel_, v.id);
  ASSERT_TRUE(vol);
  vol->chapter_orders = {with_skeleton, with_snapshot, with_file};
  ASSERT_TRUE(writeVolumeMeta(fs(), *vol));
  const std::string order_before = Read(GetVolumePath(fs(), novel_, v.id) + "/meta.md");
  Reopen();
  for (const auto& l : left) EXPECT_EQ(Read(l.path), "写下的字") << l.path;
  EXPECT_EQ(Read(GetVolumePath(fs(), novel_, v.id) + "/meta.md"), order_before);
}

// An order that cannot be rewritten keeps its ids, and the folders they name stay with them for the
// next opening, which removes both.
TEST_F(MendCreatesTest, FoldersStayWhileTheirIdsCannotLeaveTheOrder) {
  Volume v = MakeVolume("卷一");
  const std::string chapters = GetChaptersPath(fs(), novel_, v.id);
  const std::string cut = util::GenerateID();
  Dir(chapters + "/" + cut + "/snapshots");
  auto vol = GetVolume(fs(), novel_, v.id);
  ASSERT_TRUE(vol);
  vol->chapter_orders.push_back(cut);
  ASSERT_TRUE(writeVolumeMeta(fs(), *vol));
  {
    testing_support::FileCallRecorder rec;
    rec.FailRename(GetVolumePath(fs(), novel_, v.id) + "/meta.md");
    Reopen();
    EXPECT_GE(rec.Failures(), 1u);
  }
  EXPECT_TRUE(stdfs::exists(chapters + "/" + cut));
  vol = GetVolume(fs(), novel_, v.id);
  ASSERT_TRUE(vol);
  EXPECT_EQ(vol->chapter_orders, std::vector<std::string>{cut});
  Reopen();
  EXPECT_FALSE(stdfs::exists(chapters + "/" + cut));
  vol = GetVolume(fs(), novel_, v.id);
  ASSERT_TRUE(vol);
  EXPECT_TRUE(vol->chapter_orders.empty());
}

}  // namespace
}  // namespace filestore
