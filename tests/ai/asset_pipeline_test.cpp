// The chapter-asset pipeline run against a scripted model: what it asks, what it
// writes, which notices it sends, and how it ends when something fails.
#include "ai/background/asset_pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/datapath.h"
#include "support/capture.h"
#include "support/store_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Filled in by the fixture's chat callback before the scripted answer runs, so a call that fails
// or has no script is still recorded. Without a call log in the context, source and asset_type
// stay empty and chapter stays 0.
struct SeenCall {
  std::string kind;  // "analyze", "create:<name>", "character:<name>", "quest:<name>"
  std::string source, asset_type, system, user;
  int64_t chapter = 0;
  double temperature = 0;
  int64_t max_tokens = 0;
  bool lock_free = false;  // the novel's mutex was free while the model answered
};

// Returns the text after the first `a`, up to the next `b`: Between("角色「苏晴」的", "「", "」") gives 苏晴.
// A missing `a` gives an empty string. With `b` missing, the length computed from npos is huge and
// substr cuts it at the end of the string, so the rest of `s` comes back.
std::string Between(const std::string& s, const std::string& a, const std::string& b) {
  size_t i = s.find(a);
  if (i == std::string::npos) return "";
  i += a.size();
  return s.substr(i, s.find(b, i) - i);
}

// What a call is for, told apart by its call-log context and its prompts.
std::string KindOf(const ai::CallContext& ctx, const std::vector<ai::ModelMessage>& m) {
  auto log = ctx.Log();
  const std::string source = log ? log->SourceType : "";
  // Message 0 is the system prompt and message 1 the user prompt. at() throws if the pipeline
  // sends fewer than two.
  const std::string& user = m.at(1).Content;
  if (source == "chapter_assets_analyze") return "analyze";
  if (source == "quest_dynamic") return "quest:" + Between(user, "任务线：", "\n");
  // The log source cannot group creations: a new character logs "character_dynamic", a new faction
  // "chapter_asset_auto_create". The prompt's wording decides instead. The name is taken from the
  // first 「 in the prompt, and the chapter title comes before the name, so titles used in these
  // tests must not contain that bracket.
  if (user.find("」的基本信息") != std::string::npos) return "create:" + Between(user, "「", "」");
  // Whatever matched nothing above counts as a character update. A prompt without the marker
  // yields "character:" with no name, which matches no script entry and so shows up as an
  // unscripted call.
  return "character:" + Between(user, "角色名称：", "\n");
}

// Fixture with a novel of two stored chapters and a pipeline environment whose callbacks point
// back into it. They read script_, provider_ and model_ when called, not when built, so a test can
// change these between runs without rebuilding env_.
class AssetPipelineTest : public testing_support::NovelTest {
 protected:
  // The base set-up comes first because AddChapter needs its store and novel id. The order of the
  // two chapters matters as well: chapters_[0] is chapter 1 and chapters_[1] is chapter 2, the
  // latest one.
  void SetUp() override {
    NovelTest::SetUp();
    AddChapter("第一章", "林风来到青云山。");
    AddChapter("第二章", "林风遇见苏晴，得到古剑。");
    AssetPipelineEnvForTest();
  }

  void AssetPipelineEnvForTest() {
    ai::AssetPipelineEnv env;
    env.store = &fs();
    env.resolve = [this]() -> std::optional<ai::AssetPipelineEnv::Choice> {
      // Only a missing provider is reported as no choice. An empty model_ is handed on inside a
      // normal Choice, so the "no model" case exercises the pipeline's own check.
      if (!provider_) return std::nullopt;
      filestore::AIProvider p;
      p.id = "p1";
      p.name = "本地";
      return ai::AssetPipelineEnv::Choice{p, model_};
    };
    // Stands in for the model. It records the request, looks up the scripted action by kind, and
    // runs that action last, so calls_ holds the requests in the order they were made.
    env.chat = [this](const ai::CallContext& ctx, const filestore::AIProvider&, const std::string&,
                      const std::vector<ai::ModelMessage>& m, const ai::GenerationOptions& o) {
      SeenCall c;
      c.kind = KindOf(ctx, m);
      if (auto log = ctx.Log()) {
        c.source = log->SourceType;
        c.asset_type = log->AssetType;
        c.chapter = log->ChapterNum;
      }
      c.system = m.at(0).Content;
      c.user = m.at(1).Content;
      c.temperature = o.Temperature;
      c.max_tokens = o.MaxTokens;
      auto& lock = fs().NovelLock(novel_);
      // A successful try_lock shows that the pipeline does not hold the novel's mutex across a
      // model call. It has to be released at once, or the writes that follow the answer would
      // block on it.
      c.lock_free = lock.try_lock();
      if (c.lock_free) lock.unlock();
      std::function<util::Result<std::string>(const ai::CallContext&)> act;
      {
        // mu_ covers only the recording and the lookup. The action is copied out and run after the
        // lock is released, since some scripts sleep until the deadline or change the store while
        // the model is supposedly answering.
        std::lock_guard g(mu_);
        calls_.push_back(c);
        auto it = script_.find(c.kind);
        if (it != script_.end()) act = it->second;
      }
      // An unscripted kind is returned as a failed model call, not as a test failure. The pipeline
      // treats it like any other error, so it comes to light through the Kinds() lists and the
      // expected results.
      if (!act) return util::Result<std::string>(util::Fail("unscripted call " + c.kind));
      return act(ctx);
    };
    // No template can be rendered by default, which makes the pipeline use its fallback prompts.
    // For the analysis that leaves the system message empty, while the creation and update prompts
    // still carry built-in text. TemplatesAreRenderedWithTheRunsData swaps this callback for a
    // working one.
    env.render = [](const std::string& key, const util::json::Value&) -> util::Result<std::string> {
      return util::Fail("模板 " + key + " 不存在");
    };
    // Both kinds of notice go into one list as plain strings, so a single ElementsAre checks their
    // order as well as their content.
    env.notify_refresh = [this](const std::string& novel, const std::string& reason) {
      std::lock_guard g(mu_);
      notices_.push_back("refresh_assets " + novel + " " + reason);
    };
    env.notify_done = [this](const std::string& novel, const std::optional<std::vector<std::string>>& ids) {
      std::lock_guard g(mu_);
      std::string s = "chapter_assets_done " + novel;
      // Keeps an absent id list apart from an empty one: absent ends in " null", while an empty
      // list would leave just the novel id. Runs that create nothing are expected to send the
      // absent form.
      if (!ids) s += " null";
      for (const auto& id : ids.value_or(std::vector<std::string>{})) s += " " + id;
      notices_.push_back(s);
    };
    env_ = std::move(env);
  }

