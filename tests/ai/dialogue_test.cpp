// Role-play dialogue: the director's JSON repair, the prompts, the history window and whole
// rounds against the fake provider.
#include "ai/agents/dialogue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai/model/openai_client.h"
#include "ai/prompts/manager.h"
#include "ai/services.h"
#include "ai/tokenizer/tokenizer.h"
#include "filestore/ailog.h"
#include "filestore/chapters.h"
#include "filestore/providers.h"
#include "support/fake_provider.h"
#include "support/store_fixture.h"

namespace ai {
namespace {

using filestore::Asset;
using filestore::Chapter;
using testing_support::ChatScript;
using testing_support::FakeProvider;

// ---- extractJSON ----

TEST(DialogueExtractJSON, RepairsAndCuts) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    bool decodes;
  };
  // The text is cut from the first "{" to the last "}". With no "}" present, an open string is
  // closed and one "}" is added per open brace. Lists are not closed, so the string cut inside
  // steps gets "}} but no "]" and stays undecodable. Escaped quotes do not end a string.
  const Case cases[] = {
      {"prose around the object", "好的，计划如下：\n{\"steps\":[]}\n以上。", "{\"steps\":[]}", true},
      // Only the outer "}" is missing: the last "}" is the step's, so the list stays open.
      {"missing outer closing brace", R"({"steps":[{"character_id":"a","skeleton":"走"}])",
       R"({"steps":[{"character_id":"a","skeleton":"走"})", false},
      {"object cut after its list", R"({"steps":[])", R"({"steps":[]})", true},
      {"cut inside a string", R"({"steps":[{"character_id":"a","emotion":"愤)",
       R"({"steps":[{"character_id":"a","emotion":"愤"}})", false},
      {"cut after an escaped quote", R"({"a":{"b":"say \"hi)", R"({"a":{"b":"say \"hi"}})", true},
      {"no brace at all", "无法规划", "无法规划", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractJSON(c.in), c.want);
    // Repair and decoding are checked apart, because a repaired text may still not be JSON. The
    // escaped quote case decodes although it has no steps, since unknown keys are passed over.
    EXPECT_EQ(ParseDirectorResponse(extractJSON(c.in)).has_value(), c.decodes);
  }
}

