// The asset generation streams over HTTP against the fake provider, signed in through a fake user
// service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai/prompts/manager.h"
#include "api/asset_generation.h"
#include "auth/http_client.h"
#include "filestore/ailog.h"
#include "filestore/assets.h"
#include "filestore/novels.h"
#include "filestore/providers.h"
#include "filestore/store.h"
#include "support/signed_in_app.h"
#include "support/wait.h"
#include "util/json.h"

namespace {

using testing_support::ChatScript;
using util::json::Value;

// Each test starts with a stored novel, because both generation routes look one up and answer 404
// without it. The usual flow queues a ChatScript on model_, posts to a route, then reads the
// prompt back with SentMessages and the call log with Logs.
class AssetStreamTest : public testing_support::FakeProviderAppTest {
 protected:
  AssetStreamTest() : FakeProviderAppTest("asset", {.api_key = "sk-asset"}) {}
  void SetUp() override {
    // A fatal failure inside the base SetUp returns only from that function. This wrapper stops
    // here too, so fs_ is not used after a failed start.
    ASSERT_NO_FATAL_FAILURE(FakeProviderAppTest::SetUp());
    novel_.title = "雾港";
    novel_.genre = "悬疑";
    novel_.tags = {"A", "B"};
    // The id is not set by hand: the tests build paths and bodies from novel_.id after this call,
    // so they rely on CreateNovel filling it in.
    ASSERT_TRUE(filestore::CreateNovel(*fs_, novel_));
  }
  void TearDown() override {
    // The default manager belongs to the process, not to the fixture, so a test that took it away
    // has to put it back or later tests would render without templates.
    if (saved_) ai::prompts::SwapDefaultManagerForTesting(*saved_);
    FakeProviderAppTest::TearDown();
  }
  auth::ServiceResponse Post(const std::string& path, const Value& body) {
    return PostRaw(path, util::json::Dump(body));
  }
  auth::ServiceResponse PostRaw(const std::string& path, std::string body) {
    return Call("POST", path, std::move(body));
  }
  // The messages of the one chat request the fake provider got.
  Value SentMessages() {
    // Exactly one request is expected, so a test that posts more than once must call
    // model_.ClearRequests() between posts. With no request at all the test fails and gets a null
    // value, instead of reading past an empty vector.
    auto reqs = model_.ChatRequests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? Value() : Value(reqs[0].json["messages"]);
  }
  // The novel's call-log entries, newest first, once there are `n` of them (the log is written
  // when a stream has ended, on a task of its own).
  std::vector<filestore::AILogEntry> Logs(size_t n) {
    // A failed read leaves `out` as it was and the wait goes on. The result may hold more than `n`
    // entries, so a caller that needs an exact number checks the size itself.
    std::vector<filestore::AILogEntry> out;
    if (testing_support::Eventually([&] {
          auto e = filestore::ReadAILogsReverse(*fs_, novel_.id, 100, 0);
          if (e) out = *e;
          return out.size() >= n;
        }))
      return out;
    ADD_FAILURE() << "fewer than " << n << " call-log entries";
    return {};
  }
  // Call this at most once in a test: a second call would store the null manager over the saved
  // one, and TearDown would then restore null.
  void DropManager() { saved_ = ai::prompts::SwapDefaultManagerForTesting(nullptr); }

