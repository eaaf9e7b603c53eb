// The novel management tools against a temporary data folder.
#include <gtest/gtest.h>

#include "ai/tools/novel.h"
#include "filestore/novels.h"
#include "tools_fixture.h"
#include "util/json.h"

namespace ai::tools {
namespace {

using NovelToolsTest = testing::ToolTest;

TEST_F(NovelToolsTest, ListNovelsLatestFirstOrInfoWhenNone) {
  // The fixture starts with one novel, which has to go before the empty answer can be seen.
  ASSERT_TRUE(filestore::DeleteNovel(fs(), novel_));
  // The arguments are not JSON, yet the call succeeds, so this tool must not start decoding them.
  EXPECT_EQ(Run<ListNovelsTool>("anything at all"), R"({"info": "暂无小说，可以使用 create_novel 工具创建"})");
  filestore::Novel a, b;
  a.title = "旧";
  b.title = "新";
  ASSERT_TRUE(filestore::CreateNovel(fs(), a));
  ASSERT_TRUE(filestore::CreateNovel(fs(), b));
  a.updated_at = util::Time::FromUnix(1741413909, 0, 8 * 3600);  // 2025-03-08 14:05:09 +08:00
  b.updated_at = a.updated_at.AddSeconds(3600);
  // The metadata is written directly so that the chosen times are the ones listed. The second
  // novel is 3600 seconds later, 15:05 against 14:05, and must therefore come first.
  ASSERT_TRUE(filestore::writeNovelMeta(fs(), a));
  ASSERT_TRUE(filestore::writeNovelMeta(fs(), b));
  // Parsed with the key order kept, because the order of the keys in an entry is checked below.
  auto v = util::json::ParseOrdered(Run<ListNovelsTool>(""));
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[0]["title"], "新");
  std::vector<std::string> keys;
  for (auto it = (*v)[0].begin(); it != (*v)[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "genre", "status", "actual_chapter_count",
                                            "actual_word_count", "updated_at"}));
  EXPECT_EQ((*v)[0]["updated_at"], "2025-03-08 15:05");
  EXPECT_EQ((*v)[1]["updated_at"], "2025-03-08 14:05");
}

TEST_F(NovelToolsTest, SwitchNovelNamesTheNovelOrRefuses) {
  EXPECT_EQ(Run<SwitchNovelTool>(Args()),
            R"({"message":"已切换到小说《书》","novel_id":")" + novel_ + R"(","switch":"novel","title":"书"})");
  // A folder without its metadata file is no novel.
  Put(Path("novels/bare/volumes/.keep"), "");
  // A bare folder, an empty id and a missing id share one answer, so the caller is pointed to the
  // list in each case.
  for (const char* args : {R"({"novel_id":"bare"})", R"({"novel_id":""})", "{}"}) {
    EXPECT_EQ(Run<SwitchNovelTool>(args), R"({"error":"小说不存在，请使用 list_novels 查看可用小说"})") << args;
  }
}

TEST_F(NovelToolsTest, CreateNovelWithOnlyATitle) {
  EXPECT_EQ(Run<CreateNovelTool>(R"({"title":""})"), R"({"error":"小说标题不能为空"})");
  // A novel_id in the arguments has no say in the new novel's id; target_words is taken over
  // although the test's name speaks of a title alone.
  auto v = util::json::Parse(Run<CreateNovelTool>(R"({"title":"新书","novel_id":"ignored","target_words":100000})"));
  ASSERT_TRUE(v);
  std::string id = (*v)["id"].get<std::string>();
  ASSERT_NE(id, "ignored");
  EXPECT_EQ((*v)["navigate"], "/novel/" + id);
  EXPECT_EQ((*v)["refresh"], "novels");
  EXPECT_EQ((*v)["status"], "draft");
  EXPECT_EQ((*v)["genre"], "");
  EXPECT_EQ((*v)["message"], "小说《新书》创建成功");
  auto stored = filestore::GetNovel(fs(), id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "draft");
  EXPECT_EQ(stored->target_words, 100000);
  EXPECT_TRUE(stored->tags.empty());
  // A title of the wrong kind fails the call itself instead of giving an error text, so Invoke is
  // called directly; Run would fail the test.
  EXPECT_FALSE(Make<CreateNovelTool>()->Invoke(CallContext::Background(), R"({"title":7})"));
}

TEST_F(NovelToolsTest, UpdateNovelChangesOnlyWhatIsGiven) {
  auto before = filestore::GetNovel(fs(), novel_);
  ASSERT_TRUE(before);
  // Values other than the defaults are stored first, so that a field wrongly overwritten by the
  // update shows up.
  before->target_words = 5000;
  before->genre = "都市";
  ASSERT_TRUE(filestore::UpdateNovel(fs(), *before));

  // An empty title and a negative target count as not given: the title stays and the target
  // remains 5000, while the status in the same call is applied.
  std::string out = Run<UpdateNovelTool>(Args(R"("title":"","status":"paused","target_words":-3)"));
  EXPECT_EQ(out, R"({"genre":"都市","id":")" + novel_ + R"(","message":"小说《书》更新成功","refresh":"novels","status":"paused","title":"书"})");
  auto after = filestore::GetNovel(fs(), novel_);
  EXPECT_EQ(after->target_words, 5000);
  EXPECT_EQ(after->status, "paused");
  EXPECT_EQ(after->title, "书");
  Run<UpdateNovelTool>(Args(R"("title":"改名","target_words":9000)"));
  after = filestore::GetNovel(fs(), novel_);
  EXPECT_EQ(after->title, "改名");
  EXPECT_EQ(after->target_words, 9000);
  EXPECT_EQ(after->created_at, before->created_at);

  // A missing id is refused with its own message, distinct from the one for an id that matches no
  // novel.
  EXPECT_EQ(Run<UpdateNovelTool>(R"({"title":"x"})"), R"({"error":"小说ID不能为空"})");
  EXPECT_EQ(Run<UpdateNovelTool>(R"({"novel_id":"nope"})"), R"({"error":"小说不存在"})");
}

}  // namespace
}  // namespace ai::tools
