// The pieces of outline generation that need no model: the plan, the replayed turns, the asset
// digest, the request text and the cutting of a stream into lines.
#include <gtest/gtest.h>

#include "ai/prompts/manager.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/totals.h"
#include "support/store_fixture.h"
#include "ai/background/outline_writer.h"
#include "util/utf8.h"

namespace {

using ai::OutlineLineSplitter;

// The id is built from title and summary alone, so two chapters with the same pair share an id
// even in different volumes. These chapters stay in memory and never reach a store.
filestore::Chapter Ch(const std::string& title, const std::string& summary = "",
                      const std::string& volume = "v1") {
  filestore::Chapter c;
  c.id = "id-" + title + "-" + summary;
  c.title = title;
  c.outline_summary = summary;
  c.volume_id = volume;
  return c;
}

// Titles are numbered from 1, so each title tells the chapter's place in the list: the third is
// "章3". Zero gives an empty list, as for a novel without chapters.
std::vector<filestore::Chapter> Titled(int n, const std::string& volume = "v1") {
  std::vector<filestore::Chapter> out;
  for (int i = 1; i <= n; ++i) out.push_back(Ch("章" + std::to_string(i), "", volume));
  return out;
}

class OutlinePromptTest : public testing::Test {
 protected:
  void SetUp() override {
    // The default manager is shared by the whole process. It is swapped out and kept here so that
    // TearDown can put it back; googletest runs TearDown even when the assertion below fails.
    saved_ = ai::prompts::SwapDefaultManagerForTesting(nullptr);
    ASSERT_TRUE(ai::prompts::InitDefaultManagerFromEmbed());
    novel_.title = "雾港";
    novel_.chapter_count = 100;
  }
  void TearDown() override { ai::prompts::SwapDefaultManagerForTesting(saved_); }
  filestore::Novel novel_;
  std::shared_ptr<const ai::prompts::TemplateManager> saved_;
};

TEST_F(OutlinePromptTest, PlanAsksForTenAtATimeAndNeverPassesThePlannedCount) {
  struct Case {
    const char* name;
    int64_t planned;
    int in_volume, elsewhere;  // existing chapters in the request's volume and in another one
    std::string volume;
    int64_t requested;
    int64_t start, remaining;
    // Absent means no upper limit, which differs from 0, where the plan is already used up. Both
    // cases leave remaining at 0, so only the cap tells them apart.
    std::optional<int64_t> cap;
  };
  // The cap is the planned count less the chapters of all volumes, lowered to the requested count
  // if one is given, and remaining is the cap held to ten. With 10 planned, 8 existing and 5
  // requested, both are 2. The start counts the request's volume only: 3 chapters there and 5
  // elsewhere out of 100 give start 4, but cap 100 - 8 = 92.
  const Case cases[] = {
      {"planned 100, 20 existing", 100, 20, 0, "", 0, 21, 10, 80},
      {"plan reached", 30, 30, 0, "", 0, 31, 0, 0},
      {"no plan", 0, 4, 0, "", 0, 5, 0, std::nullopt},
      {"no plan, count asked", 0, 4, 0, "", 3, 5, 3, 3},
      {"count asked beyond the plan", 10, 8, 0, "", 5, 9, 2, 2},
      {"count of more than ten", 0, 0, 0, "", 25, 1, 10, 25},
      {"a volume counts its own places", 100, 3, 5, "v1", 0, 4, 10, 92},
      {"the novel's total bounds a volume", 10, 2, 7, "v1", 0, 3, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    novel_.chapter_count = c.planned;
    auto chapters = Titled(c.in_volume, "v1");
    for (int i = 0; i < c.elsewhere; ++i) chapters.push_back(Ch("外" + std::to_string(i), "", "v2"));
    auto plan = ai::planOutline(novel_, chapters, c.volume, c.requested);
    EXPECT_EQ(plan.start, c.start);
    EXPECT_EQ(plan.remaining, c.remaining);
    EXPECT_EQ(plan.cap, c.cap);
  }
}

TEST_F(OutlinePromptTest, ExistingOutlinesAreReplayedFiveChaptersATurn) {
  // Twelve chapters fall into the groups 1-5, 6-10 and 11-12. Each turn is a user message and an
  // assistant message, so the count is 2 + 3 * 2 + 1 = 9.
  auto chapters = Titled(12);
  chapters[0].outline_summary = "开端";
  auto plan = ai::planOutline(novel_, chapters, "", 0);
  auto msgs = ai::buildOutlineMessages(novel_, chapters, {}, "", "", plan, "");
  ASSERT_EQ(msgs.size(), 9u);  // system, facts, three turns, the request
  EXPECT_EQ(msgs[2].Role, "user");
  EXPECT_EQ(msgs[2].Content, "请生成第1-5章的大纲：\n");
  EXPECT_EQ(msgs[3].Role, "assistant");
  // Only a chapter with a summary gets the colon; the others are a bare title on their line.
  EXPECT_EQ(msgs[3].Content, "章1：开端\n章2\n章3\n章4\n章5\n");
  EXPECT_EQ(msgs[4].Content, "请生成第6-10章的大纲：\n");
  EXPECT_EQ(msgs[6].Content, "请生成第11-12章的大纲：\n");
  EXPECT_EQ(msgs[7].Content, "章11\n章12\n");
  // The start is 12 + 1 = 13; 100 - 12 = 88 chapters are still open, held to ten for one request.
  EXPECT_NE(msgs[8].Content.find("从第13章开始，还需生成10章"), std::string::npos) << msgs[8].Content;

  // An untitled chapter gives no line; a group of untitled chapters no turn; another volume's
  // chapters are not this volume's.
  std::vector<filestore::Chapter> mixed = Titled(7);
  // Blanking the first five empties the whole group 1-5. The next turn must still say 6-7:
  // untitled chapters keep their places in the numbering.
  for (int i = 0; i < 5; ++i) mixed[i].title = "";
  // If this chapter were counted, the second group would read 6-8 and hold a third title.
  mixed.push_back(Ch("别卷", "", "v2"));
  plan = ai::planOutline(novel_, mixed, "v1", 0);
  msgs = ai::buildOutlineMessages(novel_, mixed, {}, "v1", "第二卷", plan, "");
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[2].Content, "请生成第6-7章的大纲：\n");
  EXPECT_EQ(msgs[3].Content, "章6\n章7\n");
  EXPECT_NE(msgs[4].Content.find("\n请为卷【第二卷】生成章节大纲。\n"), std::string::npos) << msgs[4].Content;
}

TEST_F(OutlinePromptTest, FactsAndChapterContentsSnippet) {
  novel_.description = "港口小城的失踪案。";
  novel_.tags = {"A", "B"};
  novel_.target_words = 300000;
  novel_.words_per_chapter = 3000;
  std::string six_hundred;
  // The character changes right after the 500th, so a single "尾" in the request shows that the cut
  // came too late.
  for (int i = 0; i < 600; ++i) six_hundred += i < 500 ? "字" : "尾";
  auto plan = ai::planOutline(novel_, {}, "", 0);
  auto msgs = ai::buildOutlineMessages(novel_, {}, {}, "", "", plan, six_hundred);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].Content,
            "小说基本信息：\n标题：雾港\n故事梗概：港口小城的失踪案。\n标签：A,"
            "B\n目标字数：300000\n每章字数：3000\n"
            "总章节数：100\n\n");
  const std::string& req = msgs[2].Content;
  const std::string snippet(util::utf8::CutRunes(six_hundred, 500));
  // The snippet must be the very end of the request, with no ellipsis or closing text after it.
  EXPECT_TRUE(req.ends_with("伏笔合理衔接：\n\n" + snippet)) << req;
  EXPECT_EQ(req.find("尾"), std::string::npos);

  // Contents of white space alone count as none, and the section's introduction goes too.
  msgs = ai::buildOutlineMessages(novel_, {}, {}, "", "", plan, "   \n ");
  EXPECT_EQ(msgs[2].Content.find("已经写好的部分章节内容"), std::string::npos);
}

