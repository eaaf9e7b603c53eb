/*
 * Checks how volumes are stored, listed and ordered. Each volume is a folder whose meta.md holds
 * its chapter order, with the description as the body, while the novel's meta.md holds the order
 * of the volumes. The tests start from volumes made through the store and write a meta file
 * directly when they need a state such as a duplicate id, an unlisted folder or a broken header.
 * Results are read back through the getters, and the inode of a meta file tells whether it was
 * rewritten.
 */
#include "filestore/volumes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filestore/novels.h"
#include "support/store_fixture.h"

namespace filestore {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class VolumeStoreTest : public testing_support::NovelTest {
 protected:
  // CreateVolume fills in the id, which the tests need for paths and order lists, so the volume is
  // returned after the call.
  Volume Make(const std::string& title, const std::string& desc = "") {
    Volume v;
    v.novel_id = novel_;
    v.title = title;
    v.description = desc;
    EXPECT_TRUE(CreateVolume(fs(), v));
    return v;
  }
  // Returns the titles in listing order. A failed listing fails the test and gives an empty list,
  // so the error is never dereferenced.
  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    auto list = ListVolumes(fs(), novel_);
    EXPECT_TRUE(list);
    if (list) {
      for (const auto& v : *list) out.push_back(v.title);
    }
    return out;
  }
  // The result is dereferenced unchecked, so the volume must exist.
  std::vector<std::string> Orders(const std::string& vol) { return GetVolume(fs(), novel_, vol)->chapter_orders; }
};

TEST_F(VolumeStoreTest, CreateAppendsToTheNovelOrderAndWritesNoEmptyKeys) {
  Volume a = Make("第一卷", "abc");
  Volume b = Make("第二卷");
  EXPECT_THAT(GetNovel(fs(), novel_)->volume_orders, ElementsAre(a.id, b.id));
  EXPECT_TRUE(util::IsDir(NovelDir(novel_) + "/volumes/" + a.id + "/chapters"));
  std::string meta = Read(NovelDir(novel_) + "/volumes/" + b.id + "/meta.md");
  // Volume b has number 0 and no chapters, so both keys are left out; the missing number reads
  // back as 0 below.
  EXPECT_EQ(meta.find("volume_num"), std::string::npos);
  EXPECT_EQ(meta.find("chapter_orders"), std::string::npos);
  // The description is the body, kept with the line break the writer adds.
  EXPECT_EQ(GetVolume(fs(), novel_, a.id)->description, "abc\n");
  EXPECT_EQ(GetVolume(fs(), novel_, b.id)->volume_num, 0);

  Volume orphan;
  orphan.novel_id = "nope";
  orphan.title = "x";
  auto st = CreateVolume(fs(), orphan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "novel not found: nope");

  // Joined to the volumes folder, this id would point at the novel's own folder, so it must be
  // refused.
  Volume bad;
  bad.novel_id = novel_;
  bad.id = "..";
  EXPECT_FALSE(CreateVolume(fs(), bad));
}

TEST_F(VolumeStoreTest, ListingPutsOrderedVolumesFirstAndSkipsOrderIdsWithoutFolder) {
  Volume a = Make("A");
  Volume b = Make("B");
  // "loose" is readable but absent from the novel's order, so it is listed last. The header of
  // "broken" has an unclosed bracket, and that volume is left out without failing the listing.
  Put(NovelDir(novel_) + "/volumes/loose/meta.md", "---\nid: loose\ntitle: 散\n---\n");
  Put(NovelDir(novel_) + "/volumes/broken/meta.md", "---\nid: [x\n---\n");
  Novel n = *GetNovel(fs(), novel_);
  // From b, ghost, a, b the listing gives B then A: "ghost" has no folder and the second b adds
  // nothing. The unlisted 散 follows.
  n.volume_orders = {b.id, "ghost", a.id, b.id};
  ASSERT_TRUE(writeNovelMeta(fs(), n));
  EXPECT_THAT(Titles(), ElementsAre("B", "A", "散"));

  auto missing = ListVolumes(fs(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "novel not found: nope");
}

TEST_F(VolumeStoreTest, NovelWithoutVolumesFolderListsNone) {
  // A missing folder counts as no volumes, while a missing novel is an error.
  std::filesystem::remove_all(NovelDir(novel_) + "/volumes");
  auto list = ListVolumes(fs(), novel_);
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, IsEmpty());
}

TEST_F(VolumeStoreTest, DescriptionKeyWinsOverTheBody) {
  Put(NovelDir(novel_) + "/volumes/v/meta.md", "---\nid: v\ndescription: 键\n---\n体\n");
  EXPECT_EQ(GetVolume(fs(), novel_, "v")->description, "键");
}

TEST_F(VolumeStoreTest, UpdateKeepsCreationTimeAndFailsForAMissingVolume) {
  Volume a = Make("A");
  Volume change = a;
  change.title = "A2";
  // A creation time in the change must be ignored in favour of the stored one, or an update could
  // rewrite a volume's history.
  change.created_at = util::Time::FromUnix(5);
  ASSERT_TRUE(UpdateVolume(fs(), change));
  auto stored = GetVolume(fs(), novel_, a.id);
  EXPECT_EQ(stored->title, "A2");
  EXPECT_EQ(stored->created_at.Format(), a.created_at.Format());

  Volume missing;
  missing.novel_id = novel_;
  missing.id = "gone";
  auto st = UpdateVolume(fs(), missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "volume not found: gone");
  // The failed update must not leave a new folder behind.
  EXPECT_FALSE(util::PathExists(NovelDir(novel_) + "/volumes/gone"));
}

