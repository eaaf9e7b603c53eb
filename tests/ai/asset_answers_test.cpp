// Reading the chapter-asset pipeline's model answers and building what it writes.
#include "ai/background/asset_answers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fence comes off only at the very ends of the answer, once outer whitespace is trimmed. Text
// before the fence, or a language word in another case, stays in the result.
TEST(AssetAnswersTest, FencesComeOffInTheirOrder) {
  struct Case {
    std::string in, lead;
    // True takes off up to two trailing fences, false only one: "{}\n``````" ends as "{}", while
    // "A\n``````" with false keeps "A\n```".
    bool second_trailing;
    std::string want;
  };
  // A bare "```" opening comes off too, whatever the lead word. That is why "```JSON" loses its
  // backticks but keeps "JSON" as text.
  const Case cases[] = {
      {"```json\n{\"a\":1}\n```", "```json", true, "{\"a\":1}"},
      {"  ```json{\"a\":1}```  ", "```json", true, "{\"a\":1}"},
      {"```\n{}\n```", "```json", true, "{}"},
      {"{}\n``````", "```json", true, "{}"},              // two trailing fences, both removed
      {"```JSON\n{}\n```", "```json", true, "JSON\n{}"},  // the word must match exactly
      {"```markdown\nA\n```", "```markdown", true, "A"},
      {"A\n``````", "```markdown", false, "A\n```"},  // the quest answer loses one trailing fence
      {"说明：\n{}", "```json", true, "说明：\n{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ai::CleanFencedAnswer(c.in, c.lead, c.second_trailing), c.want);
  }
}

TEST(AssetAnswersTest, AnalysisReadsLenientKeysAndTrimsNames) {
  // Keys match in any letter case, a null or missing list reads as empty, and an unknown key such
  // as "other" is ignored.
  auto a = ai::ParseChapterAssetAnalysis(
      R"({"Changed_Characters":[" 林风 ","",null,"苏晴"],"factions":null,"LOCATIONS":["青云山"],)"
      R"("related_quests":[{"Name":" 寻剑 ","progress":"找到线索"},{"name":"  ","progress":"x"}],"other":5})");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_THAT(a->ChangedCharacters, ElementsAre("林风", "苏晴"));
  EXPECT_TRUE(a->Factions.empty());
  EXPECT_THAT(a->Locations, ElementsAre("青云山"));
  EXPECT_TRUE(a->Items.empty());
  // Two quests came in. The one whose name is only spaces is dropped, progress and all.
  ASSERT_EQ(a->RelatedQuests.size(), 1u);
  EXPECT_EQ(a->RelatedQuests[0].Name, "寻剑");
  EXPECT_EQ(a->RelatedQuests[0].Progress, "找到线索");
}

TEST(AssetAnswersTest, AnalysisRefusesWhatIsNotTheObject) {
  // The whole answer has to be one JSON object. Nothing is dug out of surrounding prose, and one
  // element of the wrong kind fails the entire parse instead of being skipped.
  const char* bad[] = {
      "分析如下：{\"factions\":[]}",  // prose before the JSON
      "{\"factions\":[]} 以上",       // prose after it
      "[]",
      "null",
      "{\"factions\":\"天剑门\"}",  // not an object; a text where a list belongs
      "{\"items\":[1]}",
      "{\"related_quests\":[\"寻剑\"]}",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(ai::ParseChapterAssetAnalysis(b));
  }
}

TEST(AssetAnswersTest, SectionsAreCutBetweenTheirMarkers) {
  // The markers are passed without their "===" decoration, so the leftover equals signs and line
  // breaks around the section have to be trimmed from the result.
  EXPECT_EQ(ai::extractSection("前言\n===CURRENT_STATUS_START===\n在城中\n===CURRENT_STATUS_END===\n",
                                "CURRENT_STATUS_START", "CURRENT_STATUS_END"),
            "在城中");
  // With either marker missing the section is empty; the rest of the text is not taken as a guess.
  EXPECT_EQ(ai::extractSection("CURRENT_STATUS_START\n在城中", "CURRENT_STATUS_START", "CURRENT_STATUS_END"),
            "");
  EXPECT_EQ(ai::extractSection("在城中CURRENT_STATUS_END", "CURRENT_STATUS_START", "CURRENT_STATUS_END"),
            "");
  // The end marker is looked for only after the start marker.
  EXPECT_EQ(ai::extractSection("CURRENT_STATUS_END x CURRENT_STATUS_START 甲 CURRENT_STATUS_END",
                                "CURRENT_STATUS_START", "CURRENT_STATUS_END"),
            "甲");
}

TEST(AssetAnswersTest, CharacterRecordSections) {
  const std::string status = "===CURRENT_STATUS_START===\n- 位置：青云山\n===CURRENT_STATUS_END===\n";
  const std::string detail = "===HISTORY_DETAIL_START===\n拜入山门。\n===HISTORY_DETAIL_END===";
  struct Case {
    std::string answer, status, summary, detail;
  };
  // The summary is what stands between the status block and the history block, so it needs both in
  // that order. Without a history block even a marked summary reads as empty, and with the history
  // first nothing lies between them.
  const Case cases[] = {
      {status + "【本章摘要】拜师学艺\n" + detail, "- 位置：青云山", "拜师学艺", "拜入山门。"},
      {status + "\n===\n拜师学艺\n===\n" + detail, "- 位置：青云山", "拜师学艺", "拜入山门。"},  // no marker
      {status + "【本章摘要】拜师学艺\n", "- 位置：青云山", "", ""},  // no history block
      {detail + "\n" + status, "- 位置：青云山", "", "拜入山门。"},   // history first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto r = ai::ParseCharacterRecord(c.answer);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.detail, c.detail);
  }
}

TEST(AssetAnswersTest, QuestRecordSummaryNeedsItsMarker) {
  const std::string a = "CURRENT_STATUS_START\n- 状态：进行中\nCURRENT_STATUS_END\n";
  const std::string d = "HISTORICAL_DETAIL_START\n### 第3章\n找到地图\nHISTORICAL_DETAIL_END";
  auto with = ai::ParseQuestRecord(a + "【本章摘要】找到地图\n" + d);
  EXPECT_EQ(with.status, "- 状态：进行中");
  EXPECT_EQ(with.summary, "找到地图");
  EXPECT_EQ(with.detail, "### 第3章\n找到地图");
  // The same unmarked text would count as a summary in a character record. Here it is dropped, and
  // the detail after it is still read.
  auto without = ai::ParseQuestRecord(a + "找到地图\n" + d);
  EXPECT_EQ(without.summary, "");
  EXPECT_EQ(without.detail, "### 第3章\n找到地图");
  // The character's markers are not the quest's.
  EXPECT_EQ(ai::ParseQuestRecord(a + "HISTORY_DETAIL_START\nx\nHISTORY_DETAIL_END").detail, "");
}

TEST(AssetAnswersTest, FlexValuesReadEveryKindAModelWrites) {
  struct Case {
    std::string raw, want;
  };
  // A number standing alone keeps its literal text, so "3.50" and "1e3" survive. Inside a list
  // numbers are reformatted (1000000 becomes 1e+06), objects turn into compact JSON with sorted
  // keys, and null becomes "<nil>" where a lone null gives "".
  const Case cases[] = {
      {"25", "25"},
      {"3.50", "3.50"},
      {"-0", "-0"},
      {"1e3", "1e3"},
      {"null", ""},
      {"\"十五\"", "十五"},
      {"[\"十五\",16]", "十五、16"},
      {"[]", ""},
      {"[2,2.5,1000000,123456,0.0001,0.00001]", "2、2.5、1e+06、123456、0.0001、1e-05"},
      {R"([{"b":1,"a":"<"},[1,"x"],true,false,null])",
       R"({"a":"\u003c","b":1}、[1,"x"]、true、false、<nil>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto v = ai::UnmarshalFlexValue(c.raw);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, c.want);
  }
  // Booleans and objects are accepted inside a list but refused on their own. The error repeats
  // the raw text, including the space in {"a": 1}.
  for (std::string raw : {"true", "false", "{\"a\": 1}"}) {
    auto v = ai::UnmarshalFlexValue(raw);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "cannot unmarshal " + raw + " into FlexValue");
  }
}

TEST(AssetAnswersTest, FlexObjectKeepsLiteralsAndFailsWhole) {
  // The "quote" value holds an escaped quote and a brace, which must not end the string or the
  // object early.
  auto m = ai::ParseFlexObject(
      " {\"name\" : \"别名\", \"age\" :\t3.50 ,\"tags\":[\"a\", 2],\"age\":25, \"description\":null,"
      "\"quote\":\"a\\\"}b\"} ");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->at("age"), "25");  // the last of a repeated key
  EXPECT_EQ(m->at("tags"), "a、2");
  EXPECT_EQ(m->at("description"), "");
  EXPECT_EQ(m->at("quote"), "a\"}b");
  EXPECT_EQ(m->count("Age"), 0u);  // keys match exactly

  // One bad value fails the object; the readable age is not handed back without the gender.
  auto bad = ai::ParseFlexObject(R"({"age": 3, "gender": {"x": 1}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, R"(cannot unmarshal {"x": 1} into FlexValue)");
  EXPECT_FALSE(ai::ParseFlexObject(R"({"married": true})"));
  EXPECT_FALSE(ai::ParseFlexObject("资料如下 {\"age\": 3}"));
  EXPECT_FALSE(ai::ParseFlexObject("[1]"));
  EXPECT_FALSE(ai::ParseFlexObject("null"));
}

// Sets the name alone, so each test fills in just the fields it is about.
filestore::Asset A(std::string name) {
  filestore::Asset a;
  a.name = std::move(name);
  return a;
}

TEST(AssetAnswersTest, ExistingAssetsTextListsWhatTheNovelHas) {
  auto q1 = A("寻剑");
  q1.purpose = "找回古剑";
  q1.related_chapters = "3、5";
  q1.end_chapter = 9;
  // Progress is cut at 100 characters, not bytes: 99 x's plus the first Chinese character remain,
  // and that character stays whole.
  q1.current_status = std::string(99, 'x') + "进展后面被截掉";
  auto q2 = A("复仇");
  // The two empty groups get no line. A quest without a purpose still shows its empty parentheses,
  // while its other unset fields are left out.
  EXPECT_EQ(ai::BuildExistingAssetsText({A("林风"), A("苏晴")}, {}, {A("青云山")}, {}, {q1, q2}),
            "已有角色：林风、苏晴\n已有地点：青云山\n已有任务线：\n"
            "  - 寻剑（目的：找回古剑），关键节点章节：3、5，完结章节：第9章，当前进展：" +
                std::string(99, 'x') + "进\n  - 复仇（目的：）\n");
  EXPECT_EQ(ai::BuildExistingAssetsText({}, {}, {}, {}, {}), "");
}

TEST(AssetAnswersTest, ChapterLinksKeepWhatTheChapterHeld) {
  filestore::Chapter c;
  c.asset_ids = {"hand-set", "a1"};
  c.quest_progress = {{"q-old", "旧进展"}, {"q1", "上次的进展"}};
  // Existing ids keep their place and new ones follow once, though "a2" is given twice. Progress
  // for "q1" is replaced where it stands, "q-old" stays, and "q2" is added even with empty text.
  ai::MergeChapterLinks(c, {"a1", "a2", "a2", "q1"}, {{"q1", "新进展"}, {"q2", ""}});
  EXPECT_THAT(c.asset_ids, ElementsAre("hand-set", "a1", "a2", "q1"));
  EXPECT_THAT(c.quest_progress,
              ElementsAre(filestore::QuestProgress{"q-old", "旧进展"},
                          filestore::QuestProgress{"q1", "新进展"}, filestore::QuestProgress{"q2", ""}));
}

TEST(AssetAnswersTest, RelatedChaptersGainTheChapterOnce) {
  struct Case {
    std::string related;
    int64_t index;
    std::string want;
  };
  // Entries are compared whole between "、" separators, so 5 is not found in "15". A comma does not
  // separate, so "5,6" counts as one entry and gains another 5.
  const Case cases[] = {
      {"3、5", 5, "3、5"}, {"3、5", 7, "3、5、7"}, {"", 7, "7"}, {"15", 5, "15、5"}, {"5,6", 5, "5,6、5"}};
  for (const auto& c : cases) EXPECT_EQ(ai::AddRelatedChapter(c.related, c.index), c.want) << c.related;
}

TEST(AssetAnswersTest, HistoryKeepsOneEntryPerChapterLatestFirst) {
  std::vector<filestore::Chapter> chapters(3);
  for (int i = 0; i < 3; ++i) {
    chapters[i].id = "c" + std::to_string(i + 1);
    chapters[i].index = i + 1;
  }
  // "gone" matches no chapter and so has no position; it sorts after those that have one.
  std::vector<filestore::HistoricalIndex> list = {{"gone", "已删", "", "", {}}, {"c1", "一", "旧", "", {}}};
  ai::PutHistoryEntry(list, {"c3", "三", "", "", {}}, ai::PositionsOf(chapters));
  // A second entry for "c1" replaces the old one, so the list holds three entries, not four.
  ai::PutHistoryEntry(list, {"c1", "一", "新", "", {}}, ai::PositionsOf(chapters));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].chapter_id, "c3");
  EXPECT_EQ(list[1].chapter_id, "c1");
  EXPECT_EQ(list[1].summary, "新");
  EXPECT_EQ(list[2].chapter_id, "gone");
}

TEST(AssetAnswersTest, ProfileTextHoldsTheFieldsThatAreSet) {
  auto a = A("林风");
  a.gender = "男";
  a.location = "青云山";
  // Unset fields leave no line at all, and each written line ends with a line break, the last one
  // included.
  EXPECT_EQ(ai::CharacterProfileText(a), "角色名称：林风\n性别：男\n当前位置：青云山\n");
}

}  // namespace
