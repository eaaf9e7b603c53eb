// A chapter saved over HTTP runs the chapter-asset pipeline in the background
// against the fake provider; a websocket client of the novel sees the queue's
// notices and the pipeline's closing ones, and the assets, their history files
// and the chapter's links are on disk afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "ai/background/asset_pipeline.h"
#include "editing_fixture.h"
#include "filestore/ailog.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/providers.h"
#include "support/fake_provider.h"
#include "support/ws_client.h"
#include "ws/hub.h"
#include "api/app.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace editing_test {
namespace {

using ::testing::HasSubstr;
using testing_support::ChatScript;
using testing_support::ProviderRequest;

// Gives the text of the first chat message, or an empty string when there is none or its content
// is not a plain string. A predicate searching the result then just fails to match.
std::string SystemOf(const ProviderRequest& r) {
  const auto& m = r.json["messages"];
  return m.size() > 0 && m[0]["content"].is_string() ? m[0]["content"].get<std::string>() : "";
}
// Reads the second message by position, so it relies on the prompt being sent as one system
// message followed by one user message.
std::string UserOf(const ProviderRequest& r) {
  const auto& m = r.json["messages"];
  return m.size() > 1 && m[1]["content"].is_string() ? m[1]["content"].get<std::string>() : "";
}
// The token limit serves as a fingerprint of the pipeline step: 1200 is the analysis, 500 the
// creation of an asset, 2000 the update of a character. A request without the field yields 0 and
// matches none of them.
int64_t MaxTokens(const ProviderRequest& r) { return r.json.value("max_tokens", int64_t{0}); }

// Sets up an application whose chapter saves start the asset pipeline, with a fake provider
// answering its model calls. Scripts are queued with On and the websocket is joined with Subscribe
// before a chapter is saved, because the save itself starts the run. NoticesUntil then blocks
// until the queue has drained, after which files, logs and links can be checked. The provider and
// the auto-update flag live in the store's config, so TearDown puts both back.
class ChapterAssetsE2ETest : public EditingAPITest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Store().UpdateConfig([this](filestore::AppConfig& c) -> util::Status {
      // The old value is taken in the same callback that overwrites it, so TearDown can restore
      // what was really there.
      saved_auto_ = c.autoUpdateAssets;
      c.autoUpdateAssets = true;
      return {};
    }));
    filestore::AIProvider p;
    p.name = "假供应商";
    p.baseUrl = fake_.BaseURL();
    p.apiKey = "sk-test";
    p.isDefault = true;
    filestore::AIModel m;
    m.name = "fake-model";
    m.is_default = true;
    p.models = std::vector<filestore::AIModel>{m};
    ASSERT_TRUE(filestore::CreateProvider(Store(), p));
    // The id is never set here: CreateProvider fills it into p, and TearDown needs it to delete
    // the provider.
    provider_id_ = p.id;
    // Runs of other novels that reach the provider meanwhile get an answer that ends them.
    fake_.SetDefault(ChatScript().Text("ok"));
  }
  void TearDown() override {
    (void)filestore::DeleteProvider(Store(), provider_id_);
    (void)Store().UpdateConfig([this](filestore::AppConfig& c) -> util::Status {
      c.autoUpdateAssets = saved_auto_;
      return {};
    });
  }

  // Subscribes a websocket client to the novel and waits until the hub has taken it in.
  void Subscribe(const std::string& novel) {
    ASSERT_TRUE(ws_.Connect("127.0.0.1", app_.port, "/api/ws?novel_id=" + novel)) << ws_.Error();
    // A finished connect does not prove that the hub knows the client yet, so probes are broadcast
    // until one comes back. With 200 tries of 50 ms each, this gives up after about ten seconds.
    // More than one probe may be under way by then, which is why the reading loops skip them.
    for (int i = 0; i < 200; ++i) {
      testing_support::StartTestApp().app->Hub().BroadcastToNovel(novel, ws::Message{"probe", novel, nullptr});
      if (ws_.Read(std::chrono::milliseconds(50))) return;
    }
    FAIL() << "websocket client never joined";
  }
  // Notices other than probes, up to and including the queue's closing notice after `until`.
  std::vector<Value> NoticesUntil(const std::string& until) {
    std::vector<Value> out;
    bool seen = false;
    // Twenty seconds of silence also end the loop. The caller then gets the notices that did
    // arrive, and its comparison shows which are missing.
    while (auto m = ws_.Read(std::chrono::seconds(20))) {
      Value v = Value::parse(*m, nullptr, false);
      if (v["type"] == "probe") continue;
      out.push_back(v);
      if (v["type"] == until) seen = true;
      // A drained queue counts only after `until` was seen. For the notices update(1),
      // refresh_assets, chapter_assets_done, update(0), the third sets `seen` and the fourth ends
      // the loop; an earlier update(0) would not.
      if (seen && v["type"] == "asset_queue_update" && v["payload"]["queue_length"] == 0) break;
    }
    return out;
  }
  // A script chosen for the calls of this test's chapter whose body passes `pred`.
  void On(std::function<bool(const ProviderRequest&)> pred, std::string answer) {
    fake_.EnqueueIf(
        [this, pred](const ProviderRequest& r) {
          // Without the marker check, a background run of another novel could use up a script
          // meant for this chapter. Such a run falls through to the default answer instead.
          return UserOf(r).find(marker_) != std::string::npos && pred(r);
        },
        ChatScript().Text(std::move(answer)));
  }

  testing_support::FakeProvider fake_;
  testing_support::WsClient ws_;
  std::string provider_id_;
  bool saved_auto_ = true;
  // Goes into the chapter text, and from there into the user prompt of each call made for that
  // chapter, which lets the scripts and the call count pick those out.
  const std::string marker_ = "【青云山夜话】";
};