TEST_F(OutlinePromptTest, AssetDigestCutsLongContentAndAlwaysShowsAQuestsPurpose) {
  filestore::Asset loc;
  loc.type = "location";
  loc.name = "码头";
  // One byte over the limit of 200: the digest keeps 200 and adds "...".
  loc.content = std::string(201, 'x');
  filestore::Asset hall = loc;
  hall.name = "会馆";
  // 199 + 3 = 202 bytes but only 200 characters, so this also shows that the limit counts bytes.
  // The cut backs up from 200 to 199 to keep the text valid UTF-8.
  hall.content = std::string(199, 'y') + "港";  // the cut falls inside the last character
  // The quest has no description, yet its purpose line is expected, empty.
  filestore::Asset quest;
  quest.type = "quest";
  quest.name = "寻人";
  quest.sub_type = "主线";
  quest.end_chapter = 12;
  filestore::Asset hero;
  hero.type = "character";
  hero.name = "林晚";
  hero.age = "24";
  hero.description = "记者";
  filestore::Asset item;
  item.type = "item";
  item.name = "钥匙";
  item.description = "铜的";
  // The hall comes after the quest and the hero but must be listed beside the first location:
  // assets are grouped by type, and keep their order within the group.
  const std::string digest = ai::buildAssetsInfo({loc, quest, hero, hall, item});
  EXPECT_EQ(
      digest,
      "已有资产设定（请在大纲中合理使用）：\n"
      "\n【地点场景】\n- 码头: " +
          std::string(200, 'x') + "...\n- 会馆: " + std::string(199, 'y') +
          "...\n"
          "\n【任务线】\n- 寻人 [主线]\n  目的：\n  完结章节：第12章（请确保该任务线在此章节前完成收尾）\n"
          "\n【角色】\n- 林晚\n  年龄：24\n  描述：记者\n"
          "\n【物品道具】\n- 钥匙: 铜的\n");
  EXPECT_TRUE(util::utf8::Valid(digest));
}