TEST_F(VolumeStoreTest, InsertChapterAfter) {
  struct Case {
    std::string name;
    std::string id;
    std::string after;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"after the first", "X", "A", {"A", "X", "B", "C"}},
      {"after the last", "X", "C", {"A", "B", "C", "X"}},
      {"after nothing", "X", "", {"A", "B", "C", "X"}},
      {"after an unlisted id", "X", "Q", {"A", "B", "C", "X"}},
      {"already listed: unchanged", "B", "C", {"A", "B", "C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new volume for each case keeps one case's order from reaching the next.
    Volume v = Make("V");
    v.chapter_orders = {"A", "B", "C"};
    ASSERT_TRUE(writeVolumeMeta(fs(), v));
    ino_t before = Inode(NovelDir(novel_) + "/volumes/" + v.id + "/meta.md");
    ASSERT_TRUE(InsertChapterAfter(fs(), novel_, v.id, c.id, c.after));
    EXPECT_THAT(Orders(v.id), ElementsAreArray(c.want));
    // Only the case whose id is already listed expects three entries, and there the file must not
    // be written at all.
    if (c.want.size() == 3) {
      EXPECT_EQ(Inode(NovelDir(novel_) + "/volumes/" + v.id + "/meta.md"), before);
    }
  }
}

TEST_F(VolumeStoreTest, MoveChapterToPositionClampsThePosition) {
  struct Case {
    std::string id;
    int64_t pos;
    std::vector<std::string> want;
  };
  // Positions count from 1. Values below 1 act as 1, and 9 puts the chapter at the end. The
  // chapter is taken out before it is inserted: A to 2 leaves B, C and then gives B, A, C. An
  // unlisted id such as D is simply inserted.
  std::vector<Case> cases = {
      {"C", 1, {"C", "A", "B"}},
      {"A", 0, {"A", "B", "C"}},
      {"A", -3, {"A", "B", "C"}},
      {"A", 9, {"B", "C", "A"}},
      {"A", 2, {"B", "A", "C"}},
      {"D", 2, {"A", "D", "B", "C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " to " + std::to_string(c.pos));
    Volume v = Make("V");
    v.chapter_orders = {"A", "B", "C"};
    ASSERT_TRUE(writeVolumeMeta(fs(), v));
    ASSERT_TRUE(MoveChapterToPosition(fs(), novel_, v.id, c.id, c.pos));
    EXPECT_THAT(Orders(v.id), ElementsAreArray(c.want));
  }
}

TEST_F(VolumeStoreTest, AddAndRemoveChapter) {
  Volume v = Make("V");
  ASSERT_TRUE(AddChapterToVolume(fs(), novel_, v.id, "A"));
  ASSERT_TRUE(AddChapterToVolume(fs(), novel_, v.id, "B"));
  // Adding a listed id again keeps its place and makes no second entry.
  ASSERT_TRUE(AddChapterToVolume(fs(), novel_, v.id, "A"));
  EXPECT_THAT(Orders(v.id), ElementsAre("A", "B"));
  Volume twice = *GetVolume(fs(), novel_, v.id);
  // Adding never yields a duplicate, so one is written directly to show that removal takes out
  // every copy of the id.
  twice.chapter_orders = {"A", "B", "A"};
  ASSERT_TRUE(writeVolumeMeta(fs(), twice));
  ASSERT_TRUE(RemoveChapterFromVolume(fs(), novel_, v.id, "A"));
  EXPECT_THAT(Orders(v.id), ElementsAre("B"));

  // Both functions have the same signature, so one loop can check that they report a missing
  // volume alike.
  for (auto op : {AddChapterToVolume, RemoveChapterFromVolume}) {
    auto st = op(fs(), novel_, "gone", "A");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "volume not found: gone");
  }
}

TEST_F(VolumeStoreTest, DeleteRemovesFolderAndOrderEntry) {
  Volume a = Make("A");
  Volume b = Make("B");
  // A chapter file makes the folder non-empty, so the deletion has to be recursive.
  Put(NovelDir(novel_) + "/volumes/" + a.id + "/chapters/c1/content.md", "---\nid: c1\n---\n");
  ASSERT_TRUE(DeleteVolume(fs(), novel_, a.id));
  EXPECT_FALSE(util::PathExists(NovelDir(novel_) + "/volumes/" + a.id));
  EXPECT_THAT(GetNovel(fs(), novel_)->volume_orders, ElementsAre(b.id));
  // A missing volume of an existing novel is no failure; a missing novel is.
  EXPECT_TRUE(DeleteVolume(fs(), novel_, "gone"));
  // The volume id is real but belongs to another novel, so the error comes from the novel lookup.
  auto st = DeleteVolume(fs(), "nope", b.id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "novel not found: nope");
  // An id that is no plain name removes nothing.
  EXPECT_TRUE(DeleteVolume(fs(), novel_, ".."));
  // Following ".." from the volumes folder would reach the whole novel, so b's file must still be
  // there.
  EXPECT_TRUE(util::PathExists(NovelDir(novel_) + "/volumes/" + b.id + "/meta.md"));
}

}  // namespace
}  // namespace filestore
