// The novel query tools against a temporary data folder.
#include <gtest/gtest.h>

#include "ai/tools/query.h"
#include "ai/tools/store.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "tools_fixture.h"
#include "util/json.h"
#include "util/utf8.h"

namespace ai::tools {
namespace {

// Runs the query tools over novels, chapters and assets written through filestore and compares
// mostly the raw answer text, since key order and escapes belong to the result. Refusals worded by
// a tool arrive as successful results with an error key, while arguments that cannot be decoded
// make Invoke itself fail. Lists without a match come back as null, except for the summaries,
// which answer with an info text. Repeat builds long texts of one-byte or three-byte characters,
// so the byte limits can be hit exactly, one byte over, or in the middle of a character.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

using QueryToolsTest = testing::ToolTest;

TEST_F(QueryToolsTest, ChapterContentIsCutAtEightThousandBytes) {
  // Chapters are numbered from 1 in the order they are added, so the three texts are read back as
  // indexes 1, 2 and 3. The first sits exactly on the limit and the second is one byte over it.
  AddChapter("整", std::string(8000, 'a'));
  AddChapter("多", std::string(8001, 'b'));
  AddChapter("中", Repeat("字", 3000));  // 9000 bytes
  auto content = [&](int index) {
    auto v = util::json::Parse(Run<QueryChapterContentTool>(Args("\"chapter_index\":" + std::to_string(index))));
    return (*v)["content"].get<std::string>();
  };
  EXPECT_EQ(content(1), std::string(8000, 'a'));
  // The notice is added after the cut and gives the length before it. That length is in bytes: the
  // third chapter has 3000 characters and reports 9000.
  EXPECT_EQ(content(2), std::string(8000, 'b') + "\n\n> （内容已截断，共 8001 字）");
  std::string cut = content(3);
  // 2666 characters take 7998 bytes, so 2 bytes of the next one fit below 8000, and each becomes a
  // replacement character.
  EXPECT_EQ(cut, Repeat("字", 2666) + "\uFFFD\uFFFD" + "\n\n> （内容已截断，共 9000 字）");
}

TEST_F(QueryToolsTest, ChapterContentResultAndIndexErrors) {
  auto c = AddChapter("开篇", "正文");
  EXPECT_EQ(Run<QueryChapterContentTool>(Args("\"chapter_index\":1")),
            R"({"content":"正文","id":")" + c.id + R"(","index":1,"status":"draft","title":"开篇","word_count":2})");
  // Zero and negative indexes are refused by the tool with its own text. An index past the end
  // gets through that check and fails in the lookup, whose message follows the tool's prefix.
  EXPECT_EQ(Run<QueryChapterContentTool>(Args("\"chapter_index\":0")), R"({"error":"chapter_index 必须大于0"})");
  EXPECT_EQ(Run<QueryChapterContentTool>(Args("\"chapter_index\":-2")), R"({"error":"chapter_index 必须大于0"})");
  EXPECT_EQ(Run<QueryChapterContentTool>(Args("\"chapter_index\":9")),
            R"({"error":"获取章节内容失败: chapter not found at index 9"})");
  auto t = Make<QueryChapterContentTool>();
  // An index in quotes is a decoding failure, not an error text, so Invoke is called without Run.
  EXPECT_FALSE(t->Invoke(CallContext::Background(), Args("\"chapter_index\":\"1\"")));
  EXPECT_FALSE(t->Invoke(CallContext::Background(), "not json"));
}

TEST_F(QueryToolsTest, ChaptersListBriefsAndFiltersByVolume) {
  auto v1 = MakeVolume("卷一");
  auto v2 = MakeVolume("卷二");
  auto a = AddChapter("一", "甲乙", "摘要一", v1.id);
  auto b = AddChapter("二", "丙", "", v2.id);
  std::string all = Run<QueryChaptersTool>(Args());
  // Compared as raw text because the entries have a fixed key order that is not alphabetical. An
  // empty summary is kept as a key.
  EXPECT_EQ(all, "[{\"id\":\"" + a.id + R"(","title":"一","index":1,"word_count":2,"status":"draft","summary":"摘要一"},)" +
                     "{\"id\":\"" + b.id + R"(","title":"二","index":2,"word_count":1,"status":"draft","summary":""}])");
  std::string only = Run<QueryChaptersTool>(Args("\"volume_id\":\"" + v2.id + "\""));
  EXPECT_NE(only.find(b.id), std::string::npos);
  EXPECT_EQ(only.find(a.id), std::string::npos);
  // A volume that matches nothing gives null, but an unknown novel gives an error; callers have to
  // tell the two apart.
  EXPECT_EQ(Run<QueryChaptersTool>(Args("\"volume_id\":\"nope\"")), "null");
  EXPECT_EQ(Run<QueryChaptersTool>(R"({"novel_id":"missing"})"), R"({"error":"获取章节列表失败: novel not found: missing"})");
}