  filestore::Chapter AddChapter(const std::string& title, const std::string& text) {
    filestore::Chapter c;
    c.novel_id = novel_;
    c.title = title;
    c.content = text;
    EXPECT_TRUE(filestore::CreateChapter(fs(), c, ""));
    // The copy is kept after CreateChapter because its id is needed by later runs and lookups. Run
    // takes title and text from this copy, so a chapter can be processed even after it was deleted
    // from the store.
    chapters_.push_back(c);
    return c;
  }
  filestore::Asset AddAsset(const std::string& type, const std::string& name,
                            const std::function<void(filestore::Asset&)>& fill = nullptr) {
    filestore::Asset a;
    a.novel_id = novel_;
    a.type = type;
    a.name = name;
    a.is_active = true;
    // The callback runs before the asset is created, so its fields are part of the first write. It
    // can also override the defaults above, such as is_active.
    if (fill) fill(a);
    EXPECT_TRUE(filestore::CreateAsset(fs(), a));
    return a;
  }
  // Reads the asset afresh from the store, since the object returned by AddAsset does not follow
  // what the pipeline writes. A failed read marks the test as failed and returns an empty asset,
  // so the checks after it still run.
  filestore::Asset Stored(const std::string& id) {
    auto a = filestore::GetAsset(fs(), novel_, id);
    EXPECT_TRUE(a) << id;
    return a ? *a : filestore::Asset{};
  }
  // Finds assets the pipeline created itself, whose ids a test cannot know beforehand. The first
  // exact name match wins; a listing that fails gives nullopt, just like a name that is absent.
  std::optional<filestore::Asset> Named(const std::string& type, const std::string& name) {
    auto l = filestore::ListAssets(fs(), novel_, type);
    for (const auto& a : l.value_or(std::vector<filestore::Asset>{})) {
      if (a.name == name) return a;
    }
    return std::nullopt;
  }
  // Takes a 0-based index and dereferences the result unchecked, so the chapter must still exist
  // in the store.
  filestore::Chapter StoredChapter(int i) { return *filestore::FindChapter(fs(), novel_, chapters_[i].id); }

  void Answer(const std::string& kind, const std::string& text) {
    // Replaces any earlier script for the kind and is not used up: a kind asked for twice in one
    // run gets the same text twice.
    script_[kind] = [text](const ai::CallContext&) { return util::Result<std::string>(text); };
  }
  void Fails(const std::string& kind, const std::string& err) {
    script_[kind] = [err](const ai::CallContext&) { return util::Result<std::string>(util::Fail(err)); };
  }
  // Runs the pipeline for chapter i (0-based) with the chapter's stored text.
  void Run(int i) {
    const auto& c = chapters_[i];
    // The pipeline counts chapters from 1, so Run(1) processes chapter 2. The tests read calls_,
    // notices_ and the store as soon as this returns, which relies on the update being finished by
    // then.
    ai::updateChapterAssets(env_, novel_, c.content, c.title, i + 1, c.id);
  }
  std::vector<std::string> Kinds() {
    std::vector<std::string> k;
    for (const auto& c : calls_) k.push_back(c.kind);
    return k;
  }

  // Builds a well-formed character answer: status block, summary line, history block, all inside a
  // code fence that the pipeline has to strip. Quest answers are written out in the tests because
  // their markers differ: no "===" and HISTORICAL_DETAIL in place of HISTORY_DETAIL.
  static std::string CharacterAnswer(const std::string& status, const std::string& summary,
                                     const std::string& detail) {
    return "```markdown\n===CURRENT_STATUS_START===\n" + status + "\n===CURRENT_STATUS_END===\n【本章摘要】" +
           summary + "\n===HISTORY_DETAIL_START===\n" + detail + "\n===HISTORY_DETAIL_END===\n```";
  }

