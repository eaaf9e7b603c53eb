/*
 * Runs the chapter store on a real folder and checks it from three sides: the novel's listing,
 * lookup by id or position, and the files themselves. Tests make volumes and chapters through the
 * store, or write content.md and meta.md by hand to reach states that normal calls do not leave
 * behind. The volume's chapter_orders list ties these together: creation adds to it, deletion
 * takes from it, and the listing walks it before it turns to folders it does not name. Order of
 * calls matters, because ids and volume ids are filled in by creation and paths can be built only
 * afterwards.
 */
#include "filestore/chapters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filestore/novels.h"
#include "support/store_fixture.h"
#include "filestore/scenes.h"
#include "filestore/snapshots.h"
#include "filestore/volumes.h"

namespace filestore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class ChapterStoreTest : public testing_support::NovelTest {
 protected:
  // Gives back the chapter as creation left it, with the id and volume id filled in, so a test can
  // build its folder path. An empty volume leaves the choice to the store, and an empty after puts
  // the chapter last. A failed creation is recorded but does not stop the test, since a fatal
  // assertion cannot be used in a function that returns a value.
  Chapter Make(const std::string& title, const std::string& volume = "", const std::string& after = "",
               const std::string& content = "") {
    Chapter c;
    c.novel_id = novel_;
    c.volume_id = volume;
    c.title = title;
    c.content = content;
    c.word_count = CountWords(content);
    EXPECT_TRUE(CreateChapter(fs(), c, after));
    return c;
  }
  // Folds title and position into one string, such as "b1@4", so a single matcher checks both the
  // order and the numbering. A failed listing is recorded and gives an empty list.
  std::vector<std::string> Listing() {
    std::vector<std::string> out;
    auto list = ListChapters(fs(), novel_);
    EXPECT_TRUE(list) << list.error().message;
    if (list) {
      for (const auto& c : *list) out.push_back(c.title + "@" + std::to_string(c.index));
    }
    return out;
  }
  // Spells out the folder layout by hand, so file checks do not lean on the store's own path
  // functions.
  std::string ChapterDir(const std::string& vol, const std::string& id) {
    return NovelDir(novel_) + "/volumes/" + vol + "/chapters/" + id;
  }
};

TEST_F(ChapterStoreTest, IndexRunsAcrossVolumesInReadingOrder) {
  Volume a = MakeVolume("A");
  Volume b = MakeVolume("B");
  for (auto t : {"a1", "a2", "a3"}) Make(t, a.id);
  // Volume A holds three chapters, so the first one of B gets 3 + 1 = 4; numbering does not start
  // again in a new volume.
  Chapter b1 = Make("b1", b.id);
  Make("b2", b.id);
  EXPECT_THAT(Listing(), ElementsAre("a1@1", "a2@2", "a3@3", "b1@4", "b2@5"));
  auto got = GetChapter(fs(), novel_, b1.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->index, 4);
  EXPECT_EQ(got->volume_id, b.id);
  auto by_index = GetChapterByIndex(fs(), novel_, 4);
  ASSERT_TRUE(by_index);
  EXPECT_EQ(by_index->id, b1.id);
  // With five chapters the valid positions are 1 to 5, and these two lie just outside at either
  // end.
  for (int64_t bad : {0, 6}) {
    auto miss = GetChapterByIndex(fs(), novel_, bad);
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().message, "chapter not found at index " + std::to_string(bad));
  }
}

TEST_F(ChapterStoreTest, ListingFollowsOrdersThenUnlistedFoldersAndSkipsWhatDoesNotRead) {
  Volume a = MakeVolume("A");
  Make("a1", a.id);
  Make("a2", a.id);
  // Written past CreateChapter, so the volume's order does not name it, yet its record is good and
  // it must be listed. The next two cannot be listed: one has an unclosed bracket in its
  // frontmatter, the other is a folder with no content.md.
  Put(ChapterDir(a.id, "loose") + "/content.md", "---\nid: loose\ntitle: loose\n---\n");
  Put(ChapterDir(a.id, "broken") + "/content.md", "---\nid: [x\n---\n");
  ASSERT_TRUE(util::MakeDirs(ChapterDir(a.id, "empty")));
  Volume va = *GetVolume(fs(), novel_, a.id);
  // An id in the order with no folder behind it. At the front it would push a1 to position 2 if
  // skipped entries still used up a number.
  va.chapter_orders.insert(va.chapter_orders.begin(), "ghost");
  ASSERT_TRUE(writeVolumeMeta(fs(), va));
  EXPECT_THAT(Listing(), ElementsAre("a1@1", "a2@2", "loose@3"));
  // A file that exists but does not parse is a parse error, not a missing chapter.
  auto broken = GetChapter(fs(), novel_, "broken");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message, HasSubstr("failed to parse frontmatter"));
  // The order still names this id, but lookup goes by what is on disk, so it counts as missing.
  auto ghost = GetChapter(fs(), novel_, "ghost");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message, "chapter not found: ghost");
}

