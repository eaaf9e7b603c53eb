/*
 * Checks how scenes are assembled into a chapter and how deleting a scene clears it out of the
 * chapters that name it. Each test starts with one fresh novel, adds scenes and chapters through
 * the store, and then reads them back from disk, so it sees what was saved and not only what a
 * call returned. Links run both ways, from a chapter's scene_ids and from a scene's
 * used_in_chapters, and the tests watch both sides along with snapshots and the novel's totals.
 */
#include "filestore/assembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "filestore/novels.h"
#include "filestore/scenes.h"
#include "filestore/snapshots.h"
#include "filestore/volumes.h"
#include "support/store_fixture.h"

namespace filestore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class AssemblyTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    novel_.title = "N";
    ASSERT_TRUE(CreateNovel(fs(), novel_));
  }

  // Returns the scene as the store left it: CreateScene fills in the id that the tests use
  // afterwards.
  Scene MakeScene(const std::string& content, std::vector<std::string> characters = {},
                  std::vector<std::string> items = {}) {
    Scene s;
    s.novel_id = novel_.id;
    s.content = content;
    s.character_ids = std::move(characters);
    s.item_ids = std::move(items);
    EXPECT_TRUE(CreateScene(fs(), s));
    return s;
  }

  Chapter MakeChapter(const std::string& title, const std::string& content, std::vector<std::string> assets = {}) {
    Chapter c;
    c.novel_id = novel_.id;
    c.title = title;
    c.content = content;
    c.word_count = CountWords(content);
    // The draft is there to show that assembly replaces the content and leaves the draft alone.
    c.draft = "draft text";
    c.asset_ids = std::move(assets);
    EXPECT_TRUE(CreateChapter(fs(), c, ""));
    return c;
  }

  Novel novel_;
};

TEST_F(AssemblyTest, IntoANewChapter) {
  Scene a = MakeScene("A 的正文", {"c1"}, {"i1"});
  Scene b = MakeScene("", {"c2"});
  // With no chapter id a new chapter is made. The empty scene and the unknown id add neither text
  // nor a separator, yet both stay in scene_ids.
  auto ch = AssembleScenes(fs(), novel_.id, {a.id, b.id, "missing"}, "", "");
  ASSERT_TRUE(ch) << ch.error().message;
  EXPECT_EQ(ch->title, "场景组装章节");
  EXPECT_EQ(ch->content, "A 的正文");
  // The returned chapter still has index 0; its place in the novel shows only in the stored copy,
  // which reads 1.
  EXPECT_EQ(ch->index, 0);
  EXPECT_THAT(ch->scene_ids, ElementsAre(a.id, b.id, "missing"));
  EXPECT_THAT(ch->asset_ids, UnorderedElementsAre("c1", "i1", "c2"));

  auto stored = GetChapter(fs(), novel_.id, ch->id);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->content, "A 的正文");
  EXPECT_EQ(stored->word_count, CountWords("A 的正文"));
  EXPECT_EQ(stored->index, 1);
  auto volumes = ListVolumes(fs(), novel_.id);
  ASSERT_TRUE(volumes);
  ASSERT_EQ(volumes->size(), 1u);  // a first volume was made for it
  EXPECT_EQ((*volumes)[0].title, "第一卷");
  EXPECT_THAT(GetScene(fs(), novel_.id, a.id)->used_in_chapters, ElementsAre(ch->id));
  // The scene gave no text but is still linked to the chapter.
  EXPECT_THAT(GetScene(fs(), novel_.id, b.id)->used_in_chapters, ElementsAre(ch->id));

  auto n = GetNovel(fs(), novel_.id);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->actual_chapter_count, 1);
  EXPECT_EQ(n->actual_word_count, CountWords("A 的正文"));
}

TEST_F(AssemblyTest, IntoAnExistingChapter) {
  Chapter c = MakeChapter("旧标题", "旧的正文", {"old-asset"});
  Scene a = MakeScene("第一段", {"c1"});
  Scene b = MakeScene("第二段", {"old-asset"});
  // For an existing chapter the volume argument has no effect, even though no such volume exists;
  // for a new chapter an unknown volume is an error.
  auto ch = AssembleScenes(fs(), novel_.id, {a.id, b.id}, c.id, "ignored-volume");
  ASSERT_TRUE(ch) << ch.error().message;

  auto stored = GetChapter(fs(), novel_.id, c.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content, "第一段\n\n第二段");
  EXPECT_EQ(stored->word_count, CountWords("第一段\n\n第二段"));
  EXPECT_EQ(stored->title, "旧标题");
  EXPECT_EQ(stored->draft, "draft text");
  EXPECT_EQ(stored->volume_id, c.volume_id);
  // Both the chapter and the second scene carry old-asset, and the merged list holds it once.
  EXPECT_THAT(stored->asset_ids, UnorderedElementsAre("old-asset", "c1"));
  EXPECT_EQ(stored->created_at.Unix(), c.created_at.Unix());

  // The replaced text is kept as a snapshot, and the totals follow the new text.
  auto snaps = ListSnapshots(fs(), novel_.id, c.id);
  ASSERT_TRUE(snaps);
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ((*snaps)[0].content, "旧的正文");
  EXPECT_EQ((*snaps)[0].word_count, CountWords("旧的正文"));
  EXPECT_EQ(GetNovel(fs(), novel_.id)->actual_word_count, stored->word_count);

  // A second assembly of the same scenes repeats no link and takes no snapshot of an equal text.
  ASSERT_TRUE(AssembleScenes(fs(), novel_.id, {a.id, b.id, a.id}, c.id, ""));
  // The scene is named twice in the list, so its text appears twice, but the link back to the
  // chapter is kept once.
  EXPECT_THAT(GetScene(fs(), novel_.id, a.id)->used_in_chapters, ElementsAre(c.id));
  EXPECT_THAT(GetScene(fs(), novel_.id, b.id)->used_in_chapters, ElementsAre(c.id));
  EXPECT_EQ(GetChapter(fs(), novel_.id, c.id)->content, "第一段\n\n第二段\n\n第一段");
  // The added third part changed the text, so the former text became the second snapshot. The same
  // call again gives an equal text, and the number stays at 2.
  EXPECT_EQ(ListSnapshots(fs(), novel_.id, c.id)->size(), 2u);
  ASSERT_TRUE(AssembleScenes(fs(), novel_.id, {a.id, b.id, a.id}, c.id, ""));
  EXPECT_EQ(ListSnapshots(fs(), novel_.id, c.id)->size(), 2u);
}