  // Guards script_, calls_ and notices_ inside the callbacks. The test bodies touch them without
  // it, which is fine only while no run is in progress.
  std::mutex mu_;
  std::map<std::string, std::function<util::Result<std::string>(const ai::CallContext&)>> script_;
  std::vector<SeenCall> calls_;
  std::vector<std::string> notices_;
  std::vector<filestore::Chapter> chapters_;
  bool provider_ = true;
  std::string model_ = "m1";
  ai::AssetPipelineEnv env_;  // the pipeline's environment of every run
};

TEST_F(AssetPipelineTest, AWholeRunUpdatesCreatesLinksAndNotifies) {
  auto lin = AddAsset("character", "林风", [](auto& a) {
    a.current_status = "- 所在位置：山脚";
    a.gender = "男";
  });
  // Already stored and named by the analysis below, so it is linked to the chapter without a model
  // call of its own.
  auto sect = AddAsset("faction", "天剑门");
  auto quest = AddAsset("quest", "寻剑", [](auto& a) {
    a.purpose = "找回古剑";
    a.related_chapters = "1";
  });
  // The writer linked the chapter by hand before; the links stay.
  auto ch = StoredChapter(1);
  ch.asset_ids = {"hand-set"};
  ch.quest_progress = {{"q-other", "别的任务线"}};
  ASSERT_TRUE(filestore::UpdateChapter(fs(), ch));

  // The names are deliberately untidy. " 苏晴 " and " 天剑门" must be trimmed before the lookup, or the
  // existing faction would be created a second time; the empty name is dropped. 不存在 matches no
  // stored quest and must be skipped, since quests named here are not created.
  Answer("analyze",
         "```json\n"
         R"({"changed_characters":["林风"," 苏晴 ",""],"factions":[" 天剑门","魔教"],)"
         R"("locations":[],"items":["古剑"],"related_quests":[{"name":"寻剑","progress":"得到古剑"},)"
         R"({"name":"不存在","progress":"x"}]})"
         "\n```");
  Answer("character:林风", CharacterAnswer("- 所在位置：青云山", "得到古剑", "林风在山中得到古剑。"));
  // The answer gives another name and a numeric age. The asset must keep 苏晴, the name the analysis
  // used, or the next chapter's lookup would miss it. The number 25 is stored as the string "25".
  Answer("create:苏晴",
         R"({"name":"苏姑娘","sub_type":"次要角色","age":25,"gender":"女","description":"剑客"})");
  Answer("character:苏晴", CharacterAnswer("- 所在位置：青云山", "初遇林风", "苏晴与林风相遇。"));
  Answer("quest:寻剑",
         "CURRENT_STATUS_START\n- 状态：进行中\nCURRENT_STATUS_END\n【本章摘要】古剑到手\n"
         "HISTORICAL_DETAIL_START\n### 第2章\n得到古剑\nHISTORICAL_DETAIL_END");
  Answer("create:魔教", "```json\n{\"description\":\"邪派\",\"location\":\"北方\"}\n```");
  Answer("create:古剑", R"({"description":"上古神兵","location":"剑冢"})");

  testing_support::StderrCapture cap;
  Run(1);
  std::string log = cap.Text();

  // Characters come first, then quests, then the other asset types. A new character is created and
  // then at once asked about again for its first record, so 苏晴 costs two calls. 天剑门 and the
  // unknown quest cost none.
  EXPECT_THAT(Kinds(), ElementsAre("analyze", "character:林风", "create:苏晴", "character:苏晴", "quest:寻剑",
                                   "create:魔教", "create:古剑"));
  for (const auto& c : calls_) {
    EXPECT_TRUE(c.lock_free) << c.kind;
    EXPECT_EQ(c.chapter, 2) << c.kind;
    EXPECT_DOUBLE_EQ(c.temperature, 0.3);
  }
  EXPECT_EQ(calls_[0].max_tokens, 1200);
  EXPECT_EQ(calls_[1].max_tokens, 2000);
  EXPECT_EQ(calls_[2].max_tokens, 500);
  EXPECT_EQ(calls_[0].system, "");  // no template: an empty system message
  EXPECT_THAT(
      calls_[0].user,
      HasSubstr("请分析以下章节（第2章：第二章）中涉及的所有重要资产：\n\n已有角色：林风\n已有势力：天剑门\n"
                "已有任务线：\n  - 寻剑（目的：找回古剑），关键节点章节：1\n"));
  EXPECT_EQ(calls_[2].source, "character_dynamic");
  EXPECT_THAT(calls_[2].system, HasSubstr("已有角色列表：\n- 林风（男）\n"));
  EXPECT_EQ(calls_[5].source, "chapter_asset_auto_create");
  EXPECT_EQ(calls_[5].asset_type, "faction");
  EXPECT_EQ(calls_[4].source, "quest_dynamic");

  // The existing character: new status, one history entry with its detail file.
  auto l = Stored(lin.id);
  EXPECT_EQ(l.current_status, "- 所在位置：青云山");
  ASSERT_EQ(l.historical_indexes.size(), 1u);
  EXPECT_EQ(l.historical_indexes[0].chapter_id, chapters_[1].id);
  EXPECT_EQ(l.historical_indexes[0].summary, "得到古剑");
  auto detail = filestore::ReadHistoricalDetail(fs(), novel_, lin.id, chapters_[1].id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->detail, "林风在山中得到古剑。");
  EXPECT_EQ(l.historical_indexes[0].detail_path,
            filestore::GetHistoricalDetailPath(fs(), novel_, lin.id, chapters_[1].id));

  // The new character: inactive, from chapter 2, under the name asked for, with its first record.
  auto su = Named("character", "苏晴");
  ASSERT_TRUE(su);
  EXPECT_FALSE(su->is_active);
  EXPECT_EQ(su->appear_chapter, 2);
  EXPECT_EQ(su->age, "25");
  EXPECT_EQ(su->sub_type, "次要角色");
  EXPECT_EQ(su->current_status, "- 所在位置：青云山");
  EXPECT_EQ(su->historical_indexes.size(), 1u);
  auto mo = Named("faction", "魔教");
  auto sword = Named("item", "古剑");
  ASSERT_TRUE(mo && sword);
  EXPECT_EQ(mo->location, "北方");
  EXPECT_EQ(sword->location, "剑冢");  // stored although the item prompt does not ask for it

  auto q = Stored(quest.id);
  EXPECT_EQ(q.current_status, "- 状态：进行中");
  // The current chapter number is appended to the existing list with "、", turning "1" into "1、2".
  EXPECT_EQ(q.related_chapters, "1、2");
  ASSERT_EQ(q.historical_indexes.size(), 1u);
  EXPECT_EQ(q.historical_indexes[0].summary, "古剑到手");

  auto c = StoredChapter(1);
  // Seven ids: the hand-set one, two characters, two factions, the item and the quest. Existing
  // and newly created assets are linked alike, and the log line checked further down reports the
  // same total.
  EXPECT_THAT(c.asset_ids, ::testing::UnorderedElementsAre("hand-set", lin.id, su->id, sect.id, mo->id,
                                                           sword->id, quest.id));
  EXPECT_EQ(c.asset_ids[0], "hand-set");
  EXPECT_THAT(c.quest_progress, ElementsAre(filestore::QuestProgress{"q-other", "别的任务线"},
                                            filestore::QuestProgress{quest.id, "得到古剑"}));
  // Writing the links back must leave the chapter's own text and title untouched.
  EXPECT_EQ(c.content, chapters_[1].content);
  EXPECT_EQ(c.title, "第二章");

  // The closing notice lists only the assets this run created, in creation order: 苏晴, 魔教, 古剑. 林风
  // and 寻剑 were merely updated, so they are absent.
  EXPECT_THAT(notices_,
              ElementsAre("refresh_assets " + novel_ + " 第2章资产动态处理完成",
                          "chapter_assets_done " + novel_ + " " + su->id + " " + mo->id + " " + sword->id));
  EXPECT_THAT(log, HasSubstr("[资产动态] 任务线 不存在 未找到，跳过"));
  EXPECT_THAT(
      log, HasSubstr("[资产动态] 回写章节 " + chapters_[1].id + " 关联资产成功，共 7 个，任务线进展 2 条"));
  EXPECT_THAT(log, HasSubstr("[自动创建势力] 成功创建势力 魔教（ID: " + mo->id + "）"));
  EXPECT_THAT(log, HasSubstr("[自动创建角色] 成功创建角色 苏晴（ID: " + su->id + "，类型: 次要角色）"));

  // The same chapter again: one entry per chapter, the detail file overwritten.
  Answer("analyze", R"({"changed_characters":["林风"]})");
  Answer("character:林风", CharacterAnswer("- 所在位置：剑冢", "再访", "林风再访。"));
  Run(1);
  l = Stored(lin.id);
  ASSERT_EQ(l.historical_indexes.size(), 1u);
  EXPECT_EQ(l.historical_indexes[0].summary, "再访");
  EXPECT_EQ(filestore::ReadHistoricalDetail(fs(), novel_, lin.id, chapters_[1].id)->detail, "林风再访。");
}

