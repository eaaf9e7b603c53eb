/*
 * Checks that a novel's stored chapter and word totals follow a refresh, and that moving a chapter
 * takes its folder, skeleton and snapshots along. The tests fill a fixture novel with volumes and
 * chapters, call one store function, then read the outcome through the getters or straight from
 * the files. The totals are kept in the novel's meta.md, so deleting a volume leaves them as they
 * were until RefreshNovelStats runs. For a move, the chapter's own fields and the volumes' order
 * lists must agree afterwards.
 */
#include "filestore/totals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "support/store_fixture.h"
#include "filestore/snapshots.h"
#include "filestore/volumes.h"

namespace filestore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TotalsTest : public testing_support::NovelTest {
 protected:
  // The id is left unset here and filled in by CreateChapter, so callers must use the returned
  // chapter. EXPECT is used because an ASSERT cannot return from a function that yields a value.
  Chapter Make(const std::string& volume, const std::string& text) {
    Chapter c;
    c.novel_id = novel_;
    c.volume_id = volume;
    c.title = text;
    c.content = text;
    c.word_count = CountWords(text);
    EXPECT_TRUE(CreateChapter(fs(), c, ""));
    return c;
  }
  std::string Meta() { return NovelDir(novel_) + "/meta.md"; }
};

TEST_F(TotalsTest, RefreshCountsChaptersAndWordsAndKeepsUpdatedAt) {
  Volume v = MakeVolume("A");
  Chapter a = Make(v.id, "一二三");
  Make(v.id, "四五");
  std::string updated = GetNovel(fs(), novel_)->updated_at.Format();
  ASSERT_TRUE(RefreshNovelStats(fs(), novel_));
  auto n = GetNovel(fs(), novel_);
  EXPECT_EQ(n->actual_chapter_count, 2);
  // Two chapters of 3 and 2 Han characters, each counted as one word, make 2 and 5.
  EXPECT_EQ(n->actual_word_count, 5);
  EXPECT_EQ(n->updated_at.Format(), updated);

  // A file replaced by renaming a temporary one over it gets a new inode, so an equal number shows
  // that no write took place.
  ino_t before = Inode(Meta());
  ASSERT_TRUE(RefreshNovelStats(fs(), novel_));  // unchanged totals: nothing written
  EXPECT_EQ(Inode(Meta()), before);

  ASSERT_TRUE(DeleteVolume(fs(), novel_, v.id));
  EXPECT_EQ(GetNovel(fs(), novel_)->actual_chapter_count, 2);  // until the next refresh
  ASSERT_TRUE(RefreshNovelStats(fs(), novel_));
  // With no chapters left both totals are 0, and a zero total is left out of the file, not written
  // as 0.
  std::string meta = Read(Meta());
  EXPECT_EQ(meta.find("actual_chapter_count"), std::string::npos);
  EXPECT_EQ(meta.find("actual_word_count"), std::string::npos);

  auto st = RefreshNovelStats(fs(), "nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "novel not found: nope");
}

TEST_F(TotalsTest, MoveToAnotherVolumeTakesFolderSkeletonAndSnapshotsAlong) {
  Volume a = MakeVolume("A");
  Volume b = MakeVolume("第二卷");
  Chapter c = Make(a.id, "正文");
  // The target already holds one chapter, so the moved one must be appended and get index 2.
  Make(b.id, "b1");
  ASSERT_TRUE(SaveSkeleton(fs(), c, "骨架"));
  ASSERT_TRUE(CreateSnapshot(fs(), novel_, c.id, "旧", 1));

  ASSERT_TRUE(MoveChapterToVolume(fs(), novel_, c.id, a.id, b.id));
  EXPECT_FALSE(util::PathExists(NovelDir(novel_) + "/volumes/" + a.id + "/chapters/" + c.id));
  auto moved = GetChapter(fs(), novel_, c.id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->volume_id, b.id);
  EXPECT_EQ(moved->outline_volume_name, "第二卷");
  EXPECT_EQ(moved->content, "正文");
  EXPECT_EQ(moved->index, 2);
  // The local c still carries the old volume id, so the skeleton is looked up with the chapter as
  // reread.
  EXPECT_EQ(*GetSkeleton(fs(), *moved), "骨架");
  EXPECT_EQ(ListSnapshots(fs(), novel_, c.id)->size(), 1u);
  EXPECT_THAT(GetVolume(fs(), novel_, a.id)->chapter_orders, IsEmpty());
  EXPECT_EQ(GetVolume(fs(), novel_, b.id)->chapter_orders.back(), c.id);
  // The text read from the file, not a stale one, is what gets written.
  auto content = Read(NovelDir(novel_) + "/volumes/" + b.id + "/chapters/" + c.id + "/content.md");
  EXPECT_NE(content.find("volume_id: " + b.id), std::string::npos);
}

TEST_F(TotalsTest, MoveWithinTheSameVolumeGoesToTheEndAndRewritesTheVolumeName) {
  Volume a = MakeVolume("卷甲");
  Chapter c1 = Make(a.id, "1");
  Chapter c2 = Make(a.id, "2");
  ASSERT_TRUE(MoveChapterToVolume(fs(), novel_, c1.id, a.id, a.id));
  // The order c1, c2 becomes c2, c1: the chapter is taken out before it is appended, so it is not
  // listed twice.
  EXPECT_THAT(GetVolume(fs(), novel_, a.id)->chapter_orders, ElementsAre(c2.id, c1.id));
  auto moved = GetChapter(fs(), novel_, c1.id);
  EXPECT_EQ(moved->outline_volume_name, "卷甲");
  EXPECT_EQ(moved->volume_id, a.id);
}

TEST_F(TotalsTest, MoveToAMissingVolumeFails) {
  Volume a = MakeVolume("A");
  Chapter c = Make(a.id, "1");
  auto st = MoveChapterToVolume(fs(), novel_, c.id, a.id, "gone");
  ASSERT_FALSE(st);
  // The message names the target volume; the source exists.
  EXPECT_EQ(st.error().message, "volume not found: gone");
  // The chapter stays in its folder and is still listed, after the ordered ones.
  auto list = ListChapters(fs(), novel_);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().id, c.id);
}

}  // namespace
}  // namespace filestore
