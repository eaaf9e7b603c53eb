/*
 * Checks the snapshots of a chapter's text: how they are written, listed, restored and deleted.
 * Each case starts from one stored chapter and reads the results back through the store, or puts
 * hand-made files into the chapter's snapshot folder to control names and times exactly. Texts
 * reduces a listing to its contents in order, which is what the ordering cases compare.
 */
#include "filestore/snapshots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "support/store_fixture.h"

namespace filestore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SnapshotStoreTest : public testing_support::NovelTest {
 protected:
  // The base set-up comes first because the chapter needs its novel_. No volume is given here, yet
  // Dir builds its path from chapter_.volume_id and chapter_.id, so the case depends on
  // CreateChapter filling in both.
  void SetUp() override {
    NovelTest::SetUp();
    chapter_.novel_id = novel_;
    chapter_.title = "第一章";
    chapter_.content = "现在的正文";
    chapter_.word_count = CountWords(chapter_.content);
    chapter_.draft = "草稿";
    ASSERT_TRUE(CreateChapter(fs(), chapter_, ""));
  }
  std::string Dir() {
    return NovelDir(novel_) + "/volumes/" + chapter_.volume_id + "/chapters/" + chapter_.id + "/snapshots";
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    auto list = ListSnapshots(fs(), novel_, chapter_.id);
    // The error message is only evaluated when the check fails, so reading it here does not touch
    // a successful result.
    EXPECT_TRUE(list) << list.error().message;
    if (list) {
      for (const auto& s : *list) out.push_back(s.content);
    }
    return out;
  }
  Chapter chapter_;
};

TEST_F(SnapshotStoreTest, CreateWritesTheTimeNamedFileAndReadsBackTrimmed) {
  auto s = CreateSnapshot(fs(), novel_, chapter_.id, "\n旧的正文\n", 4);
  ASSERT_TRUE(s);
  // The returned snapshot keeps the text as it was passed in; only the copy read back from the
  // file is trimmed.
  EXPECT_EQ(s->content, "\n旧的正文\n");
  // The file name is the creation time in local time, with hyphens where a time normally has
  // colons.
  std::string name = s->created_at.Local().FormatLayout("YYYY-MM-DDThh-mm-ss") + ".md";
  EXPECT_TRUE(util::PathExists(Dir() + "/" + name));
  auto got = GetSnapshot(fs(), novel_, chapter_.id, s->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "旧的正文");
  EXPECT_EQ(got->word_count, 4);
  EXPECT_EQ(got->chapter_id, chapter_.id);

  auto zero = CreateSnapshot(fs(), novel_, chapter_.id, "", 0);
  ASSERT_TRUE(zero);
  auto list = ListSnapshots(fs(), novel_, chapter_.id);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);  // the same second twice: both kept
  for (const auto& e : std::filesystem::directory_iterator(Dir())) {
    std::string text = Read(e.path().string());
    // File names carry no id, so the file is recognised by the id in its text. A word count of 0
    // is left out of the file altogether.
    if (text.find(zero->id) != std::string::npos) {
      EXPECT_EQ(text.find("word_count"), std::string::npos);
    }
  }
}

TEST_F(SnapshotStoreTest, ListingIsNewestFirstAndSkipsWhatIsNoSnapshot) {
  auto file = [&](const std::string& id, const std::string& at, const std::string& chapter, const std::string& body) {
    return "---\nchapter_id: " + chapter + "\ncreated_at: \"" + at + "\"\nid: " + id + "\n---\n" + body + "\n";
  };
  Put(Dir() + "/a.md", file("s1", "2024-01-01T10:00:00+08:00", chapter_.id, "一"));
  // The file names another chapter, but the folder decides: it is listed, and its chapter_id comes
  // back as this chapter's.
  Put(Dir() + "/b.md", file("s3", "2024-01-03T10:00:00+08:00", "another-chapter", "三"));
  Put(Dir() + "/c.md", file("s2", "2024-01-02T10:00:00Z", chapter_.id, "二"));
  // A snapshot without a time sorts after all dated ones, and the fractional count 12.9 is cut to
  // 12, not rounded.
  Put(Dir() + "/d.md", "---\nid: s0\nword_count: 12.9\n---\n无时\n");
  Put(Dir() + "/e.txt", file("x1", "2024-02-01T00:00:00Z", chapter_.id, "txt"));
  Put(Dir() + "/f.md", "---\nid: [broken\n---\n坏\n");
  Put(Dir() + "/sub.md/g.md", file("x2", "2024-02-01T00:00:00Z", chapter_.id, "folder"));
  EXPECT_THAT(Texts(), ElementsAre("三", "二", "一", "无时"));
  auto list = ListSnapshots(fs(), novel_, chapter_.id);
  for (const auto& s : *list) EXPECT_EQ(s.chapter_id, chapter_.id);
  EXPECT_EQ(GetSnapshot(fs(), novel_, chapter_.id, "s0")->word_count, 12);
}