// Run(0) processes chapter 1 while chapter 2 is already stored, so the model's status describes an
// earlier point in the story. Storing it would move 林风 back from 剑冢 to 青云山; only the history entry
// may be added.
TEST_F(AssetPipelineTest, AnEarlyChapterAddsHistoryButKeepsTheStatus) {
  auto lin = AddAsset("character", "林风", [](auto& a) { a.current_status = "- 所在位置：剑冢"; });
  auto quest = AddAsset("quest", "寻剑", [](auto& a) { a.current_status = "旧进展"; });
  Answer("analyze",
         R"({"changed_characters":["林风"],"related_quests":[{"name":"寻剑","progress":"出发"}]})");
  Answer("character:林风", CharacterAnswer("- 所在位置：青云山", "上山", "林风上山。"));
  Answer("quest:寻剑",
         "CURRENT_STATUS_START\n新进展\nCURRENT_STATUS_END\n没有摘要标记\nHISTORICAL_DETAIL_"
         "START\n出发\nHISTORICAL_DETAIL_END");
  Run(0);
  EXPECT_THAT(calls_[1].system, HasSubstr("第1章是较早的章节"));
  auto l = Stored(lin.id);
  EXPECT_EQ(l.current_status, "- 所在位置：剑冢");
  ASSERT_EQ(l.historical_indexes.size(), 1u);
  EXPECT_EQ(l.historical_indexes[0].summary, "上山");
  // A quest's status is replaced whatever the chapter's place; without the summary marker the
  // entry's summary is the chapter title.
  auto q = Stored(quest.id);
  EXPECT_EQ(q.current_status, "新进展");
  ASSERT_EQ(q.historical_indexes.size(), 1u);
  EXPECT_EQ(q.historical_indexes[0].summary, "第一章");
}

