// The chapter agent's prompts over a small novel: ten chapters with summaries and outlines here
// and there, and a handful of assets of every type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/agents/chapter_agent.h"
#include "ai/prompts/manager.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "support/capture.h"
#include "support/store_fixture.h"
#include "util/rfc3339.h"

namespace ai {
namespace {

using filestore::Asset;

class ChapterContextTest : public testing_support::NovelTest {
 protected:
  void SetUp() override {
    NovelTest::SetUp();
    ASSERT_TRUE(prompts::InitDefaultManagerFromEmbed());
    auto n = filestore::GetNovel(fs(), novel_);
    ASSERT_TRUE(n);
    n->title = "雾港";
    n->genre = "悬疑";
    n->tags = {"民国"};
    n->writing_style_reference = "雨落在青石板上。";
    ASSERT_TRUE(filestore::UpdateNovel(fs(), *n));

    const char* titles[] = {"雾起", "码头", "旧信", "夜航", "对峙", "追踪", "暗门", "火场", "归途", "终局"};
    const char* summaries[] = {"林晚抵达雾港", "码头发现尸体", "", "旧信指向船厂", "与老周对峙",
                               "追踪神秘人", "", "", "", ""};
    for (int i = 0; i < 10; ++i) {
      filestore::Chapter c;
      c.novel_id = novel_;
      c.title = titles[i];
      c.summary = summaries[i];
      c.content = std::string("第") + std::to_string(i + 1) + "章的正文";
      c.status = "draft";
      if (i == 4) {
        c.outline_volume_name = "第一卷 雾港";
        c.outline_summary = "林晚与老周摊牌";
        c.outline_core_event = "老周承认藏信";
        c.outline_scene_breakdown = "茶馆；码头";
        c.outline_hook = "门外有人偷听";
        c.outline_pacing = "紧张";
      }
      if (i == 5) {
        c.outline_summary = "林晚追踪偷听者";
        c.outline_hook = "对方消失在暗门";
      }
      if (i == 7) c.outline_core_event = "火烧船厂";
      ASSERT_TRUE(filestore::CreateChapter(fs(), c, ""));
      chapters_.push_back(c.id);
    }
  }

  // Writes an asset with a fixed id and a fixed time, so listings come in a known order (the most
  // recent first: later `age_rank` values are older).
  Asset& Put(Asset a, int age_rank) {
    a.novel_id = novel_;
    if (a.id.empty()) a.id = "a-" + a.name;
    a.created_at = util::Time::FromUnix(1700000000);
    a.updated_at = util::Time::FromUnix(1700000000 - age_rank * 60);
    EXPECT_TRUE(fs().WithNovelLock(novel_, [&] { return filestore::WriteAssetLocked(fs(), a); }));
    assets_.push_back(a);
    return assets_.back();
  }
  static Asset Make(std::string type, std::string name, bool active = true) {
    Asset a;
    a.type = std::move(type);
    a.name = std::move(name);
    a.is_active = active;
    return a;
  }
  // Assets of every type for the overview and the details section.
  void PutWorld() {
    Asset lin = Make("character", "林晚");
    lin.id = "lin";
    lin.sub_type = "主角";
    lin.gender = "女";
    lin.age = "28";
    lin.description = "雾港警署的女探长，冷静寡言，习惯在雨夜独自巡街。";  // 24 characters, 72 bytes
    lin.current_status = "刚得知父亲旧案另有隐情，对老周起了疑心";           // 18 characters, 54 bytes
    lin.dialogue_reference = "“雨停之前，谁也别走。”";
    Put(lin, 0);
    Asset zhou = Make("character", "老周");
    zhou.id = "zhou";
    zhou.sub_type = "配角";
    zhou.gender = "男";
    zhou.description = "茶馆掌柜";
    Put(zhou, 1);
    Asset ghost = Make("character", "阿鬼", false);
    ghost.id = "ghost";
    ghost.description = "早已离开雾港的线人";
    Put(ghost, 2);
    Asset xu = Make("character", "许三");
    xu.id = "xu";
    xu.invalid_chapter = 5;
    Put(xu, 3);
    Asset gang = Make("faction", "青帮");
    gang.id = "gang";
    gang.sub_type = "帮会";
    gang.description = std::string(61, 'x');
    gang.background = "清末起家";
    gang.purpose = "控制码头";
    Put(gang, 0);
    Asset yard = Make("location", "船厂");
    yard.id = "yard";
    yard.description = "江边废弃的船厂";
    yard.location = "城东";
    Put(yard, 0);
    Asset letter = Make("item", "旧信");
    letter.id = "letter";
    letter.description = "a一二三四五六七八九十一二三四五六七八九十";  // 61 bytes: the cut falls inside 十
    letter.purpose = "揭开旧案";
    Put(letter, 0);
    Asset old_case = Make("quest", "旧案");
    old_case.id = "case";
    old_case.sub_type = "主线";
    old_case.end_chapter = 5;
    old_case.purpose = "查明父亲之死";
    old_case.resolution = "真凶伏法";
    Put(old_case, 0);
    Asset father = Make("quest", "寻父");
    father.id = "father";
    father.related_chapters = "3、7、12";
    father.foreshadowing = "怀表";
    Put(father, 1);
    Asset city = Make("background", "雾港城");
    city.id = "city";
    city.description = "终年有雾的港口城市";
    city.content = "租界与老城隔河相望";
    Put(city, 0);
  }