TEST_F(ChapterAssetsE2ETest, AChapterSaveRunsThePipelineToItsClosingNotices) {
  std::string novel = NewNovel(R"({"title":"剑来"})");
  // This character exists before the save while 苏晴 does not, so one run covers both paths:
  // updating a known character, and creating one before updating it.
  filestore::Asset lin;
  lin.novel_id = novel;
  lin.type = "character";
  lin.name = "林风";
  lin.current_status = "- 所在位置：山脚";
  ASSERT_TRUE(filestore::CreateAsset(Store(), lin));
  filestore::Asset quest;
  quest.novel_id = novel;
  quest.type = "quest";
  quest.name = "古剑之谜";
  quest.purpose = "找到古剑";
  ASSERT_TRUE(filestore::CreateAsset(Store(), quest));
  // Joined before the chapter is saved, as the first queue notice could otherwise go out unheard.
  Subscribe(novel);

  // The answer is wrapped in a code fence, so the run also shows that the pipeline finds the JSON
  // inside one.
  On([](const ProviderRequest& r) { return MaxTokens(r) == 1200; },
     "```json\n{\"changed_characters\":[\"林风\",\"苏晴\"],\"locations\":[\"藏剑阁\"],"
     "\"related_quests\":[{\"name\":\"古剑之谜\",\"progress\":\"找到了剑冢的入口\"}]}\n```");
  // Both creation calls have the limit 500, so only the quoted name in the prompt tells the
  // character from the location.
  On(
      [](const ProviderRequest& r) {
        return MaxTokens(r) == 500 && UserOf(r).find("「苏晴」") != std::string::npos;
      },
      R"({"name":"苏晴","sub_type":"次要角色","age":18,"gender":"女","description":"青云山的女弟子"})");
  On(
      [](const ProviderRequest& r) {
        return MaxTokens(r) == 500 && UserOf(r).find("「藏剑阁」") != std::string::npos;
      },
      R"({"description":"青云山后山的楼阁","location":"后山"})");
  // Builds a predicate for one character's update. The name is captured by value because the
  // predicate is used after this call returns, and the newline after it makes the whole name
  // match, not just its beginning.
  auto character = [](const std::string& name) {
    return [name](const ProviderRequest& r) {
      return MaxTokens(r) == 2000 && SystemOf(r).find("HISTORY_DETAIL_START") != std::string::npos &&
             UserOf(r).find("角色名称：" + name + "\n") != std::string::npos;
    };
  };
  // Each part of this answer ends up in a different place checked below: the status block in
  // current_status, the 【本章摘要】 line in the history summary, and the detail block in the history
  // file.
  On(character("林风"),
     "===CURRENT_STATUS_START===\n- 所在位置：藏剑阁\n===CURRENT_STATUS_END===\n【本章摘要】夜入藏剑阁\n"
     "===HISTORY_DETAIL_START===\n林风与苏晴夜入藏剑阁。\n===HISTORY_DETAIL_END===");
  On(character("苏晴"),
     "===CURRENT_STATUS_START===\n- 所在位置：藏剑阁\n===CURRENT_STATUS_END===\n【本章摘要】初见林风\n"
     "===HISTORY_DETAIL_START===\n苏晴带林风进入藏剑阁。\n===HISTORY_DETAIL_END===");
  On(
      [](const ProviderRequest& r) {
        // The quest prompt says HISTORICAL where the character prompt says HISTORY. Neither marker
        // contains the other, so the two predicates cannot take each other's calls.
        return SystemOf(r).find("HISTORICAL_DETAIL_START") != std::string::npos;
      },
      "CURRENT_STATUS_START\n- 状态：进行中\nCURRENT_STATUS_END\n【本章摘要】找到入口\n"
      "HISTORICAL_DETAIL_START\n### 第1章\n找到了剑冢的入口\nHISTORICAL_DETAIL_END");

  Value body = {{"title", "第一章 夜话"}, {"content", marker_ + "林风随苏晴上山，夜入藏剑阁。"}};
  Value chapter = NewChapter(novel, body.dump());
  const std::string chapter_id = chapter["id"].get<std::string>();

  std::vector<Value> notices = NoticesUntil("chapter_assets_done");
  std::vector<std::string> types;
  for (const auto& n : notices) types.push_back(n["type"].get<std::string>());
  // The order is part of the check: clients are told to refresh before the chapter is reported
  // done, and the queue reports empty last.
  ASSERT_THAT(types, ::testing::ElementsAre("asset_queue_update", "refresh_assets", "chapter_assets_done",
                                            "asset_queue_update"));
  EXPECT_EQ(notices[0]["payload"], (Value{{"queue_length", 1}, {"current_chapter_title", "第一章 夜话"}}));
  EXPECT_EQ(notices[1]["payload"]["reason"], "第1章资产动态处理完成");
  EXPECT_EQ(notices[3]["payload"], (Value{{"queue_length", 0}, {"current_chapter_title", ""}}));
  const Value& new_ids = notices[2]["payload"]["new_asset_ids"];
  ASSERT_EQ(new_ids.size(), 2u) << notices[2].dump();

  // Six calls for this chapter: the analysis, two records, a creation inside the character step,
  // the quest, the new location.
  std::vector<ProviderRequest> calls;
  for (const auto& r : fake_.ChatRequests()) {
    if (UserOf(r).find(marker_) != std::string::npos) calls.push_back(r);
  }
  ASSERT_EQ(calls.size(), 6u);
  // The analysis has to come first, since its answer names the assets that the later calls work
  // on.
  EXPECT_EQ(MaxTokens(calls[0]), 1200);
  EXPECT_EQ(calls[0].json["model"], "fake-model");
  EXPECT_NEAR(calls[0].json["temperature"].get<double>(), 0.3, 1e-6);
  // The prompts come from the built-in templates (without them the analysis has no system text).
  EXPECT_THAT(SystemOf(calls[0]), HasSubstr("\"related_quests\""));
  // The line break right after 林风 shows that no further character follows in the list: 苏晴 is not
  // known yet at this point.
  EXPECT_THAT(UserOf(calls[0]), HasSubstr("已有角色：林风\n"));

  // Each call is in the novel's call log under what it was for.
  std::multiset<std::string> logged;
  testing_support::Eventually([&] {
    // Cleared on each attempt, or entries read twice would pile up in the multiset. Waiting for
    // six or more, not exactly six, lets a surplus entry end the wait and show up in the
    // comparison below.
    logged.clear();
    for (const auto& e : filestore::ReadAILogsReverse(Store(), novel, 100, 0)
                             .value_or(std::vector<filestore::AILogEntry>{})) {
      logged.insert(e.metadata.source_type + "/" + e.metadata.asset_type + "/" +
                    std::to_string(e.metadata.chapter_num));
    }
    return logged.size() >= 6;
  });
  // Three entries are alike because creating 苏晴 is logged under the same source as the two
  // character updates. The analysis belongs to no asset type, hence the empty middle part.
  EXPECT_THAT(logged, ::testing::UnorderedElementsAre(
                          "chapter_assets_analyze//1", "character_dynamic/character/1",
                          "character_dynamic/character/1", "character_dynamic/character/1",
                          "quest_dynamic/quest/1", "chapter_asset_auto_create/location/1"));

  // The new character and location: inactive, from chapter 1.
  auto su = filestore::GetAsset(Store(), novel, new_ids[0].get<std::string>());
  // The ids come in order of creation: the character is made inside the character step, before the
  // location.
  auto hall = filestore::GetAsset(Store(), novel, new_ids[1].get<std::string>());
  ASSERT_TRUE(su && hall);
  EXPECT_EQ(su->name, "苏晴");
  EXPECT_EQ(su->type, "character");
  // The model answered with the number 18, and the asset keeps it as text.
  EXPECT_EQ(su->age, "18");
  EXPECT_FALSE(su->is_active);
  EXPECT_EQ(su->appear_chapter, 1);
  // The creation answer held no status, so this value proves that the new character also went
  // through the update step.
  EXPECT_EQ(su->current_status, "- 所在位置：藏剑阁");
  EXPECT_EQ(hall->type, "location");
  EXPECT_EQ(hall->location, "后山");

  // The existing character and the quest: new records and their detail files.
  auto l = filestore::GetAsset(Store(), novel, lin.id);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->current_status, "- 所在位置：藏剑阁");
  ASSERT_EQ(l->historical_indexes.size(), 1u);
  EXPECT_EQ(l->historical_indexes[0].summary, "夜入藏剑阁");
  // The stored detail path is relative to the data folder.
  std::string detail_file = app_.data_dir + "/" + l->historical_indexes[0].detail_path;
  auto detail_text = util::ReadFile(detail_file);
  ASSERT_TRUE(detail_text) << detail_file;
  EXPECT_THAT(*detail_text, HasSubstr("林风与苏晴夜入藏剑阁。"));
  EXPECT_THAT(*detail_text, HasSubstr(chapter_id));
  auto q = filestore::GetAsset(Store(), novel, quest.id);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->current_status, "- 状态：进行中");
  EXPECT_EQ(q->related_chapters, "1");
  ASSERT_EQ(q->historical_indexes.size(), 1u);
  EXPECT_TRUE(util::PathExists(app_.data_dir + "/" + q->historical_indexes[0].detail_path));

  // The chapter's links as the editing API answers them.
  auto r = Call("GET", "/api/novels/" + novel + "/chapters/" + chapter_id);
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> ids = r.json["data"]["asset_ids"].get<std::vector<std::string>>();
  // The links cover assets that were already there as well as those made by this run.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(lin.id, su->id, hall->id, quest.id));
  const Value& progress = r.json["data"]["quest_progress"];
  ASSERT_EQ(progress.size(), 1u) << r.body;
  EXPECT_EQ(progress[0]["quest_id"], quest.id);
  EXPECT_EQ(progress[0]["progress"], "找到了剑冢的入口");
  EXPECT_EQ(r.json["data"]["content"], body["content"]);

  auto status = Call("GET", "/api/novels/" + novel + "/asset-queue-status");
  EXPECT_EQ(status.json, (Value{{"queue_length", 0}, {"current_chapter_title", ""}}));
}