// Chapters on disk that the order does not name yet (an import cut short, a chapter whose id has
// not joined the order) follow the named ones by stored index, then creation time, then id, so
// the listing reads as the book's first chapters whatever their folders are called.
TEST_F(ChapterStoreTest, ChaptersTheOrderDoesNotNameFollowByIndexThenCreationThenId) {
  struct Loose {
    const char* folder;  // the folder's name is also the chapter's id
    int index;
    const char* created;
  };
  struct Case {
    const char* name;
    std::vector<Loose> loose;
    std::vector<std::string> want;  // after the named chapters n1 and n2
  };
  // The named chapters n1 and n2 take positions 1 and 2, so most stored indexes here start at 3.
  // In each case the wanted order differs from the order of writing or of folder names, so a
  // listing that fell back on the wrong key would fail.
  const Case cases[] = {
      {"by stored index, not by folder name",
       {{"z", 3, "2024-01-01T00:00:00Z"}, {"a", 5, "2024-01-01T00:00:00Z"}, {"m", 4, "2024-01-01T00:00:00Z"}},
       {"z", "m", "a"}},
      {"same index: by creation time",
       {{"b", 3, "2024-01-01T00:00:09Z"}, {"c", 3, "2024-01-01T00:00:01Z"}, {"a", 3, "2024-01-01T00:00:05Z"}},
       {"c", "a", "b"}},
      {"same index and time: by id",
       {{"y", 3, "2024-01-01T00:00:00Z"}, {"w", 3, "2024-01-01T00:00:00Z"}, {"x", 3, "2024-01-01T00:00:00Z"}},
       {"w", "x", "y"}},
      {"no stored index comes first",
       {{"a", 4, "2024-01-01T00:00:00Z"}, {"b", 0, "2024-01-01T00:00:00Z"}},
       {"b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and store for each case, so loose chapters from one case cannot show up in the
    // next.
    testing_support::TempDir tmp("quillory-loose");
    auto store = FileStore::Open(tmp.Sub("data"));
    ASSERT_TRUE(store);
    Novel n;
    n.title = "书";
    ASSERT_TRUE(CreateNovel(**store, n));
    Volume v;
    v.novel_id = n.id;
    ASSERT_TRUE(CreateVolume(**store, v));
    for (const char* t : {"n1", "n2"}) {
      Chapter ch;
      ch.novel_id = n.id;
      ch.volume_id = v.id;
      ch.title = t;
      ASSERT_TRUE(CreateChapter(**store, ch, ""));
    }
    for (const auto& l : c.loose) {
      // Going straight to disk keeps these ids out of chapter_orders; CreateChapter would have
      // added them and the tie-break rules would not come into play.
      std::string dir = GetChapterPath(**store, n.id, v.id, l.folder);
      ASSERT_TRUE(util::MakeDirs(dir));
      ASSERT_TRUE(util::WriteFileAtomic(dir + "/content.md", std::string("---\ncreated_at: ") + l.created +
                                                                 "\nid: " + l.folder + "\nindex: " +
                                                                 std::to_string(l.index) + "\ntitle: " + l.folder +
                                                                 "\n---\n"));
    }
    std::vector<std::string> want{"n1", "n2"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    // The same from a store that has the novel in memory and from one opened afresh.
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) {
        // Open runs before its result replaces the old value, so without this reset the first
        // store would still be alive while the second one opens the same folder.
        store->reset();  // one store at a time on the folder
        store = FileStore::Open(tmp.Sub("data"));
      }
      ASSERT_TRUE(store);
      auto list = ListChapters(**store, n.id);
      ASSERT_TRUE(list);
      std::vector<std::string> got;
      for (const auto& ch : *list) got.push_back(ch.title);
      EXPECT_EQ(got, want) << "pass " << pass;
    }
  }
}

// A stored index rewritten by hand moves a chapter the order does not name.
TEST_F(ChapterStoreTest, AChangedStoredIndexMovesAChapterTheOrderDoesNotName) {
  Volume a = MakeVolume("A");
  Make("n1", a.id);
  Put(ChapterDir(a.id, "p") + "/content.md", "---\nid: p\nindex: 2\ntitle: p\n---\n");
  Put(ChapterDir(a.id, "q") + "/content.md", "---\nid: q\nindex: 3\ntitle: q\n---\n");
  EXPECT_THAT(Listing(), ElementsAre("n1@1", "p@2", "q@3"));
  // The store has already listed this file once, so the new index must be picked up from disk. p
  // sorts after q because 9 > 3, but it is shown at position 3: the stored index decides the
  // order, not the number given out.
  Put(ChapterDir(a.id, "p") + "/content.md", "---\nid: p\nindex: 9\ntitle: p\n---\n");
  EXPECT_THAT(Listing(), ElementsAre("n1@1", "q@2", "p@3"));
}

TEST_F(ChapterStoreTest, VolumeOutsideTheNovelOrderIsNotListedButItsChaptersAreFound) {
  Volume a = MakeVolume("A");
  Make("a1", a.id);
  // Writing the meta file by hand leaves the novel's own volume order without this volume. The
  // listing follows that order, while lookup by id still reaches the chapter.
  Put(NovelDir(novel_) + "/volumes/hidden/meta.md", "---\nid: hidden\n---\n");
  Put(ChapterDir("hidden", "h1") + "/content.md", "---\nid: h1\nindex: 42\ntitle: h1\n---\n正文\n");
  EXPECT_THAT(Listing(), ElementsAre("a1@1"));
  auto h = GetChapter(fs(), novel_, "h1");
  ASSERT_TRUE(h);
  // The chapter has no place in the listing to take a number from, so the stored one comes back
  // unchanged.
  EXPECT_EQ(h->index, 42);
  EXPECT_EQ(h->content, "正文");
}

TEST_F(ChapterStoreTest, TextIsStoredWithALineBreakAndReadBackTrimmed) {
  std::string text = "  第一章\n\n正文  ";
  Chapter c = Make("t", "", "", text);
  // The count is taken on the trimmed text: three characters, two line breaks and two characters
  // make 7. The outer spaces do not count, the inner line breaks do.
  EXPECT_EQ(c.word_count, 7);
  // The file keeps the text as given, with its trailing spaces, and adds one line break. Trimming
  // happens on reading, and only at the end.
  std::string file = Read(ChapterDir(c.volume_id, c.id) + "/content.md");
  EXPECT_TRUE(file.ends_with("---\n  第一章\n\n正文  \n")) << file;
  EXPECT_EQ(GetChapter(fs(), novel_, c.id)->content, "  第一章\n\n正文") << "the first line keeps its indent";
  auto listed = ListChapters(fs(), novel_);
  ASSERT_TRUE(listed);
  // Listed chapters come without their text, so a caller who needs it must fetch the chapter. The
  // word count is still there because it is stored in the record.
  EXPECT_EQ(listed->front().content, "");
  EXPECT_EQ(listed->front().word_count, 7);
}

TEST(CountWordsTest, CountsCodePointsOfTheTrimmedText) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // Trimming covers the ideographic space and the no-break space as well as ASCII blanks. Inner
  // blanks count, so "a, b" gives 4, and a byte that is not valid UTF-8 counts as one. The last
  // literal is split because a hex escape would otherwise take in the following b as another
  // digit.
  std::vector<Case> cases = {
      {"", 0},
      {" \t\n\u3000\u00a0", 0},
      {"  第一章\n\n正文  ", 7},
      {"a, b", 4},
      {"\u3000你好\u3000", 2},
      {"a\xff" "b", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(CountWords(c.text), c.want) << c.text;
}

TEST_F(ChapterStoreTest, FirstChapterOfANovelWithoutVolumesMakesTheFirstVolume) {
  // No volume is named and the novel has none, so this call has to make one. The second call must
  // reuse it, or the size check below would find two.
  Chapter c1 = Make("c1");
  Chapter c2 = Make("c2");
  auto vols = ListVolumes(fs(), novel_);
  ASSERT_TRUE(vols);
  ASSERT_EQ(vols->size(), 1u);
  EXPECT_EQ(vols->front().title, "第一卷");
  EXPECT_EQ(vols->front().volume_num, 1);
  EXPECT_EQ(c1.volume_id, vols->front().id);
  EXPECT_EQ(c2.volume_id, vols->front().id);
  EXPECT_THAT(vols->front().chapter_orders, ElementsAre(c1.id, c2.id));
  EXPECT_TRUE(util::IsDir(ChapterDir(c1.volume_id, c1.id) + "/snapshots"));
}

TEST_F(ChapterStoreTest, PlacementAfterAChapter) {
  Volume a = MakeVolume("A");
  Chapter c1 = Make("c1", a.id);
  Make("c2", a.id);
  // Placed after c1, so it lands before c2 although it was made later. An after id that the volume
  // does not list is no error: c4 simply goes last.
  Make("c3", a.id, c1.id);
  Make("c4", a.id, "not-listed");
  EXPECT_THAT(Listing(), ElementsAre("c1@1", "c3@2", "c2@3", "c4@4"));
}

TEST_F(ChapterStoreTest, UnknownVolumeFailsBeforeAnythingIsWritten) {
  MakeVolume("A");
  // The name ".." needs its own check, because volumes/.. is the novel's folder and does exist; a
  // bare test for a directory would accept it.
  for (std::string vol : {"nope", ".."}) {
    Chapter c;
    c.novel_id = novel_;
    c.volume_id = vol;
    c.title = "x";
    auto st = CreateChapter(fs(), c, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "volume not found: " + vol);
    EXPECT_FALSE(util::PathExists(NovelDir(novel_) + "/volumes/nope"));
  }
  EXPECT_THAT(Listing(), IsEmpty());
}

TEST_F(ChapterStoreTest, UpdateKeepsCreationTimeAndNeverCreates) {
  Chapter c = Make("c1");
  Chapter change = c;
  // A caller's creation time must be ignored in favour of the stored one. The volume id emptied on
  // the next line must be found by the store and filled back in.
  change.created_at = util::Time::FromUnix(7);
  change.volume_id = "";
  change.title = "c1b";
  change.content = "新";
  ASSERT_TRUE(UpdateChapter(fs(), change));
  EXPECT_EQ(change.volume_id, c.volume_id);
  auto stored = GetChapter(fs(), novel_, c.id);
  EXPECT_EQ(stored->title, "c1b");
  EXPECT_EQ(stored->content, "新");
  EXPECT_EQ(stored->created_at.Format(), c.created_at.Format());

  // With the chapter gone, an update has to fail and leave no folder behind. Otherwise a late save
  // could bring a deleted chapter back.
  ASSERT_TRUE(DeleteChapter(fs(), novel_, c.id));
  auto st = UpdateChapter(fs(), change);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "chapter not found: " + c.id);
  EXPECT_FALSE(util::PathExists(ChapterDir(c.volume_id, c.id)));
}

TEST_F(ChapterStoreTest, FieldsRoundTripThroughTheFile) {
  Chapter c;
  c.novel_id = novel_;
  // A title that looks like a number and a summary that looks like a boolean must come back as
  // text, so the writer has to keep them apart from real numbers and booleans.
  c.title = "2024";
  c.summary = "true";
  c.draft = "草稿\n第二行";
  // This moment is 13:07:09 in UTC and is read back as 21:07:09+08:00, so the offset is stored
  // along with the instant.
  c.draft_updated_at = util::Time::FromUnix(1709644029, 0, 8 * 3600);
  c.status = "draft";
  c.outline_summary = "os";
  c.outline_core_event = "ce";
  c.outline_scene_breakdown = "sb";
  c.outline_hook = "hk";
  c.outline_pacing = "pc";
  c.outline_volume_name = "vn";
  c.asset_ids = {"a1", "a2"};
  c.scene_ids = {"s1"};
  // An entry with an empty first field must be kept, not dropped as blank.
  c.quest_progress = {{"q1", "half"}, {"", "only progress"}};
  ASSERT_TRUE(CreateChapter(fs(), c, ""));
  auto got = GetChapter(fs(), novel_, c.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "2024");
  EXPECT_EQ(got->summary, "true");
  EXPECT_EQ(got->draft, "草稿\n第二行");
  EXPECT_EQ(got->draft_updated_at.Format(), "2024-03-05T21:07:09+08:00");
  EXPECT_EQ(got->outline_volume_name, "vn");
  EXPECT_THAT(got->asset_ids, ElementsAre("a1", "a2"));
  EXPECT_THAT(got->scene_ids, ElementsAre("s1"));
  EXPECT_THAT(got->quest_progress, ElementsAre(QuestProgress{"q1", "half"}, QuestProgress{"", "only progress"}));
}

TEST_F(ChapterStoreTest, DeleteCleansSceneLinksAndSurvivesMissingScenes) {
  Scene s;
  s.novel_id = novel_;
  s.title = "场景";
  ASSERT_TRUE(CreateScene(fs(), s));
  Chapter c;
  c.novel_id = novel_;
  c.title = "c";
  // The first id belongs to no scene. Deletion must pass over it and still reach the real scene
  // behind it.
  c.scene_ids = {"gone-scene", s.id};
  ASSERT_TRUE(CreateChapter(fs(), c, ""));
  Chapter other = Make("other");
  // The chapter is listed twice, on both sides of another one, so cleaning has to remove each
  // occurrence and leave the other id. The link is set only now because the chapter ids did not
  // exist when the scene was made.
  s.used_in_chapters = {c.id, other.id, c.id};
  ASSERT_TRUE(UpdateScene(fs(), s));

  ASSERT_TRUE(DeleteChapter(fs(), novel_, c.id));
  EXPECT_FALSE(util::PathExists(ChapterDir(c.volume_id, c.id)));
  EXPECT_THAT(GetScene(fs(), novel_, s.id)->used_in_chapters, ElementsAre(other.id));
  EXPECT_THAT(GetVolume(fs(), novel_, c.volume_id)->chapter_orders, ElementsAre(other.id));
  auto again = DeleteChapter(fs(), novel_, c.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "chapter not found: " + c.id);
}

TEST_F(ChapterStoreTest, SkeletonLivesBesideTheChapter) {
  Chapter c = Make("c");
  auto none = GetSkeleton(fs(), c);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().IsNotExist());
  // Unlike chapter content, a skeleton is kept exactly as given: leading spaces and the final line
  // break come back untouched.
  ASSERT_TRUE(SaveSkeleton(fs(), c, "  骨架\n"));
  EXPECT_EQ(*GetSkeleton(fs(), c), "  骨架\n");
  Chapter ghost = c;
  // The volume is real but the chapter is not, so saving must fail without making a folder for it.
  ghost.id = "ghost";
  EXPECT_FALSE(SaveSkeleton(fs(), ghost, "x"));
  EXPECT_FALSE(util::PathExists(ChapterDir(c.volume_id, "ghost")));
}