// Keys match in any letter case and unknown ones are ignored at both levels. A value of the wrong
// kind is not converted: the number 7 as character_id fails the whole response.
TEST(DialogueExtractJSON, DirectorResponseKeysAndKinds) {
  auto r = ParseDirectorResponse(R"({"Steps":[{"CHARACTER_ID":"a","Emotion":"喜","extra":1}],"note":"x"})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->steps.size(), 1u);
  EXPECT_EQ(r->steps[0].character_id, "a");
  EXPECT_EQ(r->steps[0].emotion, "喜");
  EXPECT_FALSE(ParseDirectorResponse(R"({"steps":[{"character_id":7}]})"));
}

// ---- prompts ----

Chapter Ch(int64_t index, std::string title, std::string summary = "") {
  Chapter c;
  c.index = index;
  c.title = std::move(title);
  c.summary = std::move(summary);
  return c;
}

// The asset exists in memory only and is active.
Asset Char(std::string id, std::string name) {
  Asset a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.type = "character";
  a.is_active = true;
  return a;
}

// The context has up to three parts: summaries of earlier chapters, the outline of the current
// one, and the plans of the next three. The list holds seven chapters so that both ends of that
// range can be seen from chapter 3.
TEST(DialoguePrompts, NarrativeContextSections) {
  std::vector<Chapter> list;
  for (int i = 1; i <= 7; ++i) list.push_back(Ch(i, "章" + std::to_string(i), i == 2 ? "二的摘要" : ""));
  list[4].outline_hook = "钩";  // chapter 5 has only a hook

  // The third chapter: chapters 1 and 2 before it (only 2 has a summary), 4 to 6 after it.
  Chapter third = list[2];
  // Only this copy gets the core event, while the entry in the list stays without one. Its
  // appearance in the output shows that the current outline is read from the first argument.
  third.outline_core_event = "决战";
  std::string s = buildDialogueNarrativeContext(third, list);
  EXPECT_EQ(s.rfind("## 叙事上下文\n### 前情回顾\n第2章《章2》：二的摘要\n\n### 本章大纲（第3章《章3》）\n- "
                    "核心事件：决战\n",
                    0),
            0u)
      << s;
  EXPECT_NE(s.find("第4章《章4》"), std::string::npos);
  EXPECT_NE(s.find("\n第6章《章6》：\n（暂无大纲）\n"), std::string::npos);
  EXPECT_NE(s.find("\n第5章《章5》：\n（暂无大纲）\n"), std::string::npos)
      << "hook of a later chapter is not shown";
  // Chapter 7 is the fourth after chapter 3 and falls outside the range of three.
  EXPECT_EQ(s.find("第7章"), std::string::npos);
  EXPECT_EQ(s.find("第1章"), std::string::npos) << "an earlier chapter without a summary adds nothing";

  // The first chapter has no earlier section; the last none after it; a hook alone is an outline.
  EXPECT_EQ(buildDialogueNarrativeContext(list[0], list).find("前情回顾"), std::string::npos);
  std::string last = buildDialogueNarrativeContext(list[6], list);
  EXPECT_EQ(last.find("后续章节规划"), std::string::npos);
  EXPECT_NE(last.find("（本章暂无大纲）"), std::string::npos);
  // Here chapter 5 is the current one, so its hook is printed and counts as an outline. Seen from
  // chapter 3 the same hook was passed over and the chapter was shown as having none.
  std::string fifth = buildDialogueNarrativeContext(list[4], list);
  EXPECT_NE(fifth.find("- 章节钩子：钩\n"), std::string::npos);
  EXPECT_EQ(fifth.find("（本章暂无大纲）"), std::string::npos);
}

// Empty fields leave no separators or labels behind, so a bare asset shows just name and id. A
// description of exactly 100 bytes is kept whole; with 101 it is cut to 100 and "..." is added.
// The status goes on a line of its own.
TEST(DialoguePrompts, CharacterSummaryCutsAtHundredBytes) {
  Asset bare = Char("id1", "林");
  EXPECT_EQ(formatCharacterSummary(bare), "角色：林 [ID:id1]\n");
  Asset full = Char("id2", "周");
  full.sub_type = "主角";
  full.age = "18";
  full.gender = "男";
  full.current_status = "受伤";
  full.description = std::string(100, 'a');
  EXPECT_EQ(formatCharacterSummary(full),
            "角色：周（主角），18岁，男，描述：" + std::string(100, 'a') + " [ID:id2]\n  当前状态：受伤\n");
  full.description += "b";
  EXPECT_NE(formatCharacterSummary(full).find(std::string(100, 'a') + "... [ID:id2]"), std::string::npos);
}

// The default template manager is shared by the whole process. SetUp keeps the former one in
// saved_ and loads the embedded templates; TearDown must put it back, or later tests would run
// with the wrong templates.
class DialogueTemplates : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = prompts::SwapDefaultManagerForTesting(nullptr);
    ASSERT_TRUE(prompts::InitDefaultManagerFromEmbed());
  }
  void TearDown() override { prompts::SwapDefaultManagerForTesting(saved_); }
  std::shared_ptr<const prompts::TemplateManager> saved_;
};

TEST_F(DialogueTemplates, CastFollowsTheRequestOrder) {
  std::vector<Asset> active = {Char("c", "丙"), Char("a", "甲"), Char("b", "乙")};
  // The second "b" is dropped, the unknown "zz" is skipped and "c" was not asked for, which leaves
  // two. Their order is that of the request, b before a, not that of the active list.
  DialogueCast cast = DialogueCast::Choose(active, {"b", "zz", "a", "b"});
  ASSERT_EQ(cast.All().size(), 2u);
  std::string sys = buildDirectorSystemPrompt(nullptr, cast, "");
  size_t b = sys.find("角色：乙"), a = sys.find("角色：甲");
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(b, a);
  EXPECT_EQ(sys.find("丙"), std::string::npos);
  EXPECT_EQ(sys.find("## 小说信息"), std::string::npos) << "no novel, no novel section";
}