TEST_F(AssemblyTest, FailuresWriteNothing) {
  Scene a = MakeScene("text");
  auto missing = AssembleScenes(fs(), novel_.id, {a.id}, "no-such-chapter", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "chapter not found: no-such-chapter");
  auto bad_volume = AssembleScenes(fs(), novel_.id, {a.id}, "", "no-such-volume");
  ASSERT_FALSE(bad_volume);
  EXPECT_EQ(bad_volume.error().message, "volume not found: no-such-volume");
  // The scene itself is valid and only the target is wrong, so a link found here would mean that
  // scenes were touched before the target was checked.
  EXPECT_THAT(GetScene(fs(), novel_.id, a.id)->used_in_chapters, IsEmpty());
  EXPECT_THAT(*ListChapters(fs(), novel_.id), IsEmpty());
}

TEST_F(AssemblyTest, DeleteCleansChapterReferences) {
  Scene a = MakeScene("a");
  Scene b = MakeScene("b");
  Chapter c = MakeChapter("c", "正文");
  auto stored = GetChapter(fs(), novel_.id, c.id);
  ASSERT_TRUE(stored);
  // The scene is listed twice so that the deletion has to remove every mention: a, b, a must
  // become b alone.
  stored->scene_ids = {a.id, b.id, a.id};
  ASSERT_TRUE(writeChapterContent(fs(), *stored));
  // Read after the write above, so the comparison below covers only what DeleteScene changes.
  // Dropping a reference must not count as an edit, which is why updated_at has to stay equal.
  const auto before = GetChapter(fs(), novel_.id, c.id);

  ASSERT_TRUE(DeleteScene(fs(), novel_.id, a.id));
  auto after = GetChapter(fs(), novel_.id, c.id);
  ASSERT_TRUE(after);
  EXPECT_THAT(after->scene_ids, ElementsAre(b.id));
  EXPECT_EQ(after->content, before->content);
  EXPECT_EQ(after->word_count, before->word_count);
  EXPECT_TRUE(after->updated_at.SameAs(before->updated_at));
  EXPECT_FALSE(GetScene(fs(), novel_.id, a.id));

  // A scene whose file is gone still leaves the chapters, then fails.
  std::filesystem::remove(GetScenePath(fs(), novel_.id, b.id));
  auto gone = DeleteScene(fs(), novel_.id, b.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "scene not found: " + b.id);
  EXPECT_THAT(GetChapter(fs(), novel_.id, c.id)->scene_ids, IsEmpty());

  // Joined to the scene folder, this id would name the novel's own meta.md, so it has to be
  // refused before a file is removed.
  auto bad = DeleteScene(fs(), novel_.id, "../meta");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "scene not found: ../meta");
  EXPECT_TRUE(util::PathExists(NovelDir(novel_.id) + "/meta.md"));
}

// Files may grow to a few bytes only while this guard lives: every chapter rewrite then fails.
class TinyFileLimit {
 public:
  TinyFileLimit() {
    // By default this signal ends the process when a write passes the size limit. Ignored, it lets
    // the write fail with an error the store can report, so it is set before the limit drops.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit tiny = saved_;
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may raise
    // the soft one again.
    tiny.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  }
  // Undoes the steps in reverse, so the signal stays ignored for as long as the small limit holds.
  ~TinyFileLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(AssemblyTest, DeleteReportsAChapterThatCannotBeRewritten) {
  Scene a = MakeScene("a");
  Chapter c = MakeChapter("c", "正文");
  auto stored = GetChapter(fs(), novel_.id, c.id);
  stored->scene_ids = {a.id};
  ASSERT_TRUE(writeChapterContent(fs(), *stored));
  // Declared outside the block so that the result outlives the guard. The checks then run under
  // the normal limit, which matters because the limit covers the whole process, test output
  // written to a file included.
  util::Status st;
  {
    TinyFileLimit limit;
    st = DeleteScene(fs(), novel_.id, a.id);
  }
  ASSERT_FALSE(st);
  // Nothing is half done: the scene stays, and so does the chapter's reference to it.
  EXPECT_TRUE(GetScene(fs(), novel_.id, a.id));
  // The scene file may go only after the chapters are rewritten; the other order would leave a
  // chapter naming a scene that no longer exists.
  EXPECT_THAT(GetChapter(fs(), novel_.id, c.id)->scene_ids, ElementsAre(a.id));
}

}  // namespace
}  // namespace filestore