TEST_F(ChapterStoreTest, IdsThatAreNoPlainNameFindNothing) {
  Chapter c = Make("c");
  // A decoy: the id ".." would lead from the chapters folder to the volume folder, where this file
  // would be read as a chapter if ids were joined to paths unchecked.
  Put(NovelDir(novel_) + "/volumes/" + c.volume_id + "/content.md", "---\nid: x\n---\n");
  for (std::string bad : std::vector<std::string>{"..", ".", "", "a/b", "../" + c.id}) {
    SCOPED_TRACE(bad);
    auto got = GetChapter(fs(), novel_, bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "chapter not found: " + bad);
    EXPECT_FALSE(DeleteChapter(fs(), novel_, bad));
  }
  // Deleting through ".." or "." would have taken away the whole volume or all its chapters, so
  // both files must still be there after the loop.
  EXPECT_TRUE(util::PathExists(NovelDir(novel_) + "/volumes/" + c.volume_id + "/meta.md"));
  EXPECT_TRUE(util::PathExists(ChapterDir(c.volume_id, c.id) + "/content.md"));
  Chapter bad;
  bad.novel_id = novel_;
  // Creation checks an id supplied by the caller too, and reports it with the same message as a
  // lookup.
  bad.id = "../x";
  auto st = CreateChapter(fs(), bad, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "chapter not found: ../x");
}