// Shows that a run which finds no provider still leaves the queue, logs its reason and creates
// nothing.
TEST_F(ChapterAssetsE2ETest, WithoutAProviderTheRunEndsWithoutClosingNotices) {
  // No provider at all for this test; the configured ones come back afterwards.
  std::optional<std::vector<filestore::AIProvider>> providers;
  ASSERT_TRUE(Store().UpdateConfig([&](filestore::AppConfig& c) -> util::Status {
    providers = c.providers;
    c.providers = std::vector<filestore::AIProvider>{};
    return {};
  }));
  // Puts the list back when the test body ends, also when a failed assertion returns early. That
  // happens before TearDown, which then deletes this test's provider from the restored list. It
  // must be declared after `providers`, which it refers to, so that it is destroyed first.
  struct Restore {
    filestore::FileStore& fs;
    std::optional<std::vector<filestore::AIProvider>>& list;
    ~Restore() {
      (void)fs.UpdateConfig([&](filestore::AppConfig& c) -> util::Status {
        c.providers = list;
        return {};
      });
    }
  } restore{Store(), providers};
  std::string novel = NewNovel(R"({"title":"无供应商"})");
  Subscribe(novel);
  // Capturing starts before the save, because the background run may write its message at any
  // moment after it.
  testing_support::StderrCapture cap;
  Value body = {{"title", "第一章"}, {"content", marker_ + "正文"}};
  NewChapter(novel, body.dump());
  std::vector<Value> notices;
  while (auto m = ws_.Read(std::chrono::seconds(10))) {
    Value v = Value::parse(*m, nullptr, false);
    if (v["type"] == "probe") continue;
    notices.push_back(v);
    // No chapter_assets_done is expected here, so the first notice of an empty queue is the end of
    // the run.
    if (v["payload"]["queue_length"] == 0) break;
  }
  // Exactly two notices, one for the chapter entering the queue and one for the queue being empty
  // again, leave no room for a refresh or done notice.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0]["type"], "asset_queue_update");
  EXPECT_EQ(notices[1]["type"], "asset_queue_update");
  EXPECT_THAT(cap.Text(),
              HasSubstr("[资产动态] 获取AI Provider失败: no active AI provider or model configured"));
  // The fake provider is a member of the fixture, which is built anew for each test, so its
  // request list holds nothing from the test above.
  EXPECT_TRUE(fake_.ChatRequests().empty());
  EXPECT_TRUE(filestore::ListAssets(Store(), novel)->empty());
}

}  // namespace
}  // namespace editing_test