TEST_F(DialogueTemplates, DirectorPromptShowsLastTwentyLines) {
  DialogueCast cast;
  cast.Add(Char("a", "甲"));
  std::vector<DialogueHistoryItem> h;
  for (int i = 1; i <= 25; ++i)
    h.push_back({"a", "第" + std::to_string(i) + "句", i == 25 ? "挥手" : "", false});
  // Index 23 is the 24th line and index 22 the 23rd, so both lie within the last twenty. "ghost"
  // is not in the cast and is shown by its id; the director line carries an action hint to prove
  // that it is left out.
  h[23] = {"ghost", "无名之言", "", false};
  h[22] = {"", "导演说", "忽略", true};
  std::string p = buildDirectorUserPrompt(Ch(1, "开端"), cast, h, "继续", "");
  // Of 25 lines, 6 to 25 are shown. The leading "第" keeps this search from matching the 15th or
  // 25th line.
  EXPECT_EQ(p.find("第5句"), std::string::npos);
  EXPECT_NE(p.find("甲：第6句\n"), std::string::npos);
  EXPECT_NE(p.find("【导演】：导演说\nghost：无名之言\n"), std::string::npos)
      << "director lines show no action hint";
  EXPECT_NE(p.find("ghost：无名之言\n"), std::string::npos);
  EXPECT_NE(p.find("甲：第25句\n（挥手）\n"), std::string::npos);
  EXPECT_NE(p.find("## 本轮导演指令\n继续\n"), std::string::npos);
}

// The list is the system prompt, three history lines, two replies of this round, the scene and the
// final instruction, eight in all. What the speaker said is "assistant" and everything else is
// "user". A reply of another character gets its name in front, so the speaker can tell who is
// talking.
TEST_F(DialogueTemplates, CharacterMessagesSeenFromTheSpeaker) {
  DialogueCast cast;
  cast.Add(Char("a", "甲"));
  cast.Add(Char("b", ""));
  std::vector<DialogueHistoryItem> h = {
      {"", "开始", "", true}, {"a", "我来了", "", false}, {"x", "路人话", "", false}};
  std::vector<DialogueHistoryItem> replies = {{"b", "乙的回答", "", false}, {"a", "甲的回答", "", false}};
  DirectorStep step{"a", "平静", "点头", ""};
  auto msgs =
      buildCharacterMessages(nullptr, Ch(1, "开端"), *cast.Find("a"), h, "说话", cast, step, "", 0, replies);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : msgs) got.emplace_back(m.Role, m.Content);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0].first, "system");
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"user", "开始"}));
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"assistant", "我来了"}));
  // "x" is not in the cast, and its history line goes out without any name.
  EXPECT_EQ(got[3], (std::pair<std::string, std::string>{"user", "路人话"}));
  EXPECT_EQ(got[4], (std::pair<std::string, std::string>{"user", "b：乙的回答"}))
      << "empty name shows the id";
  EXPECT_EQ(got[5], (std::pair<std::string, std::string>{"assistant", "甲的回答"}));
  EXPECT_EQ(got[6].second.rfind("## 当前场景\n标题：开端\n", 0), 0u);
  EXPECT_NE(got[7].second.find("不少于0字"), std::string::npos) << "the builder takes the length as given";
}

TEST_F(DialogueTemplates, FallbacksWithoutTemplates) {
  // With no manager set, the prompts come from texts built in code. Clearing it here does not
  // disturb the fixture, since saved_ still holds the manager that TearDown restores.
  prompts::SwapDefaultManagerForTesting(nullptr);
  Asset a = Char("a", "甲");
  DirectorStep step{"a", "", "", ""};
  // Empty emotion, hint and skeleton add no lines of their own.
  EXPECT_EQ(buildCharacterFinalPrompt(a, step, "开打", 30),
            "【导演】：开打\n\n请以角色【甲】的身份回复，不少于30字。");
  // The short form has no place for the context, so "ctx" does not appear, and an empty history
  // leaves no heading.
  EXPECT_EQ(buildDirectorUserPrompt(Ch(1, "开端"), DialogueCast(), {}, "开打", "ctx"),
            "当前章节：开端\n\n## 本轮导演指令\n开打\n");
  // The fallback and the template both write the character in the third person.
  std::string fallback = buildCharacterSystemPrompt(nullptr, a);
  EXPECT_NE(fallback.find("第三人称"), std::string::npos) << fallback;
  EXPECT_EQ(fallback.find("第一人称"), std::string::npos);
  ASSERT_TRUE(prompts::InitDefaultManagerFromEmbed());
  std::string rendered = buildCharacterSystemPrompt(nullptr, a);
  EXPECT_NE(rendered.find("第三人称"), std::string::npos);
  // The template is searched for the longer phrase only, unlike the fallback, which must not
  // contain even the shorter one.
  EXPECT_EQ(rendered.find("第一人称视角"), std::string::npos);
}