  filestore::Novel novel_;
  // The outer optional tells "never swapped" apart from "swapped, and the old manager was null",
  // so TearDown restores the old state in both cases.
  std::optional<std::shared_ptr<const ai::prompts::TemplateManager>> saved_;
};

TEST_F(AssetStreamTest, FreeTextProposalStreamsThePieces) {
  model_.Enqueue(ChatScript().Text("林").Text("晚"));
  auto r = Post("/api/ai/generate/asset", {{"novel_id", novel_.id},
                                           {"asset_type", "character"},
                                           {"provider_id", provider_id_},
                                           {"context", "要有秘密"},
                                           {"options", {{"temperature", 0.5}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto events = Events(r.body);
  // Two text pieces give two content events and one closing event. Pieces merged on the way would
  // give two events and fail here.
  ASSERT_EQ(events.size(), 3u) << r.body;
  EXPECT_EQ(events[0]["type"], "content");
  EXPECT_EQ(events[0]["content"], "林");
  EXPECT_EQ(events[1]["content"], "晚");
  EXPECT_EQ(events[2]["done"], true);

  const Value msgs = SentMessages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["role"], "system");
  // The expected text is rendered from the template itself, so editing the template's wording does
  // not break the test.
  EXPECT_EQ(msgs[0]["content"], ai::prompts::RenderDefault("system/asset_generate").value());
  EXPECT_EQ(msgs[1]["content"], api::buildAssetPrompt(novel_, "character", "要有秘密"));
  const auto req = model_.ChatRequests().at(0).json;
  EXPECT_EQ(req["model"], "fake-model");
  EXPECT_NEAR(req["temperature"].get<double>(), 0.5, 1e-6);

  auto logs = Logs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].metadata.source_type, "asset_generation");
  EXPECT_EQ(logs[0].metadata.asset_type, "character");
}

TEST_F(AssetStreamTest, FreeTextProposalPerType) {
  for (const char* type : {"character", "faction", "location", "item", "quest", "background", "other"}) {
    // SentMessages expects a single request, so without this the second type would already fail.
    model_.ClearRequests();
    auto r = Post(
        "/api/ai/generate/asset",
        {{"novel_id", novel_.id}, {"asset_type", type}, {"provider_id", provider_id_}, {"context", "雨"}});
    ASSERT_EQ(r.status, 200) << type << r.body;
    // The route is compared with buildAssetPrompt, so this proves that type and context reach the
    // builder, not that the wording is right.
    EXPECT_EQ(SentMessages()[1]["content"], api::buildAssetPrompt(novel_, type, "雨")) << type;
  }
}

TEST_F(AssetStreamTest, FreeTextLocationWithoutTemplatesUsesTheFallback) {
  DropManager();
  auto r = Post("/api/ai/generate/asset",
                {{"novel_id", novel_.id}, {"asset_type", "location"}, {"provider_id", provider_id_}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Value msgs = SentMessages();
  // With no manager to render from, the system message is the novel's role prompt followed by a
  // fixed sentence.
  EXPECT_EQ(msgs[0]["content"], novel_.RolePrompt() + "请根据小说信息生成相关内容。");
  // Only the tail is compared. The fallback sentence is the generic one, although the request
  // names the type "location".
  EXPECT_TRUE(msgs[1]["content"].get<std::string>().ends_with("\n请为这部小说创作相关内容。"));
  // No options object: no settings sent.
  const auto req = model_.ChatRequests().at(0).json;
  EXPECT_FALSE(req.contains("temperature"));
  EXPECT_FALSE(req.contains("max_tokens"));
}

TEST_F(AssetStreamTest, NovelProposalPerType) {
  // This asset is inactive on purpose: the checks after the loop show that the prompt lists it all
  // the same. It is stored before the loop so that the route and the expected messages read the
  // same assets.
  filestore::Asset old;
  old.novel_id = novel_.id;
  old.type = "background";
  old.name = "旧港往事";
  old.is_active = false;
  ASSERT_TRUE(filestore::CreateAsset(*fs_, old));
  for (const char* type : {"character", "faction", "location", "item", "quest", "background"}) {
    model_.ClearRequests();
    auto r = Post("/api/novels/" + novel_.id + "/assets/generate",
                  {{"type", type}, {"provider_id", provider_id_}, {"custom_prompt", "短一点"}});
    ASSERT_EQ(r.status, 200) << type << r.body;
    const Value msgs = SentMessages();
    auto want = api::buildNovelAssetMessages(*fs_, novel_, type, "", "短一点", "");
    EXPECT_EQ(msgs[0]["content"], want[0].Content) << type;
    EXPECT_EQ(msgs[1]["content"], want[1].Content) << type;
  }
  // Requests are cleared at the start of a round, so the last round's request is still there. That
  // round must stay "background", the type of the stored asset and of the JSON shape checked
  // below.
  const std::string last = SentMessages()[1]["content"];
  EXPECT_NE(last.find("- 旧港往事\n"), std::string::npos);
  EXPECT_TRUE(last.ends_with(R"({"name":"设定名称","content":"详细内容（不超过500字）"})"
                             "\n只返回JSON。"));
  // The entries are written by separate tasks, so their order is not relied on. A multiset still
  // shows a type logged twice, which a plain set would hide.
  std::multiset<std::string> types;
  for (const auto& e : Logs(6)) {
    EXPECT_EQ(e.metadata.source_type, "asset_generation");
    types.insert(e.metadata.asset_type);
  }
  EXPECT_EQ(types,
            (std::multiset<std::string>{"background", "character", "faction", "item", "location", "quest"}));
}

TEST_F(AssetStreamTest, RefusalsBeforeTheStream) {
  const std::string novel_path = "/api/novels/" + novel_.id + "/assets/generate";
  // The whole body is compared, so the validation message's wording is part of what clients can
  // count on.
  auto no_type = PostRaw(novel_path, R"({"provider_id":")" + provider_id_ + R"("})");
  EXPECT_EQ(no_type.status, 400);
  EXPECT_EQ(
      no_type.body,
      R"({"code":-1,"message":"Key: 'GenerateNovelAssetRequest.Type' Error:Field validation for 'Type' failed on the 'required' tag"})");
  // Cut-off JSON, options that are not an object, and a wrong type inside options or at the top
  // level are all refused with 400.
  EXPECT_EQ(PostRaw(novel_path, "[").status, 400);
  EXPECT_EQ(PostRaw(novel_path, R"({"type":"item","options":5})").status, 400);
  EXPECT_EQ(PostRaw(novel_path, R"({"type":"item","options":{"temperature":"hot"}})").status, 400);
  EXPECT_EQ(PostRaw("/api/ai/generate/asset", R"({"novel_id":5})").status, 400);

  // An id that names no novel, no id at all, and an unknown id in the path must all give the same
  // 404 answer.
  const std::pair<std::string, Value> unknown[] = {
      {"/api/ai/generate/asset", {{"novel_id", "no-such"}, {"provider_id", provider_id_}}},
      {"/api/ai/generate/asset", {{"provider_id", provider_id_}}},
      {"/api/novels/no-such/assets/generate", {{"type", "item"}, {"provider_id", provider_id_}}},
  };
  for (const auto& [path, body] : unknown) {
    auto r = Post(path, body);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"code":-1,"message":"小说不存在"})");
  }
  // Holds for the whole test: none of the refusals above may have reached the model.
  EXPECT_TRUE(model_.ChatRequests().empty());
}

TEST_F(AssetStreamTest, NoProviderAtAll) {
  // Every provider inactive, and an id that names none: nothing to call.
  std::optional<std::vector<filestore::AIProvider>> saved;
  // The copy is taken inside the update, just before the flags change, so it is the exact state to
  // put back. The provider list is optional and may be absent.
  ASSERT_TRUE(fs_->UpdateConfig([&](filestore::AppConfig& cfg) -> util::Status {
    saved = cfg.providers;
    if (cfg.providers) {
      for (auto& p : *cfg.providers) p.isActive = false;
    }
    return {};
  }));
  // One request names a provider that does not exist and the other names none. Both have to end in
  // the same refusal.
  auto a = Post("/api/ai/generate/asset", {{"novel_id", novel_.id}, {"provider_id", "no-such"}});
  auto b = Post("/api/novels/" + novel_.id + "/assets/generate", {{"type", "item"}});
  // The providers are restored only after both requests have been answered, since the requests
  // need the list with nothing active.
  ASSERT_TRUE(fs_->UpdateConfig([&](filestore::AppConfig& cfg) -> util::Status {
    cfg.providers = saved;
    return {};
  }));
  for (const auto& r : {a, b}) {
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"code":-1,"message":"未配置可用的AI供应商"})");
  }
  EXPECT_TRUE(model_.ChatRequests().empty());
}