TEST_F(AssetPipelineTest, RunsThatEndBeforeWritingSendNoNotices) {
  struct Case {
    std::string name;
    bool provider;
    std::string model;
    std::function<void()> script;
    std::string log;
  };
  // The cases follow the order of the early steps: choosing a provider and model, calling the
  // model, parsing its answer. The "prose first" answer does contain a valid object, yet the
  // pipeline must not dig it out of the surrounding text.
  const Case cases[] = {
      {"no provider", false, "m1", [] {},
       "[资产动态] 获取AI Provider失败: no active AI provider or model configured"},
      {"no model", true, "", [] {},
       "[资产动态] 获取AI Provider失败: no active AI provider or model configured"},
      {"call fails", true, "m1", [this] { Fails("analyze", "502 bad gateway"); },
       "[资产动态] 分析章节资产失败: 502 bad gateway"},
      {"prose first", true, "m1", [this] { Answer("analyze", "分析结果如下：{\"factions\":[\"魔教\"]}"); },
       "[资产动态] 解析分析结果失败: "},
      {"not an object", true, "m1", [this] { Answer("analyze", "[\"魔教\"]"); },
       "[资产动态] 解析分析结果失败: "},
  };
  auto before = StoredChapter(1);
  // All cases share one fixture and one novel, so recorded calls, notices and scripts are cleared
  // each time. The store is not reset, which means anything written by one case would also fail
  // the checks of those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    notices_.clear();
    script_.clear();
    provider_ = c.provider;
    model_ = c.model;
    c.script();
    testing_support::StderrCapture cap;
    Run(1);
    EXPECT_THAT(cap.Text(), HasSubstr(c.log));
    EXPECT_TRUE(notices_.empty());
    // Without a provider or a model nothing is asked. In the other cases the analysis is the only
    // call, because no later step may start without its result.
    EXPECT_EQ(calls_.size(), c.provider && !c.model.empty() ? 1u : 0u);
    EXPECT_TRUE(filestore::ListAssets(fs(), novel_)->empty());
    // An unchanged update time shows that the chapter was not rewritten, not even with the same
    // content.
    EXPECT_EQ(StoredChapter(1).updated_at, before.updated_at);
  }
}

// An analysis that finds nothing is a success, unlike the failures in the previous test. Both
// notices must go out, with an absent id list since nothing was created.
TEST_F(AssetPipelineTest, AnEmptyAnswerStillClosesTheRun) {
  Answer("analyze",
         R"({"changed_characters":[],"factions":[],"locations":[],"items":[],"related_quests":[]})");
  Run(1);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_THAT(notices_, ElementsAre("refresh_assets " + novel_ + " 第2章资产动态处理完成",
                                    "chapter_assets_done " + novel_ + " null"));
  EXPECT_TRUE(StoredChapter(1).asset_ids.empty());

  // A chapter deleted before the run: no links, the notices all the same.
  notices_.clear();
  Answer("analyze", R"({"factions":["魔教"]})");
  Answer("create:魔教", R"({"description":"邪派"})");
  // The run below still has the chapter's id, title and text from chapters_, so the new faction is
  // created as usual and only the link step has no chapter to write to.
  ASSERT_TRUE(filestore::DeleteChapter(fs(), novel_, chapters_[1].id));
  Run(1);
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_THAT(notices_[1], HasSubstr(Named("faction", "魔教")->id));
}

TEST_F(AssetPipelineTest, StepFailuresPassTheNameOverAndTheRunGoesOn) {
  auto lin = AddAsset("character", "林风", [](auto& a) { a.current_status = "旧"; });
  // Ended in chapter 1, and the run is for chapter 2, so its status must not be updated any more.
  auto done = AddAsset("quest", "旧案", [](auto& a) { a.end_chapter = 1; });
  auto idle = AddAsset("quest", "闲笔");
  // Mixes several reasons for skipping in one run: a character with a malformed answer, one that
  // cannot be created, an item with a bad field, a finished quest and a quest with empty progress.
  // None of them may stop the steps after it.
  Answer("analyze",
         R"({"changed_characters":["林风","无名","林风"],"items":["古剑","古剑"],)"
         R"("related_quests":[{"name":"旧案","progress":"又提起"},{"name":"闲笔","progress":""}]})");
  // The status block without the history block: nothing written for the character.
  Answer("character:林风", "===CURRENT_STATUS_START===\n新\n===CURRENT_STATUS_END===\n【本章摘要】摘要");
  Answer("create:无名", "资料：{\"age\":3}");  // prose before the object: nothing stored
  // A boolean is refused where the number 25 was accepted in the first test. Because the whole
  // answer is rejected, no 古剑 exists when the name comes up the second time, and the pipeline asks
  // again.
  Answer("create:古剑", R"({"description":"神兵","married":true})");
  testing_support::StderrCapture cap;
  Run(1);
  std::string log = cap.Text();
  // The same name twice means two calls; a repeated new item is tried once per occurrence.
  EXPECT_THAT(Kinds(), ElementsAre("analyze", "character:林风", "create:无名", "character:林风",
                                   "create:古剑", "create:古剑"));
  EXPECT_EQ(Stored(lin.id).current_status, "旧");
  EXPECT_TRUE(Stored(lin.id).historical_indexes.empty());
  EXPECT_THAT(log, HasSubstr("[资产动态] 解析LLM返回结果失败，格式不正确"));
  EXPECT_THAT(log, HasSubstr("[资产动态] 自动创建角色 无名 失败，跳过"));
  EXPECT_THAT(log, HasSubstr("[自动创建道具] 解析道具 古剑 数据失败: cannot unmarshal true into FlexValue"));
  EXPECT_THAT(log, HasSubstr("[资产动态] 任务线 旧案 已完结（完结章节：1，当前章节：2），跳过进展更新"));
  EXPECT_THAT(log, HasSubstr("[资产动态] 任务线 闲笔 进展为空，跳过"));
  EXPECT_FALSE(Named("character", "无名"));
  // Skipped quests and the failed character are linked all the same.
  auto c = StoredChapter(1);
  EXPECT_THAT(c.asset_ids, ::testing::UnorderedElementsAre(lin.id, done.id, idle.id));
  // The progress text from the analysis is recorded on the chapter even for skipped quests,
  // including the empty one. Skipping only spares the quest asset itself.
  EXPECT_THAT(c.quest_progress, ElementsAre(filestore::QuestProgress{done.id, "又提起"},
                                            filestore::QuestProgress{idle.id, ""}));
  EXPECT_THAT(notices_.back(), HasSubstr(" null"));
}