// ---- the history window ----

TEST(DialogueHistoryWindow, NewestKeptWholeOldestDropped) {
  auto item = [](int tokens_worth) {
    return DialogueHistoryItem{"a", std::string(tokens_worth, 'x'), "", false};
  };
  std::vector<DialogueHistoryItem> h = {item(400), item(40), item(40), item(400), item(40)};
  // The cost is computed with the same estimator and overhead as the window itself, so budgets can
  // be set exactly at a boundary, one token to either side.
  auto cost = [&](size_t i) { return tokenizer::EstimateTokens(h[i].content) + kDialogueMessageOverhead; };
  int64_t all = 0;
  for (size_t i = 0; i < h.size(); ++i) all += cost(i);

  struct Case {
    const char* name;
    int64_t budget;
    size_t start;
  };
  // The window is filled from the newest item backwards, and start is the index of the first one
  // kept. With one token too few for items 4 and 3, item 3 ends the walk although the small item 2
  // would fit, so the history never has a hole. A start of 5, the size of the list, keeps nothing.
  const Case cases[] = {
      {"everything fits", all, 0},
      {"oldest dropped", all - 1, 1},
      {"a big item ends the window even when older ones would fit", cost(4) + cost(3) - 1, 4},
      {"nothing fits", cost(4) - 1, 5},
      {"no room at all", -100, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DialogueHistoryWindowStart(h, c.budget, false), c.start);
  }
  // The director also sees its last lines in the user prompt, so they cost more there.
  EXPECT_GT(DialogueHistoryWindowStart(h, all, true), 0u);
}

// ---- rounds against the fake provider ----

class DialogueRound : public testing_support::NovelTest {
 protected:
  // A round needs a stored provider with model "M", a chapter, and assets of several kinds: two
  // active characters, an active location and one inactive character. The model's window of 100000
  // is wide enough that short histories are not cut.
  void SetUp() override {
    NovelTest::SetUp();
    saved_ = prompts::SwapDefaultManagerForTesting(nullptr);
    ASSERT_TRUE(prompts::InitDefaultManagerFromEmbed());
    svc_ = std::make_unique<Services>(&fs());
    provider_.name = "fake";
    provider_.baseUrl = fake_.BaseURL();
    provider_.apiKey = "sk-dialogue";
    provider_.isActive = true;
    filestore::AIModel m;
    m.name = "M";
    m.is_default = true;
    m.type = "chat";
    m.context_window = 100000;
    provider_.models = std::vector<filestore::AIModel>{m};
    ASSERT_TRUE(filestore::CreateProvider(fs(), provider_));

    chapter_.novel_id = novel_;
    chapter_.title = "夜谈";
    chapter_.content = "正文";
    ASSERT_TRUE(filestore::CreateChapter(fs(), chapter_, ""));
    a_ = Make("character", "阿甲", true);
    b_ = Make("character", "阿乙", true);
    place_ = Make("location", "古庙", true);
    sleeping_ = Make("character", "睡客", false);
  }
  void TearDown() override {
    svc_->Stop();
    prompts::SwapDefaultManagerForTesting(saved_);
  }
  // The id is read after CreateAsset, which fills it in.
  std::string Make(const std::string& type, const std::string& name, bool active) {
    Asset a;
    a.novel_id = novel_;
    a.type = type;
    a.name = name;
    a.is_active = active;
    EXPECT_TRUE(filestore::CreateAsset(fs(), a));
    return a.id;
  }
  // The JSON is wrapped in prose, so each round also goes through extractJSON. The action hint
  // holds the step's position in the plan, which later shows which step an event belongs to, even
  // when steps in between were skipped.
  std::string Plan(const std::vector<std::string>& ids) {
    std::string s = "好的：\n{\"steps\":[";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) s += ",";
      s += R"({"character_id":")" + ids[i] + R"(","emotion":"急","action_hint":"动)" + std::to_string(i) +
           R"(","skeleton":"骨"})";
    }
    return s + "]}\n";
  }
  // The events of an earlier run are cleared first, so a test can run several rounds and index
  // events_ from 0. The callback reports success each time and so never stops the round.
  util::Status Run(const DialogueChatInput& in, const std::string& chapter_id = "") {
    events_.clear();
    return DialogueChat(CallContext::Background(), fs(), svc_->Models(), novel_,
                        chapter_id.empty() ? chapter_.id : chapter_id, in, provider_, "M", Options(),
                        [this](const DialogueEvent& ev) {
                          events_.push_back(ev);
                          return util::Status{};
                        });
  }
  // Just the temperature is set, so the max_tokens values seen in the requests are not taken from
  // the test.
  static GenerationOptions Options() {
    GenerationOptions o;
    o.Temperature = 0.5;
    return o;
  }
  // An event that belongs to a character becomes "type:id"; one without, such as "done", is its
  // type alone.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.Type + (e.CharacterID.empty() ? "" : ":" + e.CharacterID));
    return out;
  }

  // Members are destroyed in reverse order, so the fake server, declared before svc_, outlives the
  // services that send requests to it.
  FakeProvider fake_;
  std::unique_ptr<Services> svc_;
  std::shared_ptr<const prompts::TemplateManager> saved_;
  filestore::AIProvider provider_;
  Chapter chapter_;
  std::string a_, b_, place_, sleeping_;
  std::vector<DialogueEvent> events_;
};