TEST_F(OutlinePromptTest, FillMessagesWithAndWithoutVolume) {
  auto msgs = ai::buildFillOutlineMessages(novel_, {}, "夜访", "林晚夜访码头", "第一卷");
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].Content,
            novel_.RolePrompt() +
                "你擅长设计故事大纲的细节。请根据给定的章节标题和概要，补充完善核心事件、场景拆解、"
                "本章钩子和节奏设计。请严格按照JSON格式输出一个对象，不要有其他说明文字。");
  // Word counts are written even when they are 0, while the empty description and tags give no
  // line. The planned 100 chapters do not appear here, unlike in the facts for outline generation.
  EXPECT_EQ(msgs[1].Content, "小说基本信息：\n标题：雾港\n目标字数：0\n每章字数：0\n\n");  // no digest
  EXPECT_EQ(msgs[1].Role, "user");
  EXPECT_EQ(msgs[2].Role, "user");
  EXPECT_TRUE(msgs[2].Content.starts_with(
      "请为以下章节补充大纲细节：\n章节标题：夜访\n章节概要：林晚夜访码头\n所属卷：第一卷\n\n"))
      << msgs[2].Content;
  msgs = ai::buildFillOutlineMessages(novel_, {}, "夜访", "林晚夜访码头", "");
  EXPECT_EQ(msgs[2].Content.find("所属卷"), std::string::npos);
}

TEST(OutlineLineSplitterTest, LinesCompleteAcrossPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;  // completed by the pieces
    std::string rest;                // left at the end
  };
  // Trimming applies to a completed line or to the rest, never to a piece: trimmed by piece, "New
  // " and "Moon" would join as "NewMoon". Lines that are blank after trimming are dropped.
  const Case cases[] = {
      {"whole lines", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}, ""},
      {"split in the middle", {"{\"title\":\"甲", "乙\"}\n"}, {"{\"title\":\"甲乙\"}"}, ""},
      {"last line without a line feed", {"one\n", "two"}, {"one"}, "two"},
      {"blank lines and spaces", {"  x  \n\n \t\n", "  y"}, {"x"}, "y"},
      {"a space at a piece boundary stays",
       {"{\"title\":\"New ", "Moon\"}\n"},
       {"{\"title\":\"New Moon\"}"},
       ""},
      {"line feed alone", {"abc", "\n"}, {"abc"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutlineLineSplitter s;
    std::vector<std::string> got;
    for (const auto& p : c.pieces) {
      for (auto& l : s.Feed(p)) got.push_back(l);
    }
    EXPECT_EQ(got, c.lines);
    // Rest is read only after the last piece; it holds what no line feed has completed.
    EXPECT_EQ(s.Rest(), c.rest);
  }
}