TEST_F(ChapterStoreTest, MissingNovelFailsListingAndLookup) {
  auto list = ListChapters(fs(), "nope");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "novel not found: nope");
  EXPECT_FALSE(GetChapter(fs(), "nope", "c"));
}

// The path of a chapter's files is built from the ids alone: a novel with no volume on disk
// still names its folders, and nothing is made or listed for it.
TEST_F(ChapterStoreTest, PathsAreBuiltFromTheIdsAlone) {
  // The novel is never created, so the expected paths can come only from joining ids, and the last
  // check shows that asking for a path makes no folder.
  const std::string base = Path("novels/void/volumes/v1/chapters");
  struct Case {
    std::string got, want;
  } cases[] = {
      {GetChaptersPath(fs(), "void", "v1"), base},
      {GetChapterPath(fs(), "void", "v1", "c1"), base + "/c1"},
      {GetChapterSkeletonPath(fs(), "void", "v1", "c1"), base + "/c1/skeleton.md"},
      {GetSnapshotsPath(fs(), "void", "v1", "c1"), base + "/c1/snapshots"},
      {GetVolumePath(fs(), "void", "v1"), Path("novels/void/volumes/v1")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_FALSE(util::PathExists(NovelDir("void")));
}

}  // namespace
}  // namespace filestore