TEST_F(DialogueRound, PlanOfSeveralStepsRunsInOrder) {
  // "nobody" is unknown and sleeping_ is not in the cast, so these two of the five steps are
  // skipped without an event or a model call. That leaves one director call and three character
  // calls.
  fake_.Enqueue(ChatScript().Text(Plan({a_, b_, "nobody", sleeping_, a_})));
  // The empty piece in the middle gives no event of its own: three pieces arrive, two chunks are
  // reported, and the end event carries the joined text.
  fake_.Enqueue(ChatScript().Text("甲").Text("").Text("一"));
  fake_.Enqueue(ChatScript().Text("乙说"));
  fake_.Enqueue(ChatScript().Text("甲二"));
  DialogueChatInput in;
  in.AICharacterIDs = {a_, b_};
  in.Message = "开场";
  in.History = {{"", "之前的指令", "", true}, {b_, "乙早先的话", "", false}};
  ASSERT_TRUE(Run(in));

  const std::vector<std::string> want = {"dialogue_start:" + a_,
                                         "dialogue_chunk:" + a_,
                                         "dialogue_chunk:" + a_,
                                         "dialogue_end:" + a_,
                                         "dialogue_start:" + b_,
                                         "dialogue_chunk:" + b_,
                                         "dialogue_end:" + b_,
                                         "dialogue_start:" + a_,
                                         "dialogue_chunk:" + a_,
                                         "dialogue_end:" + a_,
                                         "done"};
  EXPECT_EQ(Kinds(), want);
  EXPECT_EQ(events_[0].CharacterName, "阿甲");
  EXPECT_EQ(events_[3].Content, "甲一");
  EXPECT_EQ(events_[3].ActionHint, "动0");
  // The last turn is the third one spoken but the fifth step of the plan, hence hint 4: skipped
  // steps do not shift the hints of those after them.
  EXPECT_EQ(events_[9].ActionHint, "动4");

  auto reqs = fake_.ChatRequests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0].json.value("stream", false)) << "the director answers in one piece";
  EXPECT_EQ(reqs[0].json["max_tokens"], 3000);
  const auto& dm = reqs[0].json["messages"];
  // System prompt, two history lines and the user prompt. For the director too, an earlier
  // directive is "user" and a character's line is "assistant".
  ASSERT_EQ(dm.size(), 4u);
  EXPECT_EQ(dm[1]["role"], "user");
  EXPECT_EQ(dm[2]["role"], "assistant");
  EXPECT_EQ(dm[2]["content"], "乙早先的话");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(reqs[i].json.value("stream", false));
    EXPECT_EQ(reqs[i].json["max_tokens"], 1200);
  }
  // A's second turn: its first answer as its own, B's as a named line; at least 30 characters.
  const auto& m = reqs[3].json["messages"];
  // The system prompt and the two history lines take entries 0 to 2, so the replies of this round
  // begin at 3.
  ASSERT_GE(m.size(), 6u);
  EXPECT_EQ(m[3]["role"], "assistant");
  EXPECT_EQ(m[3]["content"], "甲一");
  EXPECT_EQ(m[4]["role"], "user");
  EXPECT_EQ(m[4]["content"], "阿乙：乙说");
  EXPECT_NE(m[m.size() - 1]["content"].get<std::string>().find("不少于30字"), std::string::npos);
}