// A history file that cannot be written: the character is left as it was, and the quest's
// progress is saved without the entry that would name the missing file.
// A data-folder change that arrives while a history record is being written waits for it: the
// new folder holds the record and the asset that names it, and no temporary file.
TEST_F(AssetPipelineTest, AFolderChangeWaitsForAHistoryRecordInFlight) {
  // The two cases cover both kinds of history record and both ways to change the folder: `move`
  // picks SetDataPath, otherwise SetDataPathWithMigration is used.
  struct Case {
    std::string type, name, analysis, kind, answer;
    bool move;
  };
  const Case cases[] = {
      {"character", "林风", R"({"changed_characters":["林风"]})", "character:林风",
       CharacterAnswer("- 所在位置：青云山", "上山", "林风上山。"), false},
      {"quest", "寻剑", R"({"related_quests":[{"name":"寻剑","progress":"出发"}]})", "quest:寻剑",
       "CURRENT_STATUS_START\n新进展\nCURRENT_STATUS_END\n【本章摘要】出发\n"
       "HISTORICAL_DETAIL_START\n出发\nHISTORICAL_DETAIL_END",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto asset = AddAsset(c.type, c.name);
    script_.clear();
    Answer("analyze", c.analysis);
    Answer(c.kind, c.answer);
    // A separate target for each case. The second case starts from the folder the first one
    // switched to, so it must not be given the same name.
    const std::string target = tmp_.Sub("history-moved-" + std::to_string(++n));
    std::mutex mu;
    std::condition_variable cv;
    bool waits = false, done = false, started = false;
    util::Status changed;
    std::thread change;
    // Called from two threads: the pipeline's when a record starts, and the changing thread's when
    // it has to wait. The hook captures locals of this loop body by reference, so it must be
    // removed before they go out of scope.
    fs().SetTestHook([&](filestore::FileStore::TestPoint at) {
      std::unique_lock<std::mutex> g(mu);
      if (at == filestore::FileStore::TestPoint::kChangeWaits) {
        waits = true;
        cv.notify_all();
        return;
      }
      // Only the first record starts a folder change. Assigning a second thread to `change` while
      // it is still joinable would end the program.
      if (at != filestore::FileStore::TestPoint::kHistoryStarted || started) return;
      started = true;
      change = std::thread([&] {
        util::Status st = c.move ? filestore::SetDataPath(fs(), target)
                                 : filestore::SetDataPathWithMigration(fs(), target);
        std::lock_guard<std::mutex> lk(mu);
        changed = st;
        done = true;
        cv.notify_all();
      });
      // The record goes on once the change has either waited for it or ended without it.
      cv.wait(g, [&] { return waits || done; });
    });
    Run(1);
    // Checked before the join because joining a thread that was never started throws.
    ASSERT_TRUE(started);
    // The change can finish only after the record does, so the join comes after Run. The results
    // in `changed`, and the removal of the hook, depend on that thread being over.
    change.join();
    fs().SetTestHook(nullptr);
    ASSERT_TRUE(changed) << changed.error().message;
    ASSERT_EQ(fs().GetDataPath(), target);
    auto stored = Stored(asset.id);
    ASSERT_EQ(stored.historical_indexes.size(), 1u);
    EXPECT_TRUE(filestore::ReadHistoricalDetail(fs(), novel_, asset.id, chapters_[1].id));
    std::error_code ec;
    // The error-code overloads keep a failing directory walk from throwing; the loop then simply
    // ends.
    for (std::filesystem::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
      EXPECT_EQ(it->path().filename().native().find(".tmp-"), std::string::npos) << it->path();
    }
  }
}

TEST_F(AssetPipelineTest, AHistoryFileThatCannotBeWrittenIsNeverNamed) {
  auto lin = AddAsset("character", "林风", [](auto& a) { a.current_status = "旧"; });
  auto quest = AddAsset("quest", "寻剑");
  {
    // A plain file at this path keeps the history directory from being created, so writing a
    // detail file fails. The inner scope closes the stream before the run.
    std::ofstream blocker(NovelDir(novel_) + "/assets/history");  // a file where the folder goes
  }
  Answer("analyze",
         R"({"changed_characters":["林风"],"related_quests":[{"name":"寻剑","progress":"出发"}]})");
  Answer("character:林风", CharacterAnswer("- 所在位置：青云山", "上山", "林风上山。"));
  Answer("quest:寻剑",
         "CURRENT_STATUS_START\n新进展\nCURRENT_STATUS_END\n【本章摘要】出发\n"
         "HISTORICAL_DETAIL_START\n出发\nHISTORICAL_DETAIL_END");
  testing_support::StderrCapture cap;
  Run(1);
  std::string log = cap.Text();
  auto l = Stored(lin.id);
  EXPECT_EQ(l.current_status, "旧");
  EXPECT_TRUE(l.historical_indexes.empty());
  EXPECT_THAT(log, HasSubstr("[资产动态] 保存角色 林风 历史详情失败: "));
  EXPECT_THAT(log, Not(HasSubstr("成功保存角色 林风")));
  auto q = Stored(quest.id);
  EXPECT_EQ(q.current_status, "新进展");
  EXPECT_EQ(q.related_chapters, "2");
  EXPECT_TRUE(q.historical_indexes.empty());
  // The second search starts where the failure was logged, so it proves the order: the detail
  // write is tried and fails first, and only then is the quest saved. Saving first could leave an
  // entry that points to a file that does not exist.
  size_t failed = log.find("[资产动态] 写入任务线 寻剑 历史详情失败: ");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find("[资产动态] 成功保存任务线 寻剑 的进展记录（第2章）", failed), std::string::npos) << log;
  EXPECT_EQ(notices_.size(), 2u);
}

