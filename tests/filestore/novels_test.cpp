/*
 * Runs the novel functions of the store against a real folder and checks both the records they
 * return and the text of "meta.md". Records come in two ways: Make goes through CreateNovel, while
 * Put writes a "meta.md" by hand, so that reading is tested apart from writing. Later tests look
 * past the record, at inodes, open descriptors and the mutex of each novel, for what a call leaves
 * behind. The last test builds its prompt from a Novel alone and needs no store.
 */
#include "filestore/novels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "filestore/ailog.h"
#include "support/store_fixture.h"

namespace filestore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class NovelStoreTest : public testing_support::StoreTest {
 protected:
  // The novel comes back with the id and times that CreateNovel filled in. A fatal ASSERT cannot
  // stand here, since it needs a function that returns void.
  Novel Make(const std::string& title) {
    Novel n;
    n.title = title;
    EXPECT_TRUE(CreateNovel(fs(), n));
    return n;
  }
};

TEST_F(NovelStoreTest, CreateWritesFoldersAndOnlyTheKeysThatHoldValues) {
  Novel n;
  n.title = "星河";
  n.description = "一段简介";
  n.target_words = 1000;
  ASSERT_TRUE(CreateNovel(fs(), n));
  EXPECT_EQ(n.id.size(), 36u);
  EXPECT_FALSE(n.created_at.IsZero());
  // Equal times at creation let one text, t, stand for both in the comparison below.
  EXPECT_TRUE(n.created_at == n.updated_at);
  EXPECT_TRUE(util::IsDir(NovelDir(n.id) + "/volumes"));
  EXPECT_TRUE(util::IsDir(NovelDir(n.id) + "/assets"));
  std::string t = n.created_at.Format();
  // The whole file is compared, which fixes the order of the keys and the quotes around times.
  // Booleans are written even when false, while an unset number or list, such as words_per_chapter
  // or tags, leaves no key. The description is the body, not a key.
  EXPECT_EQ(Read(NovelDir(n.id) + "/meta.md"),
            "---\nauto_learn_style: false\ncreated_at: \"" + t + "\"\nid: " + n.id +
                "\ntarget_words: 1000\ntitle: 星河\nupdated_at: \"" + t +
                "\"\nuse_volumes: false\n---\n一段简介\n");
}