// The cast is not limited to characters: an active location chosen by its id plans and speaks like
// one.
TEST_F(DialogueRound, OtherActiveAssetsTakePart) {
  fake_.Enqueue(ChatScript().Text(Plan({place_})));
  fake_.Enqueue(ChatScript().Text("风声"));
  DialogueChatInput in;
  in.AICharacterIDs = {place_};
  in.Message = "夜";
  ASSERT_TRUE(Run(in));
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"dialogue_start:" + place_, "dialogue_chunk:" + place_,
                                               "dialogue_end:" + place_, "done"}));
}

TEST_F(DialogueRound, FailuresBeforeAndAfterThePlan) {
  DialogueChatInput in;
  in.AICharacterIDs = {a_};
  in.Message = "走";

  // Problems found before the plan exists are returned as a failed status. The chapter is looked
  // up first, then the cast, and the model is called only after both.
  auto st = Run(in, "no-such-chapter");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("chapter not found: ", 0), 0u) << st.error().message;

  // One id is inactive and the other unknown, so the cast ends up empty.
  in.AICharacterIDs = {sleeping_, "nobody"};
  st = Run(in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no valid AI characters found");
  EXPECT_TRUE(fake_.ChatRequests().empty()) << "no model call before the characters are known";

  in.AICharacterIDs = {a_};
  fake_.Enqueue(ChatScript().Status(500, R"({"error":{"message":"boom"}})"));
  st = Run(in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("director analysis failed: ", 0), 0u) << st.error().message;

  // A plan cut inside its list cannot be read: one error event with the reply as it came.
  const std::string cut = "  {\"steps\":[{\"character_id\":\"" + a_ + "\",\"emotion\":\"怒";
  fake_.Enqueue(ChatScript().Text(cut));
  // An unreadable plan is reported through the event, so the call itself succeeds and there is no
  // "done". The quoted reply keeps its leading spaces, which shows it is the raw text and not the
  // repaired one.
  ASSERT_TRUE(Run(in));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Type, "error");
  EXPECT_EQ(events_[0].Error, "执行导演分析结果解析失败: " + cut);

  // An empty plan gives "done" alone; a stream that breaks off ends its turn with what came.
  fake_.Enqueue(ChatScript().Text("{\"steps\":[]}"));
  ASSERT_TRUE(Run(in));
  EXPECT_EQ(Kinds(), std::vector<std::string>{"done"});
  fake_.Enqueue(ChatScript().Text(Plan({a_})));
  fake_.Enqueue(ChatScript().Text("半句").Drop());
  ASSERT_TRUE(Run(in));
  // Start, chunk, end and "done": the broken stream does not turn the round into a failure.
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[2].Type, "dialogue_end");
  EXPECT_EQ(events_[2].Content, "半句");
}