TEST_F(AssetPipelineTest, TheDeadlinePassingMidRunFailsTheLaterCallsButNotTheWrites) {
  auto lin = AddAsset("character", "林风");
  auto su = AddAsset("character", "苏晴");
  auto& env = env_;
  env.deadline = 1s;  // long enough for the analysis on a loaded machine
  Answer("analyze", R"({"changed_characters":["林风","苏晴"],"factions":["魔教"]})");
  // The first character's model answers only when the run's deadline has passed.
  script_["character:林风"] = [](const ai::CallContext& ctx) -> util::Result<std::string> {
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);
    return util::Fail(ctx.Err());
  };
  testing_support::StderrCapture cap;
  Run(1);
  std::string log = cap.Text();
  EXPECT_THAT(log, HasSubstr("[资产动态] 更新角色 林风 动态记录失败: context deadline exceeded"));
  EXPECT_THAT(log, HasSubstr("[资产动态] 更新角色 苏晴 动态记录失败: context deadline exceeded"));
  EXPECT_THAT(log, HasSubstr("[自动创建势力] 调用LLM分析势力 魔教 失败"));
  // Calls after the deadline fail before they reach the model.
  EXPECT_THAT(Kinds(), ElementsAre("analyze", "character:林风"));
  // Store writes do not depend on the deadline. Both existing characters are linked although their
  // updates failed; 魔教 has no id to link because its creation needed the model.
  EXPECT_THAT(StoredChapter(1).asset_ids, ::testing::UnorderedElementsAre(lin.id, su.id));
  EXPECT_EQ(notices_.size(), 2u);
}

TEST_F(AssetPipelineTest, AWriterEditMadeWhileTheModelAnswersStays) {
  auto lin = AddAsset("character", "林风", [](auto& a) { a.description = "少年"; });
  Answer("analyze", R"({"changed_characters":["林风"]})");
  // Renames the character in the store while its own update is being answered. If the pipeline
  // wrote back the copy it read before asking, the name would return to 林风; it must apply its
  // status and history to the asset as it is now.
  script_["character:林风"] = [&](const ai::CallContext&) -> util::Result<std::string> {
    auto a = *filestore::GetAsset(fs(), novel_, lin.id);
    a.name = "林清风";
    EXPECT_TRUE(filestore::UpdateAsset(fs(), a));
    return CharacterAnswer("- 所在位置：青云山", "改名", "林风改名。");
  };
  Run(1);
  auto a = Stored(lin.id);
  EXPECT_EQ(a.name, "林清风");
  EXPECT_EQ(a.description, "少年");
  EXPECT_EQ(a.current_status, "- 所在位置：青云山");
  EXPECT_EQ(a.historical_indexes.size(), 1u);
}