TEST(OutlineJSONLTest, DecodesOneObjectOnly) {
  // Keys match whatever their case, and unknown fields are ignored.
  auto ok = ai::DecodeOutlineJSONL(R"({"TITLE":"甲","summary":"一","extra":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->title, "甲");
  EXPECT_EQ(ok->summary, "一");
  EXPECT_TRUE(ai::DecodeOutlineJSONL("null"));
  // Anything beside the one object fails the line, even a trailing comma, and so do a title of the
  // wrong type, an array, a cut-off object, a code fence and empty text.
  for (const char* bad : {R"({"title":5})", R"({"title":"甲"},)", R"({"title":"甲"} 多余)",
                          R"([{"title":"甲"}])", R"({"title":"甲")", "```json", ""}) {
    EXPECT_FALSE(ai::DecodeOutlineJSONL(bad)) << bad;
  }
}

// The outline writer on a store of its own: outline lines become outline chapters after the anchor
// and after each other; other lines are skipped; the cap ends the saving; the totals follow.
class OutlineWriterTest : public testing_support::NovelTest {};

TEST_F(OutlineWriterTest, SavesOutlineLinesInOrderAfterTheAnchorUpToTheCap) {
  filestore::Chapter first;
  first.novel_id = novel_;
  first.title = "已有";
  ASSERT_TRUE(filestore::CreateChapter(fs(), first, ""));
  filestore::Chapter last;
  last.novel_id = novel_;
  last.title = "最后";
  ASSERT_TRUE(filestore::CreateChapter(fs(), last, first.id));
  auto listed = filestore::ListChapters(fs(), novel_);
  ASSERT_TRUE(listed);
  // An empty volume id means the whole novel, whose last chapter is the anchor. A volume without
  // chapters gives an empty anchor.
  EXPECT_EQ(ai::OutlineAnchor(*listed, ""), last.id);
  EXPECT_EQ(ai::OutlineAnchor(*listed, "no-such-volume"), "");

  // Anchored on the first chapter rather than the last, so that the new ones must land between the
  // two; appending at the end would fail the order checked below.
  ai::OutlineWriter w(fs(), novel_, "", first.id, 2);
  ASSERT_TRUE(w.SaveLine(R"({"title":"甲","summary":"一","hook":"钩"})"));
  ASSERT_TRUE(w.SaveLine("不是大纲"));
  ASSERT_TRUE(w.SaveLine(R"({"summary":"无标题"})"));
  // The two skipped lines returned success but used up no place: one of two is saved so far.
  EXPECT_FALSE(w.Full());
  ASSERT_TRUE(w.SaveLine(R"({"title":"乙"})"));
  EXPECT_TRUE(w.Full());
  EXPECT_EQ(w.Saved(), 2);
  w.RefreshTotals();

  auto chapters = filestore::ListChapters(fs(), novel_);
  ASSERT_TRUE(chapters);
  std::vector<std::string> titles;
  for (const auto& c : *chapters) titles.push_back(c.title);
  // "乙" follows "甲" because each saved chapter becomes the anchor of the next. With a fixed
  // anchor, "乙" would stand before "甲".
  EXPECT_EQ(titles, (std::vector<std::string>{"已有", "甲", "乙", "最后"}));
  const auto& saved = (*chapters)[1];
  EXPECT_EQ(saved.status, "outline");
  EXPECT_EQ(saved.outline_summary, "一");
  EXPECT_EQ(saved.outline_hook, "钩");
  // Two chapters made directly and two by the writer; the novel is read back from the store after
  // RefreshTotals.
  EXPECT_EQ(filestore::GetNovel(fs(), novel_)->actual_chapter_count, 4);
}

// Unlike a line that is no outline, which is skipped with success, a valid outline that cannot be
// stored returns an error and leaves the count alone.
TEST_F(OutlineWriterTest, AChapterThatCannotBeCreatedFailsTheLine) {
  ai::OutlineWriter w(fs(), "no-such-novel", "", "", std::nullopt);
  auto st = w.SaveLine(R"({"title":"甲"})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("创建章节失败: ", 0), 0u) << st.error().message;
  EXPECT_EQ(w.Saved(), 0);
}

}  // namespace