// A character's stream that breaks off ends its turn with what came and the failure, so the writer
// can tell a cut answer from a whole one; the round goes on with the next step and ends in "done".
TEST_F(DialogueRound, BrokenStreamEndsTheTurnWithItsError) {
  struct Case {
    const char* name;
    ChatScript script;
    std::string content;  // of A's "dialogue_end"
    std::string error;    // its Error begins so
  };
  // Errors are compared by their beginning, because the rest may vary, as with the address after
  // "Post". The HTML page is the one case where no text arrives before the failure, so it has no
  // chunk event and an empty content.
  const Case cases[] = {
      {"cut connection", ChatScript().Text("半句").Drop(), "半句", "Post \""},
      {"error event", ChatScript().Text("半句").ErrorEvent("overloaded"), "半句", "stream error: overloaded"},
      {"no finish_reason", ChatScript().Text("半句").NoFinishReason().NoDone(), "半句", kStreamCutOff},
      {"event that is no JSON", ChatScript().Text("半句").Raw("data: {half\n\n"), "半句",
       "read stream event: "},
      {"HTML page",
       ChatScript().Status(200, "<html><body><h1>Sign in</h1></body></html>").ContentType("text/html"), "",
       "stream error: the provider's answer is not an event stream (Content-Type: text/html), it begins: "
       "\"Sign in\""},
  };
  DialogueChatInput in;
  in.AICharacterIDs = {a_, b_};
  in.Message = "吵";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded requests are cleared for each case, so the indexes below count from this
    // round's director call.
    fake_.ClearRequests();
    fake_.Enqueue(ChatScript().Text(Plan({a_, b_})));
    fake_.Enqueue(c.script);
    fake_.Enqueue(ChatScript().Text("乙说完"));
    ASSERT_TRUE(Run(in));
    std::vector<std::string> want = {"dialogue_start:" + a_};
    if (!c.content.empty()) want.push_back("dialogue_chunk:" + a_);
    for (const std::string& k : {"dialogue_end:" + a_, "dialogue_start:" + b_, "dialogue_chunk:" + b_,
                                 "dialogue_end:" + b_, std::string("done")})
      want.push_back(k);
    ASSERT_EQ(Kinds(), want);
    // Counting from the back works with or without a chunk from A: the list always ends in A's
    // end, three events of B and "done". With seven events these are indexes 2 and 5, with six
    // they are 1 and 4.
    const DialogueEvent& cut = events_[want.size() - 5];
    EXPECT_EQ(cut.Content, c.content);
    EXPECT_EQ(cut.Error.rfind(c.error, 0), 0u) << cut.Error;
    EXPECT_EQ(cut.ActionHint, "动0");
    // The error goes out to the user, so the provider's key must not appear in it.
    EXPECT_EQ(cut.Error.find("sk-dialogue"), std::string::npos);
    const DialogueEvent& whole = events_[want.size() - 2];
    EXPECT_EQ(whole.Content, "乙说完");
    EXPECT_EQ(whole.Error, "") << "a whole answer carries no error";
    EXPECT_EQ(events_.back().Error, "");
    // B still hears what A got out.
    auto reqs = fake_.ChatRequests();
    // Director, A and B: the broken stream is not tried again.
    ASSERT_EQ(reqs.size(), 3u);
    bool heard = false;
    for (const auto& m : reqs[2].json["messages"]) heard = heard || m["content"] == "阿甲：半句";
    // With no text from A there is nothing to pass on, and B's request must not contain the line.
    EXPECT_EQ(heard, !c.content.empty());
  }
}

TEST_F(DialogueRound, LongHistoryIsCutToTheWindow) {
  // A small window: the oldest lines go, the newest stay whole, in both kinds of call.
  filestore::AIProvider small = provider_;
  // The copy would otherwise carry the id of the provider already stored by SetUp.
  small.id.clear();
  small.models = std::vector<filestore::AIModel>{filestore::AIModel{}};
  (*small.models)[0].name = "S";
  (*small.models)[0].type = "chat";
  (*small.models)[0].is_default = true;
  (*small.models)[0].context_window = 12000;
  ASSERT_TRUE(filestore::CreateProvider(fs(), small));
  DialogueChatInput in;
  in.AICharacterIDs = {a_};
  in.Message = "继续";
  for (int i = 0; i < 60; ++i)
    in.History.push_back({a_, "第" + std::to_string(i) + "句" + std::string(3000, 'y'), "", false});
  fake_.Enqueue(ChatScript().Text(Plan({a_})));
  fake_.Enqueue(ChatScript().Text("好"));
  // The callback is null here, so a round must also run when nobody listens to its events.
  ASSERT_TRUE(DialogueChat(CallContext::Background(), fs(), svc_->Models(), novel_, chapter_.id, in, small,
                           "S", GenerationOptions{}, nullptr));
  auto reqs = fake_.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    std::string all = r.json["messages"].dump();
    EXPECT_EQ(all.find("第0句"), std::string::npos);
    EXPECT_NE(all.find("第59句" + std::string(3000, 'y')), std::string::npos)
        << "the newest line is kept whole";
    int64_t tokens = 0;
    for (const auto& m : r.json["messages"])
      tokens += tokenizer::EstimateTokens(m["content"].get<std::string>());
    // Prompt and reserved answer share one window, so the history has to leave room for max_tokens
    // as well. The sum uses the same estimator as the window cut.
    EXPECT_LE(tokens + r.json["max_tokens"].get<int64_t>(), 12000);
  }
}