// Snapshots of one second list newest first too: the files the second one and later got ("-2",
// "-3", ...) sort before the first one's by name, not by when they were taken.
TEST_F(SnapshotStoreTest, SnapshotsOfOneSecondListNewestFirst) {
  // Each file gets the same created_at, so only the file name can decide the order.
  auto file = [&](const std::string& id, const std::string& body) {
    return "---\nchapter_id: " + chapter_.id + "\ncreated_at: \"2024-01-01T10:00:00Z\"\nid: " + id + "\n---\n" + body +
           "\n";
  };
  // The second's own digits are no suffix: the first file of a second lists last whatever its second.
  for (const char* second : {"00", "01", "07", "59"}) {
    SCOPED_TRACE(second);
    // The folder is emptied for each round, so only that round's four files are listed.
    std::filesystem::remove_all(Dir());
    std::filesystem::create_directories(Dir());
    // The suffix has to be compared as a number, since as text "-10" would come before "-2". The
    // stem's own last digits must not be taken for one: with second 59, the first file would count
    // as number 59 and list ahead of the tenth.
    std::string stem = Dir() + "/2024-01-01T10-00-" + second;
    Put(stem + ".md", file("s1", "first"));
    Put(stem + "-2.md", file("s2", "second"));
    Put(stem + "-3.md", file("s3", "third"));
    Put(stem + "-10.md", file("s10", "tenth"));
    EXPECT_THAT(Texts(), ElementsAre("tenth", "third", "second", "first"));
  }
}

TEST_F(SnapshotStoreTest, MissingFolderIsAnEmptyListButALookupFailure) {
  EXPECT_THAT(Texts(), IsEmpty());
  std::filesystem::remove_all(Dir());
  EXPECT_THAT(Texts(), IsEmpty());
  auto got = GetSnapshot(fs(), novel_, chapter_.id, "s1");
  ASSERT_FALSE(got);
  // A lookup in a missing folder passes on the system's ENOENT, which differs from the "snapshot
  // not found" given when the folder exists but the id does not.
  EXPECT_TRUE(got.error().sys_errno == ENOENT) << got.error().message;
  EXPECT_NE(got.error().message, "snapshot not found: s1");
  // Creation makes the folder again.
  EXPECT_TRUE(CreateSnapshot(fs(), novel_, chapter_.id, "x", 1));
}

TEST_F(SnapshotStoreTest, MissingChapterOrSnapshot) {
  // The unary plus turns each lambda into a plain function pointer; without it the four would have
  // different types and could not share one list.
  for (auto* op : {+[](FileStore& fs, const std::string& n) { return ListSnapshots(fs, n, "ghost").error(); },
                   +[](FileStore& fs, const std::string& n) { return GetSnapshot(fs, n, "ghost", "s").error(); },
                   +[](FileStore& fs, const std::string& n) { return CreateSnapshot(fs, n, "ghost", "t", 1).error(); },
                   +[](FileStore& fs, const std::string& n) { return RestoreSnapshot(fs, n, "ghost", "s").error(); }}) {
    EXPECT_EQ(op(fs(), novel_).message, "chapter not found: ghost");
  }
  // None of the four calls, creation included, may leave a folder behind for the unknown chapter.
  EXPECT_FALSE(util::PathExists(NovelDir(novel_) + "/volumes/" + chapter_.volume_id + "/chapters/ghost"));
  ASSERT_TRUE(CreateSnapshot(fs(), novel_, chapter_.id, "x", 1));
  auto st = RestoreSnapshot(fs(), novel_, chapter_.id, "nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "snapshot not found: nope");
  // A restore that fails must leave the chapter's text as it was.
  EXPECT_EQ(GetChapter(fs(), novel_, chapter_.id)->content, "现在的正文");
  EXPECT_EQ(DeleteSnapshot(fs(), novel_, chapter_.id, "nope").error().message, "snapshot not found: nope");
}

TEST_F(SnapshotStoreTest, RestoreCopiesTextAndCountAndKeepsTheReplacedText) {
  auto s = CreateSnapshot(fs(), novel_, chapter_.id, "旧的", 2);
  ASSERT_TRUE(s);
  auto before = GetChapter(fs(), novel_, chapter_.id);
  ASSERT_TRUE(RestoreSnapshot(fs(), novel_, chapter_.id, s->id));
  auto after = GetChapter(fs(), novel_, chapter_.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->content, "旧的");
  // The count is the one stored with the snapshot, while title and draft stay the chapter's own.
  EXPECT_EQ(after->word_count, 2);
  EXPECT_EQ(after->title, "第一章");
  EXPECT_EQ(after->draft, "草稿");
  // The time may be equal, since both changes can fall in the same instant, but it must not go
  // back.
  EXPECT_FALSE(after->updated_at < before->updated_at);
  // The replaced text is kept, so the restore can be undone; the restored snapshot stays.
  EXPECT_THAT(Texts(), ::testing::UnorderedElementsAre("旧的", "现在的正文"));

  // Restoring the text the chapter already has keeps nothing more.
  ASSERT_TRUE(RestoreSnapshot(fs(), novel_, chapter_.id, s->id));
  EXPECT_EQ(Texts().size(), 2u);
}

TEST_F(SnapshotStoreTest, DeleteRemovesOneFile) {
  // Both snapshots may be taken within the same second, so the deletion has to pick its file by id
  // and not by time.
  auto a = CreateSnapshot(fs(), novel_, chapter_.id, "a", 1);
  auto b = CreateSnapshot(fs(), novel_, chapter_.id, "b", 1);
  ASSERT_TRUE(DeleteSnapshot(fs(), novel_, chapter_.id, a->id));
  EXPECT_THAT(Texts(), ElementsAre("b"));
}

}  // namespace
}  // namespace filestore