  ChapterInput Input(int64_t position, std::vector<std::string> ids = {}) {
    ChapterInput in;
    in.novel_id = novel_;
    in.position = position;
    in.title = position >= 1 && position <= 10 ? Title(position) : "无名";
    in.word_count = 3000;
    in.asset_ids = std::move(ids);
    return in;
  }
  std::string Title(int64_t position) {
    auto c = filestore::GetChapterByIndex(fs(), novel_, position);
    return c ? c->title : "";
  }
  ChapterAgent Agent() { return ChapterAgent(&fs()); }
  std::string User(ChapterMode mode, const ChapterInput& in) { return Agent().BuildMessages(mode, in).user; }
  // The value of one key of the base data with the outline data, "<none>" when absent.
  std::string Key(const std::string& key, int64_t position, std::vector<std::string> ids = {}) {
    auto agent = Agent();
    auto data = agent.buildBaseData(novel_, position, "T", "", ids);
    agent.appendOutlineData(data, novel_, position);
    if (!data.contains(key)) return "<none>";
    return data[key].is_string() ? data[key].get<std::string>() : data[key].dump();
  }

  std::vector<std::string> chapters_;
  std::vector<Asset> assets_;
};

// The whole user message of a chapter in the middle, with the overview of the active assets: the
// inactive 阿鬼 and 许三 (invalid from this chapter on) are left out; the byte cuts keep whole
// characters (the 61-byte item line loses its last character rather than half of it).
TEST_F(ChapterContextTest, GenerateInTheMiddleWithTheOverview) {
  PutWorld();
  EXPECT_EQ(User(ChapterMode::Generate, Input(5)), R"(任务: 创作本章。请根据下面提供的全部信息，直接写出本章的完整正文。不要写章节标题，结尾不要标注字数。


## 小说资产概览
以下为当前活跃资产的关键信息，已包含创作所需的核心要素，请直接根据这些信息写作，无需再通过工具查询。

### 角色
- 林晚（主角）[女/28]
  描述：雾港警署的女探长，冷静寡言，习惯在雨夜独...
  当前状态：刚得知父亲旧案另有隐情，对老周起...
- 老周（配角）[男/]
  描述：茶馆掌柜

### 势力
- 青帮（帮会）：xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...

### 地点
- 船厂：江边废弃的船厂

### 道具
- 旧信：a一二三四五六七八九十一二三四五六七八九...

### 任务线
- 旧案（主线）
- 寻父

### 背景设定
- 雾港城：终年有雾的港口城市

## 前情提要
- 第1章《雾起》：林晚抵达雾港
- 第2章《码头》：码头发现尸体
- 第4章《夜航》：旧信指向船厂

相关章节目录：
- 第4章: 夜航
- 第5章: 对峙
- 第6章: 追踪

当前章节: 第5章「对峙」（注意：不要在输出正文中包含章节标题）

本章大纲：
- 卷名：第一卷 雾港
- 标题：对峙
- 摘要：林晚与老周摊牌
- 核心事件：老周承认藏信
- 场景拆解：茶馆；码头
- 章节钩子：门外有人偷听
- 节奏：紧张

后续章节规划（注意：本章的剧情推进不应超出以下章节的大纲范围）：

第6章《追踪》：
- 摘要：林晚追踪偷听者
- 章节钩子：对方消失在暗门

第7章《暗门》：
（暂无大纲）

第8章《火场》：
- 核心事件：火烧船厂

额外要求：
字数要求：约3000字
)");
}

// Named assets are detailed in the order of the ids, whole, inactive ones included, unknown ids
// skipped; an empty sub-type keeps its brackets.
TEST_F(ChapterContextTest, GenerateWithNamedAssets) {
  PutWorld();
  const std::vector<std::string> ids = {"lin", "zhou", "ghost", "gang", "yard", "letter", "case", "father", "city", "nope"};
  EXPECT_EQ(User(ChapterMode::Generate, Input(6, ids)), R"(任务: 创作本章。请根据下面提供的全部信息，直接写出本章的完整正文。不要写章节标题，结尾不要标注字数。


## 写作资产设定

### 角色「林晚」（主角）
性别/年龄：女 / 28
描述：雾港警署的女探长，冷静寡言，习惯在雨夜独自巡街。
对话参考：“雨停之前，谁也别走。”
当前状态：刚得知父亲旧案另有隐情，对老周起了疑心

### 角色「老周」（配角）
性别/年龄：男 / 
描述：茶馆掌柜

### 角色「阿鬼」（）
描述：早已离开雾港的线人

### 势力「青帮」（帮会）
描述：xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
背景：清末起家
目的：控制码头

### 地点「船厂」（）
描述：江边废弃的船厂
位置：城东

### 道具「旧信」（）
描述：a一二三四五六七八九十一二三四五六七八九十
用途：揭开旧案

### 任务线「旧案」（主线）
⚠️ 状态：已完结，请勿推进新进展，仅可回顾已有结局
目标：查明父亲之死
结局走向：真凶伏法

### 任务线「寻父」（）
伏笔：怀表

### 背景设定「雾港城」（）
描述：终年有雾的港口城市
详细设定：租界与老城隔河相望

## 前情提要
- 第2章《码头》：码头发现尸体
- 第4章《夜航》：旧信指向船厂
- 第5章《对峙》：与老周对峙

相关章节目录：
- 第5章: 对峙
- 第6章: 追踪
- 第7章: 暗门

当前章节: 第6章「追踪」（注意：不要在输出正文中包含章节标题）

本章大纲：
- 标题：追踪
- 摘要：林晚追踪偷听者
- 章节钩子：对方消失在暗门

后续章节规划（注意：本章的剧情推进不应超出以下章节的大纲范围）：

第7章《暗门》：
（暂无大纲）

第8章《火场》：
- 核心事件：火烧船厂

第9章《归途》：
（暂无大纲）

额外要求：
字数要求：约3000字
)");
}

// The windows at the first, a middle and the last chapter, and at position 0 (not found).
TEST_F(ChapterContextTest, ChapterWindows) {
  const std::string none = "<none>";
  struct Case {
    int64_t position;
    std::string list, summaries, outline, future;
  } cases[] = {
      {1, "- 第1章: 雾起\n- 第2章: 码头\n", none, "- 标题：雾起\n",
       "\n第2章《码头》：\n（暂无大纲）\n\n第3章《旧信》：\n（暂无大纲）\n\n第4章《夜航》：\n（暂无大纲）\n"},
      // Chapter 3 has no summary: the last three with one are 4, 5 and 6.
      {7, "- 第6章: 追踪\n- 第7章: 暗门\n- 第8章: 火场\n",
       "\n## 前情提要\n- 第4章《夜航》：旧信指向船厂\n- 第5章《对峙》：与老周对峙\n- 第6章《追踪》：追踪神秘人\n",
       "- 标题：暗门\n",
       "\n第8章《火场》：\n- 核心事件：火烧船厂\n\n第9章《归途》：\n（暂无大纲）\n\n第10章《终局》：\n（暂无大纲）\n"},
      {10, "- 第9章: 归途\n- 第10章: 终局\n",
       "\n## 前情提要\n- 第4章《夜航》：旧信指向船厂\n- 第5章《对峙》：与老周对峙\n- 第6章《追踪》：追踪神秘人\n",
       "- 标题：终局\n", none},
      {2, "- 第1章: 雾起\n- 第2章: 码头\n- 第3章: 旧信\n", "\n## 前情提要\n- 第1章《雾起》：林晚抵达雾港\n", "- 标题：码头\n",
       "\n第3章《旧信》：\n（暂无大纲）\n\n第4章《夜航》：\n（暂无大纲）\n\n第5章《对峙》：\n- 摘要：林晚与老周摊牌\n- "
       "核心事件：老周承认藏信\n- 场景拆解：茶馆；码头\n- 章节钩子：门外有人偷听\n- 节奏：紧张\n"},
      {0, "- 第1章: 雾起\n", none, none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(Key("ChapterList", c.position), c.list);
    EXPECT_EQ(Key("PrevSummaries", c.position), c.summaries);
    EXPECT_EQ(Key("Outline", c.position), c.outline);
    EXPECT_EQ(Key("FutureOutline", c.position), c.future);
  }
}

// The quest's state line in the details section: at most one, the first that applies.
TEST_F(ChapterContextTest, QuestStateLines) {
  const std::string ended = "⚠️ 状态：已完结，请勿推进新进展，仅可回顾已有结局\n";
  const std::string last = "⚠️ 状态：本章为完结章节，请给出该任务线的最终结局\n";
  const std::string key = "⚠️ 状态：本章为关键节点，请重点展开该任务线的剧情\n";
  struct Case {
    int64_t end_chapter;
    std::string related;
    int64_t position;
    std::string line;  // "" for none
  } cases[] = {
      {5, "", 6, ended},       {5, "", 5, last},           {5, "", 4, ""},
      {0, "3、7、12", 7, key}, {0, "3、7、12", 12, key},   {0, "3、7、12", 1, ""},
      {0, "3,7,12", 7, ""},    {0, "3、 7", 7, ""},        {5, "4、5", 5, last},
      {5, "4", 4, key},        {0, "17", 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.related + " @" + std::to_string(c.position));
    Asset q = Make("quest", "暗线");
    q.id = "q";
    q.end_chapter = c.end_chapter;
    q.related_chapters = c.related;
    q.purpose = "目的";
    Put(q, 0);
    std::string out;
    Agent().injectAssetDetails(out, novel_, c.position, {"q"});
    EXPECT_EQ(out, "\n## 写作资产设定\n\n### 任务线「暗线」（）\n" + c.line + "目标：目的\n");
  }
}

// Which assets the overview keeps at a position.
TEST_F(ChapterContextTest, OverviewKeepsActiveAssetsValidAtThePosition) {
  PutWorld();
  struct Case {
    int64_t position;
    bool xu;          // invalid from chapter 5 on
    std::string old;  // the ended quest without a description
  } cases[] = {{4, true, "- 旧案（主线）\n"}, {5, false, "- 旧案（主线）\n"}, {6, false, "- 旧案（主线）：已完结\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    std::string out;
    Agent().injectActiveAssetsOverview(out, novel_, c.position);
    EXPECT_EQ(out.find("- 许三\n") != std::string::npos, c.xu) << out;
    EXPECT_NE(out.find(c.old), std::string::npos) << out;
    EXPECT_EQ(out.find("阿鬼"), std::string::npos);
  }
}

// The overview logs what six listings of its types, one after another, log: the same lines in
// the same order.
TEST_F(ChapterContextTest, OverviewLogsTheLinesOfItsListings) {
  PutWorld();
  auto listing_lines = [](const std::string& log) {
    std::vector<std::string> out;
    for (size_t at = 0; (at = log.find("[ListAssets]", at)) != std::string::npos;) {
      const size_t end = log.find('\n', at);
      out.push_back(log.substr(at, end - at));
      at = end;
    }
    return out;
  };
  std::string want;
  {
    testing_support::StderrCapture log;
    for (const char* type : {"character", "faction", "location", "item", "quest", "background"}) {
      ASSERT_TRUE(filestore::ListAssets(fs(), novel_, type));
    }
    want = log.Text();
  }
  std::string got;
  {
    testing_support::StderrCapture log;
    std::string out;
    Agent().injectActiveAssetsOverview(out, novel_, 5);
    got = log.Text();
  }
  EXPECT_EQ(listing_lines(want).size(), 24u);
  EXPECT_EQ(listing_lines(got), listing_lines(want));
}

// Character entries: the byte limits (60 for the description, 50 for the status) and the
// gender/age bracket.
TEST_F(ChapterContextTest, CharacterOverviewEntries) {
  struct Case {
    std::string sub_type, gender, age, description, status, want;
  } cases[] = {
      {"", "", "", std::string(60, 'd'), "", "- 甲\n  描述：" + std::string(60, 'd') + "\n"},
      {"", "", "", std::string(61, 'd'), std::string(51, 's'),
       "- 甲\n  描述：" + std::string(60, 'd') + "...\n  当前状态：" + std::string(50, 's') + "...\n"},
      {"", "", "", "", std::string(50, 's'), "- 甲\n  当前状态：" + std::string(50, 's') + "\n"},
      // 20 characters are 60 bytes and stand whole; 21 are cut to 20.
      {"", "", "", "一二三四五六七八九十一二三四五六七八九十", "",
       "- 甲\n  描述：一二三四五六七八九十一二三四五六七八九十\n"},
      {"", "", "", "一二三四五六七八九十一二三四五六七八九十一", "",
       "- 甲\n  描述：一二三四五六七八九十一二三四五六七八九十...\n"},
      {"主角", "男", "", "", "", "- 甲（主角）[男/]\n"},
      {"", "", "30", "", "", "- 甲[/30]\n"},
  };
  for (const auto& c : cases) {
    Asset a = Make("character", "甲");
    a.sub_type = c.sub_type;
    a.gender = c.gender;
    a.age = c.age;
    a.description = c.description;
    a.current_status = c.status;
    std::string out;
    ChapterAgent::appendCharacterOverviewLine(out, a);
    EXPECT_EQ(out, c.want);
  }
}

// Ids that name no asset give no section at all, and the overview is not built in their place;
// a novel without assets has no overview.
TEST_F(ChapterContextTest, NoAssetSection) {
  EXPECT_EQ(Key("AssetSection", 5), "<none>");
  PutWorld();
  EXPECT_EQ(Key("AssetSection", 5, {"nope", "gone"}), "<none>");
  EXPECT_NE(Key("AssetSection", 5), "<none>");
}

// Style text only when the novel learns its style: the notes, else the reference.
TEST_F(ChapterContextTest, StyleBlock) {
  struct Case {
    bool learn;
    std::string notes, reference, want;  // want: "" for no style block
  } cases[] = {
      {false, "", "雨落在青石板上。", ""},
      {false, "# 风格特征分析\n短句", "雨落在青石板上。", ""},
      {true, "", "雨落在青石板上。", "## 文风参考\n"},
      {true, "# 风格特征分析\n短句", "雨落在青石板上。", "## 写作风格指导\n"},
      {true, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.learn) + c.notes + "|" + c.reference);
    auto n = filestore::GetNovel(fs(), novel_);
    ASSERT_TRUE(n);
    n->auto_learn_style = c.learn;
    n->writing_style_reference = c.reference;
    ASSERT_TRUE(filestore::UpdateNovel(fs(), *n));
    ASSERT_TRUE(fs().SaveStyleFeatures(novel_, c.notes));
    const std::string user = User(ChapterMode::Generate, Input(3));
    const bool guide = user.find("## 写作风格指导") != std::string::npos;
    const bool ref = user.find("## 文风参考") != std::string::npos;
    if (c.want.empty()) {
      EXPECT_FALSE(guide || ref) << user;
    } else if (c.want == "## 文风参考\n") {
      EXPECT_TRUE(ref && !guide) << user;
      EXPECT_NE(user.find("---\n" + c.reference + "\n---\n"), std::string::npos) << user;
    } else {
      EXPECT_TRUE(guide && !ref) << user;
      EXPECT_NE(user.find("---\n" + c.notes + "\n---\n"), std::string::npos) << user;
      EXPECT_EQ(user.find(c.reference), std::string::npos) << user;
    }
  }
}

// What each mode puts into the prompt.
TEST_F(ChapterContextTest, Modes) {
  PutWorld();
  struct Case {
    ChapterMode mode;
    std::string task;   // the first line's opening
    bool outline;       // this and the following outlines
    bool details;       // the named asset is detailed (else the overview)
    std::string extra;  // the extra block, "" for none
    std::string text;   // how the given text reaches the task, "" for not at all
  } cases[] = {
      {ChapterMode::Generate, "任务: 创作本章", true, true, "额外要求：\n字数要求：约3000字\n多写对白\n", ""},
      {ChapterMode::Continue, "任务: 续写本章", false, false, "额外要求：\n字数要求：约3000字\n多写对白\n",
       "已有内容：\n她推开门。\n"},
      {ChapterMode::Polish, "任务: 润色本章", false, false, "额外要求：\n多写对白\n", "待润色内容：\n她推开门。\n"},
      {ChapterMode::Skeleton, "任务: 创作本章骨架", true, true, "", ""},
      {ChapterMode::FleshOut, "任务: 扩写骨架", true, true, "", "章节骨架：\n她推开门。\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ChapterSourceType(c.mode));
    ChapterInput in = Input(5, {"lin"});
    in.extra_request = "多写对白";
    in.text = "她推开门。";
    const std::string user = User(c.mode, in);
    EXPECT_EQ(user.rfind(c.task, 0), 0u) << user;
    EXPECT_EQ(user.find("本章大纲：\n") != std::string::npos, c.outline) << user;
    EXPECT_EQ(user.find("后续章节规划") != std::string::npos, c.outline) << user;
    EXPECT_EQ(user.find("## 写作资产设定") != std::string::npos, c.details) << user;
    EXPECT_EQ(user.find("## 小说资产概览") != std::string::npos, !c.details) << user;
    if (c.extra.empty()) {
      EXPECT_EQ(user.find("额外要求："), std::string::npos) << user;
      EXPECT_EQ(user.find("字数要求"), std::string::npos) << user;
    } else {
      EXPECT_NE(user.find("\n" + c.extra), std::string::npos) << user;
      EXPECT_TRUE(user.ends_with(c.extra)) << user;
    }
    if (c.text.empty()) {
      EXPECT_EQ(user.find("她推开门。"), std::string::npos) << user;
    } else {
      EXPECT_NE(user.find(c.text), std::string::npos) << user;
    }
  }
}

TEST_F(ChapterContextTest, WordCountLineWithoutAnExtraRequest) {
  for (ChapterMode mode : {ChapterMode::Generate, ChapterMode::Continue}) {
    ChapterInput in = Input(5);
    in.word_count = 0;
    EXPECT_TRUE(User(mode, in).ends_with("\n额外要求：\n字数要求：约0字\n"));
  }
  EXPECT_EQ(User(ChapterMode::Polish, Input(5)).find("额外要求："), std::string::npos);
}

// Continue shows at most the last 3000 bytes, starting at a whole character.
TEST_F(ChapterContextTest, ContinueShowsTheTailOfTheText) {
  std::string han;
  for (int i = 0; i < 1000; ++i) han += "雨";
  struct Case {
    std::string text, want;
  } cases[] = {
      {std::string(3000, 'a'), std::string(3000, 'a')},
      {"b" + std::string(3000, 'a'), std::string(3000, 'a')},
      {"ab" + han, han},                          // the cut falls before a character
      {"a" + han + "b", han.substr(3) + "b"},     // inside one: its tail bytes are left out
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TailBytes(c.text, kContinueSnippetBytes), c.want);
    ChapterInput in = Input(5);
    in.text = c.text;
    const std::string user = User(ChapterMode::Continue, in);
    EXPECT_NE(user.find("已有内容：\n" + c.want + "\n"), std::string::npos);
  }
}

TEST_F(ChapterContextTest, SystemMessage) {
  auto role = filestore::GetNovel(fs(), novel_)->RolePrompt();
  EXPECT_EQ(role, "你是一位专业的悬疑小说作家，正在创作民国风格的小说《雾港》。");
  const std::string system = Agent().BuildSystemPrompt(novel_);
  EXPECT_EQ(system, *prompts::RenderChapterSystemPrompt(role) + *prompts::RenderToolInstruction());
  EXPECT_EQ(system.find("{ROLE}"), std::string::npos);
  // A novel that cannot be read: the fixed role line.
  const std::string other = Agent().BuildSystemPrompt("missing");
  EXPECT_NE(other.find("你是一位专业的小说作家，正在创作一部小说。"), std::string::npos);
  EXPECT_EQ(other.find("《雾港》"), std::string::npos);
}

// Without a template manager both renders fail: the user message is one line break, the system
// message is built as usual.
TEST_F(ChapterContextTest, WithoutTemplateManager) {
  auto saved = prompts::SwapDefaultManagerForTesting(nullptr);
  auto msgs = Agent().BuildMessages(ChapterMode::Generate, Input(5));
  prompts::SwapDefaultManagerForTesting(saved);
  EXPECT_EQ(msgs.user, "\n");
  EXPECT_EQ(msgs.system, Agent().BuildSystemPrompt(novel_));
}
}  // namespace
}  // namespace ai