TEST_F(QueryToolsTest, PrevSummariesTakeTheLatestChaptersWithASummary) {
  // Has to run before the chapters are added, while there is no summary at all.
  EXPECT_EQ(Run<QueryPrevSummariesTool>(Args()), R"({"info": "暂无章节摘要"})");
  // Chapters 3 and 5 get no summary, which leaves 1, 2, 4, 6, 7 and 8 to choose from.
  const bool has[] = {true, true, false, true, false, true, true, true};
  for (int i = 0; i < 8; ++i) {
    AddChapter("第" + std::to_string(i + 1), "文", has[i] ? "s" + std::to_string(i + 1) : "");
  }
  auto indexes = [&](const std::string& rest) {
    auto v = util::json::Parse(Run<QueryPrevSummariesTool>(Args(rest)));
    std::vector<int64_t> out;
    for (const auto& e : *v) out.push_back(e["index"].get<int64_t>());
    return out;
  };
  // The count applies after chapters without a summary are dropped. Of 1, 2, 4, 6, 7 and 8 the
  // last five stay, and they are returned in rising order, not newest first.
  EXPECT_EQ(indexes("\"count\":5"), (std::vector<int64_t>{2, 4, 6, 7, 8}));
  // Zero means the same as leaving the count out: three summaries. A count above the number
  // available returns what there is.
  EXPECT_EQ(indexes("\"count\":0"), (std::vector<int64_t>{6, 7, 8}));
  EXPECT_EQ(indexes(""), (std::vector<int64_t>{6, 7, 8}));
  EXPECT_EQ(indexes("\"count\":50"), (std::vector<int64_t>{1, 2, 4, 6, 7, 8}));
  auto one = Run<QueryPrevSummariesTool>(Args("\"count\":1"));
  EXPECT_EQ(one, R"([{"index":8,"title":"第8","summary":"s8"}])");
}

TEST_F(QueryToolsTest, AssetsCutLongDescriptionsAndAnswerNullForNone) {
  EXPECT_EQ(Run<QueryAssetsTool>(Args()), "null");
  // An unknown novel is not an error here, unlike in the chapter list.
  EXPECT_EQ(Run<QueryAssetsTool>(R"({"novel_id":"no-such-novel"})"), "null");
  filestore::Asset a;
  a.novel_id = novel_;
  a.type = "character";
  a.name = "林舟";
  a.sub_type = "主角";
  a.gender = "男";
  a.description = Repeat("长", 100);  // 300 bytes
  a.is_active = true;
  a.appear_chapter = 3;
  ASSERT_TRUE(filestore::CreateAsset(fs(), a));
  filestore::Asset b;
  b.novel_id = novel_;
  b.type = "item";
  b.name = "剑<&>";
  ASSERT_TRUE(filestore::CreateAsset(fs(), b));
  std::string chars = Run<QueryAssetsTool>(Args("\"asset_type\":\"character\""));
  // 66 characters take 198 bytes, so the cut at 200 leaves 2 bytes of the next one. The
  // replacement characters appear as written escapes because the answer is compared before
  // parsing.
  EXPECT_EQ(chars, "[{\"id\":\"" + a.id + R"(","type":"character","name":"林舟","sub_type":"主角","gender":"男",)" +
                       "\"description\":\"" + Repeat("长", 66) + "\\ufffd\\ufffd..." +
                       R"(","is_active":true,"appear_chapter":3}])");
  std::string items = Run<QueryAssetsTool>(Args("\"asset_type\":\"item\""));
  // Gender and description disappear when empty, while sub_type stays as an empty text. Angle
  // brackets and ampersands in the name are escaped.
  EXPECT_EQ(items, "[{\"id\":\"" + b.id +
                       R"(","type":"item","name":"剑\u003c\u0026\u003e","sub_type":"","is_active":false,"appear_chapter":0}])");
  EXPECT_EQ(Run<QueryAssetsTool>(Args("\"asset_type\":\"quest\"")), "null");
  // Both filters have to match: the type alone would find the character, but its sub-type differs.
  EXPECT_EQ(Run<QueryAssetsTool>(Args("\"asset_type\":\"character\",\"sub_type\":\"反派\"")), "null");
}

TEST_F(QueryToolsTest, AssetDetailHasAllSeventeenKeys) {
  filestore::Asset a;
  a.novel_id = novel_;
  a.type = "faction";
  a.name = "青门";
  a.description = Repeat("长", 100);
  a.current_status = "守城";
  ASSERT_TRUE(filestore::CreateAsset(fs(), a));
  auto v = util::json::Parse(Run<QueryAssetDetailTool>(Args("\"asset_id\":\"" + a.id + "\"")));
  ASSERT_TRUE(v);
  // The asset sets only a few fields, so the count shows that empty ones keep their keys here,
  // unlike in the list. The description also stays at its full 300 bytes.
  EXPECT_EQ(v->size(), 17u);
  EXPECT_EQ((*v)["description"], Repeat("长", 100));
  EXPECT_EQ((*v)["current_status"], "守城");
  EXPECT_EQ(Run<QueryAssetDetailTool>(Args("\"asset_id\":\"zz\"")), R"({"error":"获取资产详情失败: asset not found: zz"})");
}