TEST_F(AssetStreamTest, ModelFailures) {
  // A model call that cannot start: the provider lists no model and none is named.
  filestore::AIProvider bare;
  bare.name = "no models";
  bare.type = "custom";
  bare.baseUrl = model_.BaseURL();
  ASSERT_TRUE(filestore::CreateProvider(*fs_, bare));
  auto r = Post("/api/ai/generate/asset", {{"novel_id", novel_.id}, {"provider_id", bare.id}});
  // Nothing has been streamed yet, so the failure can still be an ordinary 500 with a JSON body.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Value::parse(r.body)["code"], -1);

  // A failure while streaming ends the stream with the error on its last event.
  model_.Enqueue(ChatScript().Text("半").ErrorEvent("quota exceeded"));
  r = Post("/api/novels/" + novel_.id + "/assets/generate",
           {{"type", "item"}, {"provider_id", provider_id_}});
  // The status line goes out before the first piece, so a later failure cannot change it and has
  // to travel inside the events.
  ASSERT_EQ(r.status, 200);
  auto events = Events(r.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["content"], "半");
  EXPECT_EQ(events.back()["done"], true);
  // A substring is enough, which leaves room for text around the provider's own message.
  EXPECT_NE(events.back()["error"].get<std::string>().find("quota exceeded"), std::string::npos);
}

}  // namespace