TEST_F(AssetPipelineTest, TemplatesAreRenderedWithTheRunsData) {
  std::vector<std::pair<std::string, util::json::Value>> rendered;
  auto& env = env_;
  // Two user templates have to produce the wording KindOf looks for, or the calls would match no
  // script. The rest return their key in brackets, which lets the test see which template ended up
  // in which message.
  env.render = [&](const std::string& key, const util::json::Value& data) -> util::Result<std::string> {
    rendered.emplace_back(key, data);
    if (key == "user/character_dynamic_update")
      return "角色名称：" + data["CharacterName"].get<std::string>() + "\n";
    if (key == "user/auto_create_asset") return "「" + data["Name"].get<std::string>() + "」的基本信息";
    return "[" + key + "]";
  };
  AddAsset("character", "林风");
  Answer("analyze", R"({"changed_characters":["林风"],"locations":["青云山"]})");
  Answer("character:林风", CharacterAnswer("s", "m", "d"));
  Answer("create:青云山", R"({"description":"仙山"})");
  Run(0);
  ASSERT_GE(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].system, "[system/asset_analyze]");
  // Keeps the first rendering of each key, as a map built from a range ignores later duplicates.
  std::map<std::string, util::json::Value> by_key(rendered.begin(), rendered.end());
  EXPECT_EQ(by_key["user/asset_analyze"]["ChapterIndex"], 1);
  EXPECT_EQ(by_key["user/asset_analyze"]["ExistingAssets"], "已有角色：林风\n");
  // IsOldChapter is true because chapter 1 is processed while chapter 2 is stored, the same rule
  // that protects the status of an early chapter.
  EXPECT_EQ(by_key["system/character_dynamic_update"],
            (util::json::Value{{"IsOldChapter", true}, {"ChapterIndex", 1}}));
  EXPECT_EQ(by_key["system/auto_create_asset"]["TypeLabel"], "地点");
  EXPECT_EQ(
      by_key["system/auto_create_asset"]["JsonSchema"],
      R"({"name":"地点名字","description":"地点介绍（不超过200字）","location":"相对位置（不超过50字）"})");
}

}  // namespace

namespace {

TEST_F(AssetPipelineTest, CreationPromptsFollowTheTypeAndTheNovelsCharacters) {
  AddAsset("character", "林风", [](auto& a) {
    a.gender = "男";
    a.sub_type = "主角";
  });
  AddAsset("character", "林母", [](auto& a) { a.gender = "女"; });
  AddAsset("character", "无名氏");
  Answer("create:林小风", R"({"name":"别的名字","gender":"男"})");
  Answer("create:寻宝", R"({"content":"寻找宝藏","description":null})");
  Answer("create:天剑门", R"({"description":"剑派"})");
  filestore::AIProvider p;
  auto ctx = ai::CallContext::Background();
  // Calls the creation function directly, without an analysis or a stored chapter 3: the chapter's
  // text, title and number are all passed in. The default-built provider is enough because the
  // scripted chat ignores it.
  auto kid = ai::autoCreateCharacter(env_, ctx, p, "m1", novel_, "林小风", "正文", "第三章", 3);
  ASSERT_TRUE(kid);
  EXPECT_EQ(kid->name, "林小风");  // the name asked for, not the answer's
  EXPECT_EQ(kid->appear_chapter, 3);
  EXPECT_EQ(kid->description, "");
  EXPECT_EQ(Stored(kid->id).gender, "男");
  // A type without wording of its own falls back to the general 设定 prompt, which asks for
  // `content` in place of `description`. The user prompt then shows the raw type, "quest", where a
  // character prompt says 角色.
  auto lore = ai::autoCreateOtherAsset(env_, ctx, p, "m1", novel_, "quest", "寻宝", "正文", "第三章", 3);
  ASSERT_TRUE(lore);
  EXPECT_EQ(lore->type, "quest");
  EXPECT_EQ(lore->content, "寻找宝藏");
  ASSERT_TRUE(ai::autoCreateOtherAsset(env_, ctx, p, "m1", novel_, "faction", "天剑门", "正文", "第三章", 3));

  ASSERT_EQ(calls_.size(), 3u);
  // One line per character (listed most recently updated first); the sub-type only where set.
  EXPECT_THAT(calls_[0].system, HasSubstr("已有角色列表：\n- "));
  // With neither gender nor sub-type the brackets stay empty, as in 无名氏（）; with both they are
  // joined, as in 林风（男，主角）. The newlines on either side make this match whole lines wherever they
  // stand in the list.
  for (const char* line : {"\n- 无名氏（）\n", "\n- 林母（女）\n", "\n- 林风（男，主角）\n"}) {
    EXPECT_THAT(calls_[0].system, HasSubstr(line));
  }
  EXPECT_THAT(calls_[0].system, HasSubstr("父子、父女、母子、母女"));
  EXPECT_EQ(calls_[0].user, "请分析以下章节（第3章：第三章）中的角色「林小风」的基本信息：\n\n正文");
  EXPECT_EQ(calls_[0].max_tokens, 500);
  EXPECT_THAT(calls_[1].system, HasSubstr("分析指定设定的详细信息"));
  EXPECT_THAT(calls_[1].system,
              HasSubstr("{\"name\":\"设定名称\",\"content\":\"详细内容（不超过500字）\"}\n只返回JSON"));
  EXPECT_THAT(calls_[1].user, HasSubstr("中的quest「寻宝」"));
  EXPECT_EQ(calls_[1].source, "chapter_asset_auto_create");
  EXPECT_EQ(calls_[1].asset_type, "quest");
  EXPECT_THAT(calls_[2].system, HasSubstr("分析指定势力的基本信息"));
}

// The kinship rules relate a new character to existing ones, so with no characters stored both the
// list and the rules must be left out of the system prompt.
TEST_F(AssetPipelineTest, ANovelWithoutCharactersGetsNoKinshipRules) {
  Answer("create:林风", R"({"gender":"男"})");
  ASSERT_TRUE(
      ai::autoCreateCharacter(env_, ai::CallContext::Background(), {}, "m1", novel_, "林风", "正文", "第一章", 1));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_THAT(calls_[0].system, Not(HasSubstr("已有角色列表")));
  EXPECT_THAT(calls_[0].system, Not(HasSubstr("父子")));
}

}  // namespace