// The director's window is the chosen model's own: its configured context_window whether or not
// it is the provider's default model, else the model table's, else 8192. Forty lines of 300
// tokens fit 65536 and 128000 but not 8192.
TEST_F(DialogueRound, DirectorWindowIsTheChosenModelsWindow) {
  struct Case {
    const char* name;
    std::string model;
    int64_t configured;  // the chosen model's context_window
    bool is_default;     // the chosen model is the provider's default (else "other" is, with 100000)
    bool all_lines;      // all 40 history lines reach the director
  };
  // A configured window wins even when it is smaller than the one in the table, and 0 means not
  // configured. In the rows that expect a cut with another model as default, that model's 100000
  // would let all lines through, so reading the default's window by mistake would show up.
  const Case cases[] = {
      {"configured, the default model", "deepseek-chat", 65536, true, true},
      {"configured, not the default model", "deepseek-chat", 65536, false, true},
      {"configured below the table's window", "glm-4", 8192, false, false},
      {"not configured, in the table, the default model", "glm-4", 0, true, true},
      {"not configured, in the table, not the default model", "glm-4", 0, false, true},
      {"not configured, unknown, the default model", "local-model", 0, true, false},
      {"not configured, unknown, not the default model", "local-model", 0, false, false},
  };
  DialogueChatInput in;
  in.AICharacterIDs = {a_};
  in.Message = "继续";
  std::string line;
  for (int k = 0; k < 300; ++k) line += "字";
  // Forty lines of 300 characters come to about 12000 tokens, above 8192 and far below 65536. The
  // number at the end makes each line different.
  for (int i = 0; i < 40; ++i) in.History.push_back({a_, line + std::to_string(i), "", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    filestore::AIProvider p = provider_;
    p.id.clear();
    filestore::AIModel other, chosen;
    other.name = "other";
    other.type = chosen.type = "chat";
    other.context_window = 100000;
    other.is_default = !c.is_default;
    chosen.name = c.model;
    chosen.context_window = c.configured;
    chosen.is_default = c.is_default;
    // The chosen model is second in the list, so it has to be found by its name and not by its
    // position.
    p.models = std::vector<filestore::AIModel>{other, chosen};
    ASSERT_TRUE(filestore::CreateProvider(fs(), p));
    fake_.ClearRequests();
    fake_.Enqueue(ChatScript().Text(Plan({a_})));
    fake_.Enqueue(ChatScript().Text("好"));
    ASSERT_TRUE(DialogueChat(CallContext::Background(), fs(), svc_->Models(), novel_, chapter_.id, in, p,
                             c.model, GenerationOptions{}, nullptr));
    auto reqs = fake_.ChatRequests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto& director = reqs[0].json["messages"];  // system, the history kept, the user prompt
    ASSERT_GE(director.size(), 2u);
    // The system prompt and the user prompt are always sent, so the remaining messages are the
    // history lines that fitted.
    const size_t kept = director.size() - 2;
    if (c.all_lines) {
      EXPECT_EQ(kept, 40u);
    } else {
      EXPECT_LT(kept, 40u);
    }
  }
}

// The opening is one plain call with a single message and a limit of 500 tokens, and white space
// around the answer is trimmed.
TEST_F(DialogueRound, OpeningDirective) {
  fake_.Enqueue(ChatScript().Text("  夜深了，两人在古庙相遇。\n"));
  OpeningDirectiveInput in;
  in.AICharacterIDs = {b_, a_};
  auto text = GenerateOpeningDirective(CallContext::Background(), fs(), svc_->Models(), novel_, chapter_.id,
                                       in, provider_, "M", GenerationOptions{});
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "夜深了，两人在古庙相遇。");
  auto reqs = fake_.ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].json["max_tokens"], 500);
  ASSERT_EQ(reqs[0].json["messages"].size(), 1u);
  std::string prompt = reqs[0].json["messages"][0]["content"];
  // The prompt lists the characters in the order of the request, 阿乙 first, although 阿甲 was created
  // before.
  EXPECT_LT(prompt.find("- 阿乙"), prompt.find("- 阿甲"));

  // An inactive character leaves the cast empty, which fails with the same message as a dialogue
  // round.
  in.AICharacterIDs = {sleeping_};
  auto none = GenerateOpeningDirective(CallContext::Background(), fs(), svc_->Models(), novel_, chapter_.id,
                                       in, provider_, "M", GenerationOptions{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no valid AI characters found");
}

}  // namespace
}  // namespace ai