// Every case goes into the same folder "n1", each file replacing the one before.
TEST_F(NovelStoreTest, ReadingMetaFollowsTheTypeOfEachValue) {
  struct Case {
    std::string name;
    std::string file;
    std::function<void(const Novel&)> check;
  };
  std::vector<Case> cases = {
      {"no front matter: all empty, description is the trimmed text", "\n\n  正文 \n\n",
       [](const Novel& n) {
         // The id stays empty although the folder is called "n1", so a reader must not count on an
         // id being there.
         EXPECT_EQ(n.id, "");
         EXPECT_EQ(n.description, "正文");
       }},
      {"a description key wins over the body", "---\ndescription: 键里的\n---\n正文里的\n",
       [](const Novel& n) { EXPECT_EQ(n.description, "键里的"); }},
      {"an empty description key gives the body", "---\ndescription: \"\"\n---\n正文\n",
       [](const Novel& n) { EXPECT_EQ(n.description, "正文"); }},
      {"a real number is cut toward zero, a quoted number is no number",
       "---\ntarget_words: 1500000.9\nwords_per_chapter: \"3000\"\n---\n",
       [](const Novel& n) {
         // 1500000.9 becomes 1500000. The quoted "3000" is a text, so the number keeps its zero
         // and the reading still succeeds.
         EXPECT_EQ(n.target_words, 1500000);
         EXPECT_EQ(n.words_per_chapter, 0);
       }},
      {"a quoted boolean reads false", "---\nuse_volumes: \"true\"\nauto_learn_style: true\n---\n",
       [](const Novel& n) {
         // A text never counts as a boolean, even when it spells "true"; the unquoted true in the
         // same file does.
         EXPECT_FALSE(n.use_volumes);
         EXPECT_TRUE(n.auto_learn_style);
       }},
      {"tags keep only texts; a single text is no list", "---\ntags:\n  - a\n  - 1\n  - b\nvolume_orders: v1\n---\n",
       [](const Novel& n) {
         // The 1 is a number in YAML and is dropped, leaving "a" and "b" in their order. The bare
         // v1 is one text where a list is expected, so it gives an empty list, not a list of one.
         EXPECT_THAT(n.tags, ElementsAre("a", "b"));
         EXPECT_THAT(n.volume_orders, IsEmpty());
       }},
      {"the stored id is taken, not the folder name", "---\nid: other\n---\n",
       [](const Novel& n) { EXPECT_EQ(n.id, "other"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(NovelDir("n1") + "/meta.md", c.file);
    // A new record for each case, so that no value of the case before can pass for one that was
    // read.
    Novel n;
    ASSERT_TRUE(readNovelMeta(NovelDir("n1"), n));
    c.check(n);
  }
}

TEST_F(NovelStoreTest, DescriptionKeyIsDroppedAtTheNextWrite) {
  Put(NovelDir("n1") + "/meta.md", "---\nid: n1\ndescription: 键里的\n---\n正文里的\n");
  auto n = GetNovel(fs(), "n1");
  ASSERT_TRUE(n);
  // The reading preferred the key to the body, so this write puts the key's text into the body and
  // the key is not needed again.
  ASSERT_TRUE(UpdateNovel(fs(), *n));
  std::string text = Read(NovelDir("n1") + "/meta.md");
  EXPECT_EQ(text.find("description"), std::string::npos);
  EXPECT_NE(text.find("---\n键里的\n"), std::string::npos);
}

TEST_F(NovelStoreTest, ListingSkipsWhatIsNoNovelAndPutsTheLatestFirst) {
  auto empty = ListNovels(fs());
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());

  Put(NovelDir("old") + "/meta.md", "---\nid: old\nupdated_at: \"2024-01-01T00:00:00Z\"\n---\n");
  // 08:00 at +08:00 is midnight UTC on the first of March, later than the January time of "old",
  // so "new" comes first.
  Put(NovelDir("new") + "/meta.md", "---\nid: new\nupdated_at: \"2024-03-01T08:00:00+08:00\"\n---\n");
  // Three things that must not end up in the list: front matter that does not parse, a folder
  // without "meta.md", and a file lying directly in "novels".
  Put(NovelDir("bad") + "/meta.md", "---\nid: [unclosed\n---\n");
  ASSERT_TRUE(util::MakeDirs(NovelDir("bare")));
  Put(Path("novels/stray.md"), "---\nid: stray\n---\n");
  auto list = ListNovels(fs());
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& n : *list) ids.push_back(n.id);
  EXPECT_THAT(ids, ElementsAre("new", "old"));

  // The listing passes over the broken novel in silence, but asking for it by id reports the parse
  // failure, which keeps a damaged record apart from a missing one.
  auto bad = GetNovel(fs(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, ::testing::HasSubstr("failed to parse frontmatter"));
}

TEST_F(NovelStoreTest, MissingNovelsFolderListsNothing) {
  std::filesystem::remove_all(Path("novels"));
  auto list = ListNovels(fs());
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, IsEmpty());
}

TEST_F(NovelStoreTest, UpdateKeepsCreationTimeAndWritesTheRecordWhole) {
  Novel n = Make("一");
  Novel change = n;
  // A creation time of 1970 in the caller's record must lose to the stored one. The update also
  // puts the stored time back into the record passed in, which is why it is checked there first.
  change.created_at = util::Time::FromUnix(1000);
  change.title = "二";
  change.volume_orders = {"v1"};
  change.actual_word_count = 9;
  ASSERT_TRUE(UpdateNovel(fs(), change));
  EXPECT_EQ(change.created_at.Format(), n.created_at.Format());
  auto stored = GetNovel(fs(), n.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "二");
  EXPECT_THAT(stored->volume_orders, ElementsAre("v1"));
  EXPECT_EQ(stored->actual_word_count, 9);
  EXPECT_EQ(stored->created_at.Format(), n.created_at.Format());

  Novel missing;
  missing.id = "nope";
  auto st = UpdateNovel(fs(), missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "novel not found: nope");
  // An update never creates: the unknown id gets an error and no folder.
  EXPECT_FALSE(util::PathExists(NovelDir("nope")));
}

TEST_F(NovelStoreTest, VolumeOrderEdits) {
  Novel n = Make("书");
  std::string meta = NovelDir(n.id) + "/meta.md";
  ASSERT_TRUE(AddVolumeToNovel(fs(), n.id, "v1"));
  ASSERT_TRUE(AddVolumeToNovel(fs(), n.id, "v2"));
  // The inode tells whether the file was written again: a save puts a new file in its place, so an
  // equal number means that no save took place.
  ino_t before = Inode(meta);
  ASSERT_TRUE(AddVolumeToNovel(fs(), n.id, "v1"));  // already listed: nothing written
  EXPECT_EQ(Inode(meta), before);
  EXPECT_THAT(GetNovel(fs(), n.id)->volume_orders, ElementsAre("v1", "v2"));

  ASSERT_TRUE(RemoveVolumeFromNovel(fs(), n.id, "zz"));  // not listed: still rewritten
  EXPECT_NE(Inode(meta), before);
  ASSERT_TRUE(RemoveVolumeFromNovel(fs(), n.id, "v1"));
  ASSERT_TRUE(RemoveVolumeFromNovel(fs(), n.id, "v2"));
  // An order that has become empty takes its key out of the file, just as a list that was never
  // set.
  EXPECT_EQ(Read(meta).find("volume_orders"), std::string::npos);

  auto st = AddVolumeToNovel(fs(), "nope", "v1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "novel not found: nope");
}

TEST_F(NovelStoreTest, DeleteRemovesTheFolderAndAMissingNovelIsNoFailure) {
  Novel n = Make("书");
  ASSERT_TRUE(DeleteNovel(fs(), n.id));
  EXPECT_FALSE(util::PathExists(NovelDir(n.id)));
  EXPECT_TRUE(DeleteNovel(fs(), n.id));
  // Nothing is kept of a deleted novel, its mutex included.
  EXPECT_FALSE(fs().HasNovelLock(n.id));
}

// The deletion lets go of the novel's call log: no descriptor of the removed log stays open, and
// an entry handed to the writer of before makes no part of the novel again.
TEST_F(NovelStoreTest, DeleteDropsTheCallLogWriter) {
  Novel n = Make("有日志的书");
  auto w = GetAILogger(fs(), n.id);
  ASSERT_TRUE(w) << w.error().message;
  AILogEntry e;
  e.model = "m";
  ASSERT_TRUE((*w)->Log(e));
  // Counts this process's descriptors on a call log through the links in /proc, so it works on
  // Linux only. The link of a removed file still holds its old path, with a mark after it, hence
  // the search for a part of the text. The error code keeps a link that cannot be read from
  // throwing.
  auto open_logs = [] {
    int count = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(fd.path(), ec);
      if (!ec && target.string().find("ai_logs.jsonl") != std::string::npos) ++count;
    }
    return count;
  };
  // Proves that the count sees the open writer; without it, the zero after the deletion would show
  // nothing.
  ASSERT_EQ(open_logs(), 1);
  ASSERT_TRUE(DeleteNovel(fs(), n.id));
  EXPECT_EQ(open_logs(), 0);
  AILogEntry late;
  late.model = "m";
  // The test still holds the writer, so the object outlives the deletion and has to refuse the
  // entry itself.
  EXPECT_FALSE((*w)->Log(late));
  EXPECT_FALSE(util::PathExists(NovelDir(n.id)));
}

// A novel's mutex stays while the novel is there; the mutex of an id that names no novel goes
// once nobody holds it.
TEST_F(NovelStoreTest, OnlyNovelsThatAreThereKeepTheirMutex) {
  Novel kept = Make("在");
  for (bool there : {true, false}) {
    const std::string id = there ? kept.id : util::GenerateID();
    SCOPED_TRACE(there ? "a novel" : "an id of no novel");
    Novel change;
    change.id = id;
    change.title = "改";
    EXPECT_EQ(static_cast<bool>(UpdateNovel(fs(), change)), there);
    EXPECT_EQ(fs().HasNovelLock(id), there);
    // Creating a volume is a second way to reach the novel's mutex, so the same id is checked
    // again after it.
    Volume v;
    v.novel_id = id;
    v.title = "卷";
    EXPECT_EQ(static_cast<bool>(CreateVolume(fs(), v)), there);
    EXPECT_EQ(fs().HasNovelLock(id), there);
    // A volume asked for a novel that is not there makes nothing of it.
    EXPECT_EQ(util::PathExists(NovelDir(id)), there);
  }
}

TEST_F(NovelStoreTest, IdsThatAreNoPlainNameTouchNothing) {
  Novel keep = Make("留");
  // Joined to the novels folder, ".." would name the folder above it, and "." or the empty id the
  // folder itself, so a deletion that took them as paths would remove far more than one novel. It
  // answers as for a missing novel and removes nothing.
  for (std::string bad : {"..", ".", "", "a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(DeleteNovel(fs(), bad));
    auto got = GetNovel(fs(), bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "novel not found: " + bad);
  }
  EXPECT_TRUE(util::PathExists(NovelDir(keep.id) + "/meta.md"));
  EXPECT_TRUE(util::IsDir(Path("novels")));

  Novel bad;
  // Taken as a path, this id would leave "novels" and land beside it, which is the place checked
  // below.
  bad.id = "../escape";
  EXPECT_FALSE(CreateNovel(fs(), bad));
  EXPECT_FALSE(util::PathExists(Path("escape")));
}

// Genre and tags each drop out of the sentence when empty. Several tags are joined with "、", and a
// list holding just an empty tag reads like no tags at all, without the words for a style.
TEST(RolePromptTest, PicksTheTemplateByGenreAndTags) {
  struct Case {
    std::string genre;
    std::vector<std::string> tags;
    std::string want;
  };
  std::vector<Case> cases = {
      {"玄幻", {"热血", "升级"}, "你是一位专业的玄幻小说作家，正在创作热血、升级风格的小说《星河》。"},
      {"玄幻", {}, "你是一位专业的玄幻小说作家，正在创作小说《星河》。"},
      {"", {"热血"}, "你是一位专业的小说作家，正在创作热血风格的小说《星河》。"},
      {"", {""}, "你是一位专业的小说作家，正在创作小说《星河》。"},
  };
  for (const auto& c : cases) {
    Novel n;
    n.title = "星河";
    n.genre = c.genre;
    n.tags = c.tags;
    EXPECT_EQ(n.RolePrompt(), c.want);
  }
}

}  // namespace
}  // namespace filestore