TEST_F(QueryToolsTest, HistoricalDetailNeedsAListedChapterAndItsFile) {
  auto ch = AddChapter("一", "文");
  filestore::Asset a;
  a.novel_id = novel_;
  a.type = "character";
  a.name = "林舟";
  filestore::HistoricalIndex listed;
  listed.chapter_id = ch.id;
  listed.chapter_title = "一";
  listed.summary = "受伤";
  filestore::HistoricalIndex unwritten;
  unwritten.chapter_id = "c-missing";
  // The history lists two chapters, but a detail file is written for the first alone; the second
  // serves to reach the read failure.
  a.historical_indexes = {listed, unwritten};
  ASSERT_TRUE(filestore::CreateAsset(fs(), a));
  filestore::HistoricalDetail d;
  d.chapter_id = ch.id;
  d.chapter_title = "一";
  d.summary = "受伤";
  d.detail = "在雨中受伤。";
  ASSERT_TRUE(filestore::WriteHistoricalDetail(fs(), novel_, a.id, d));
  // A detail file for a chapter the history does not list is not shown.
  filestore::HistoricalDetail other = d;
  other.chapter_id = "c-other";
  ASSERT_TRUE(filestore::WriteHistoricalDetail(fs(), novel_, a.id, other));

  auto args = [&](const std::string& chapter) {
    return Args("\"asset_id\":\"" + a.id + "\",\"chapter_id\":\"" + chapter + "\"");
  };
  // This chapter has a detail file and is still refused, so the asset's history list decides
  // before the file is looked at.
  EXPECT_EQ(Run<QueryHistoricalDetailTool>(args("c-other")), R"({"error":"未找到该章节的历史记录"})");
  std::string missing = Run<QueryHistoricalDetailTool>(args("c-missing"));
  // Just the start is compared; the rest is the reason given by the failed read.
  EXPECT_EQ(missing.rfind(R"({"error":"读取历史详情失败: )", 0), 0u) << missing;
  auto v = util::json::Parse(Run<QueryHistoricalDetailTool>(args(ch.id)));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["asset_name"], "林舟");
  EXPECT_EQ((*v)["detail"], "在雨中受伤。");
  // The path is relative to the data folder, and the file name joins the asset id and the chapter
  // id with an underscore.
  EXPECT_EQ((*v)["detail_path"], "novels/" + novel_ + "/assets/history/" + a.id + "_" + ch.id + ".md");
  EXPECT_EQ((*v)["summary"], "受伤");
  // The test sets no time on the detail, so it checks that the value parses, not what it is.
  EXPECT_TRUE(util::Time::Parse((*v)["created_at"].get<std::string>()).has_value());
  EXPECT_EQ(Run<QueryHistoricalDetailTool>(Args("\"asset_id\":\"zz\",\"chapter_id\":\"x\"")),
            R"({"error":"获取资产失败: asset not found: zz"})");

  // A detail file without a time shows the zero time.
  Put(Path("novels/" + novel_ + "/assets/history/" + a.id + "_" + ch.id + ".md"), "---\nchapter_id: " + ch.id + "\n---\n正文\n");
  // The file was overwritten by hand after the first query, so this call has to read it afresh.
  auto zero = util::json::Parse(Run<QueryHistoricalDetailTool>(args(ch.id)));
  EXPECT_EQ((*zero)["created_at"], "0001-01-01T00:00:00Z");
}

TEST_F(QueryToolsTest, NovelInfoAndVolumes) {
  std::string info = Run<QueryNovelInfoTool>(Args());
  auto v = util::json::Parse(info);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 12u);
  // A novel without tags shows null, not an empty list.
  EXPECT_TRUE((*v)["tags"].is_null());
  EXPECT_EQ((*v)["title"], "书");
  // Ten characters are a date alone, without a time of day.
  EXPECT_EQ((*v)["created_at"].get<std::string>().size(), 10u);
  // The quotes in the search matter: they look for a key named exactly "id", which this answer
  // leaves out.
  EXPECT_EQ(info.find("\"id\""), std::string::npos);
  EXPECT_EQ(info.rfind(R"({"chapter_count":0,"created_at":")", 0), 0u) << info;
  EXPECT_EQ(Run<QueryNovelInfoTool>(R"({"novel_id":"nope"})"), R"({"error":"获取小说信息失败: novel not found: nope"})");

  EXPECT_EQ(Run<QueryVolumesTool>(Args()), "null");
  auto vol = MakeVolume("卷一");
  AddChapter("一", "文", "", vol.id);
  AddChapter("二", "文", "", vol.id);
  // The chapter count follows from the two chapters just added. The volume number is taken from
  // the created volume, so the test does not depend on how numbers are given out.
  EXPECT_EQ(Run<QueryVolumesTool>(Args()),
            "[{\"id\":\"" + vol.id + R"(","volume_num":)" + std::to_string(vol.volume_num) +
                R"(,"title":"卷一","description":"","chapter_count":2}])");
  EXPECT_EQ(Run<QueryVolumesTool>(R"({"novel_id":"nope"})"), R"({"error":"获取卷列表失败: novel not found: nope"})");
}

}  // namespace
}  // namespace ai::tools
