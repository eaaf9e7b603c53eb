// The chapter writing streams over HTTP against the fake provider, signed in through a fake user
// service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "ai/agents/chapter_agent.h"
#include "ai/prompts/manager.h"
#include "api/chapter_writing.h"
#include "filestore/ailog.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/providers.h"
#include "filestore/scenes.h"
#include "filestore/store.h"
#include "support/http_client.h"
#include "support/signed_in_app.h"
#include "support/wait.h"
#include "util/fileio.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChatScript;
using util::json::Value;

class ChapterWritingTest : public testing_support::FakeProviderAppTest {
 protected:
  ChapterWritingTest()
      : FakeProviderAppTest("chapter", {.api_key = "sk-chapter", .is_active = true, .model_is_default = true}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FakeProviderAppTest::SetUp());
    ASSERT_TRUE(ai::prompts::InitDefaultManagerFromEmbed());
    novel_.title = "雾港";
    novel_.genre = "悬疑";
    novel_.words_per_chapter = 3000;
    ASSERT_TRUE(filestore::CreateNovel(*fs_, novel_));
    first_ = AddChapter("雾起", "雨下了一夜。");
    second_ = AddChapter("码头", "她推开门。", "林晚与老周摊牌");
  }

  filestore::Chapter AddChapter(const std::string& title, const std::string& content,
                                const std::string& outline_summary = "") {
    filestore::Chapter c;
    c.novel_id = novel_.id;
    c.title = title;
    c.content = content;
    c.outline_summary = outline_summary;
    c.status = "draft";
    EXPECT_TRUE(filestore::CreateChapter(*fs_, c, ""));
    return c;
  }
  std::string Path(const filestore::Chapter& c, const std::string& action) const {
    return "/api/novels/" + novel_.id + "/chapters/" + c.id + "/" + action;
  }
  testing_support::HttpResponse Post(const std::string& path, const std::string& body) {
    testing_support::HttpClient client(app_->base_url);
    return client.Post(path, body, {{"Content-Type", "application/json"}});
  }
  std::string Body(Value extra = Value::object()) {
    extra["provider_id"] = provider_id_;
    return util::json::Dump(extra);
  }
  // The events of an event-stream answer; every frame must be one whole JSON object.
  static std::vector<Value> Events(const std::string& body) {
    std::vector<Value> out;
    size_t pos = 0;
    while (pos < body.size()) {
      EXPECT_EQ(body.compare(pos, 6, "data: "), 0) << body.substr(pos);
      size_t end = body.find("\n\n", pos);
      if (end == std::string::npos) {
        ADD_FAILURE() << "unterminated frame: " << body.substr(pos);
        break;
      }
      auto v = util::json::Parse(body.substr(pos + 6, end - pos - 6));
      EXPECT_TRUE(v.has_value() && v->is_object()) << body.substr(pos, end - pos);
      if (v) out.push_back(*v);
      pos = end + 2;
    }
    return out;
  }
  // "type", "type:content", "type:{data}" or "type!error" per event.
  static std::vector<std::string> Briefs(const std::string& body) {
    std::vector<std::string> out;
    for (const auto& e : Events(body)) {
      std::string s = e["type"].get<std::string>();
      if (e.contains("content")) s += ":" + e["content"].get<std::string>();
      if (e.contains("data")) {
        Value d = e["data"];
        if (s == "tool_result") d = Value{{"name", d["name"]}};  // the result text is the tool's
        if (s == "tool_call") d = Value{{"name", d["name"]}};
        s += ":" + util::json::Dump(d);
      }
      if (e.contains("error")) s += "!" + e["error"].get<std::string>();
      if (e.contains("done")) s += e["done"].get<bool>() ? "" : "(done=false)";
      out.push_back(s);
    }
    return out;
  }
  // The user message of the n-th chat request.
  std::string SentUser(size_t n = 0) {
    auto reqs = model_.ChatRequests();
    if (reqs.size() <= n) return "<no request>";
    return reqs[n].json["messages"][1]["content"].get<std::string>();
  }
  ChatScript ToolRound() {
    return ChatScript()
        .Text("先看看")
        .Text("前文。")
        .ToolCall(0, "call_1", "query_chapter_content", R"({"chapter_index":1})");
  }
  ChatScript FinalAnswer() { return ChatScript().Text("好的，我来写。\n").Text("灯灭了。").Usage(50, 6, 56); }
  std::string StoredSkeleton(const filestore::Chapter& c) {
    auto s = filestore::GetSkeleton(*fs_, c);
    return s ? *s : "<none>";
  }

  filestore::Novel novel_;
  filestore::Chapter first_, second_;
};

// A run that writes a few lines, calls a tool, then answers: the lines before the tool call reach
// the front end, then the tool events, the answer's pieces and the closing reset with the cleaned
// answer. The reset after the tool round is not sent here.
TEST_F(ChapterWritingTest, GenerateWithAToolRound) {
  model_.Enqueue(ToolRound());
  model_.Enqueue(FinalAnswer());
  auto r = Post(Path(second_, "generate"), Body({{"custom_prompt", "多写对白"}, {"options", {{"temperature", 0.5}}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(Briefs(r.body), (std::vector<std::string>{
                                "content:先看看",
                                "content:前文。",
                                R"(tool_call:{"name":"query_chapter_content"})",
                                R"(tool_result:{"name":"query_chapter_content"})",
                                "content:好的，我来写。\n",
                                "content:灯灭了。",
                                R"(content_reset:{"data":"灯灭了。"})",
                                "done",
                            }));
  auto reqs = model_.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // The three query tools, the body's options, the chapter's position and the extra request.
  ASSERT_EQ(reqs[0].json["tools"].size(), 3u);
  EXPECT_EQ(reqs[0].json["tools"][0]["function"]["name"], "query_chapter_content");
  EXPECT_NEAR(reqs[0].json["temperature"].get<double>(), 0.5, 1e-6);
  const std::string user = SentUser();
  EXPECT_NE(user.find("当前章节: 第2章「码头」"), std::string::npos) << user;
  EXPECT_NE(user.find("字数要求：约3000字\n多写对白"), std::string::npos) << user;
  EXPECT_NE(user.find("- 摘要：林晚与老周摊牌"), std::string::npos) << user;
  // The tool read chapter 1 of this novel (its id injected).
  const auto& second = reqs[1].json["messages"];
  EXPECT_NE(second[3]["content"].get<std::string>().find("雨下了一夜。"), std::string::npos) << second.dump();
  // Nothing is stored.
  EXPECT_EQ(filestore::GetChapter(*fs_, novel_.id, second_.id)->content, "她推开门。");
}

// The call log holds every iteration under the mode's source type and the chapter's position.
TEST_F(ChapterWritingTest, CallsAreLoggedUnderTheMode) {
  model_.Enqueue(ToolRound());
  model_.Enqueue(FinalAnswer());
  ASSERT_EQ(Post(Path(second_, "polish"), Body()).status, 200);
  std::vector<filestore::AILogEntry> logs;
  testing_support::Eventually([&] {
    auto e = filestore::ReadAILogsReverse(*fs_, novel_.id, 10, 0);
    if (e) logs = *e;
    return logs.size() >= 2;
  });
  ASSERT_EQ(logs.size(), 2u);
  std::set<int64_t> iterations;
  for (const auto& e : logs) {
    EXPECT_EQ(e.metadata.source_type, "chapter_polishing");
    EXPECT_EQ(e.metadata.chapter_num, 2);
    iterations.insert(e.metadata.iteration);
  }
  EXPECT_EQ(iterations, (std::set<int64_t>{1, 2}));
}

// The skeleton stream relays every reset and stores exactly the closing reset's text.
TEST_F(ChapterWritingTest, SkeletonIsStoredFromTheClosingReset) {
  model_.Enqueue(ToolRound());
  model_.Enqueue(FinalAnswer());
  auto r = Post(Path(second_, "skeleton"), Body());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Briefs(r.body), (std::vector<std::string>{
                                "content:先看看",
                                "content:前文。",
                                R"(content_reset:{"data":""})",
                                R"(tool_call:{"name":"query_chapter_content"})",
                                R"(tool_result:{"name":"query_chapter_content"})",
                                "content:好的，我来写。\n",
                                "content:灯灭了。",
                                R"(content_reset:{"data":"灯灭了。"})",
                                "done",
                            }));
  EXPECT_EQ(StoredSkeleton(second_), "灯灭了。");
  EXPECT_NE(SentUser().find("任务: 创作本章骨架"), std::string::npos);
}

// A stored skeleton is replaced only by a run that ended with skeleton text.
TEST_F(ChapterWritingTest, SkeletonStorageRules) {
  struct Case {
    const char* name;
    std::vector<ChatScript> scripts;
    std::string last;  // the event before "done"
  };
  std::vector<ChatScript> limit;
  for (int i = 0; i < ai::kChapterMaxIterations; ++i) {
    limit.push_back(ChatScript().ToolCall(0, "c" + std::to_string(i), "query_assets", R"({"asset_type":"character"})"));
  }
  std::vector<Case> cases = {
      {"fails after text", {ChatScript().Text("半").ErrorEvent("upstream exploded")}, "error"},
      {"iteration limit", limit, std::string("error!") + ai::kToolRoundsExhausted},
      {"empty answer", {ChatScript()}, "content"},  // nothing but the two stream events
      {"blank answer", {ChatScript().Text("  \n")}, R"(content_reset:{"data":"  \n"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(filestore::SaveSkeleton(*fs_, second_, "旧骨架"));
    for (auto& s : c.scripts) model_.Enqueue(std::move(s));
    auto r = Post(Path(second_, "skeleton"), Body());
    ASSERT_EQ(r.status, 200) << r.body;
    auto briefs = Briefs(r.body);
    ASSERT_GE(briefs.size(), 1u);
    EXPECT_EQ(briefs.back(), "done");
    if (c.last == "content") {
      EXPECT_EQ(briefs.size(), 1u) << r.body;
    } else if (c.last == "error") {
      ASSERT_GE(briefs.size(), 2u);
      EXPECT_EQ(briefs[0], "content:半");
      EXPECT_EQ(briefs[briefs.size() - 2].rfind("error!", 0), 0u) << r.body;
      EXPECT_NE(briefs[briefs.size() - 2].find("upstream exploded"), std::string::npos) << r.body;
    } else {
      ASSERT_GE(briefs.size(), 2u);
      EXPECT_EQ(briefs[briefs.size() - 2], c.last);
    }
    EXPECT_EQ(StoredSkeleton(second_), "旧骨架");
  }
}

// A skeleton that cannot be written is reported before "done".
TEST_F(ChapterWritingTest, SkeletonWriteFailureIsAnErrorEvent) {
  const std::string path = filestore::GetChapterSkeletonPath(*fs_, novel_.id, second_.volume_id, second_.id);
  std::filesystem::create_directories(path);  // a folder where the file should go
  model_.Enqueue(ChatScript().Text("骨架"));
  auto r = Post(Path(second_, "skeleton"), Body());
  ASSERT_EQ(r.status, 200) << r.body;
  auto briefs = Briefs(r.body);
  ASSERT_EQ(briefs.size(), 4u) << r.body;
  EXPECT_EQ(briefs[1], R"(content_reset:{"data":"骨架"})");
  EXPECT_EQ(briefs[2].rfind("error!骨架保存失败: ", 0), 0u) << briefs[2];
  EXPECT_EQ(briefs[3], "done");
  std::filesystem::remove_all(path);
}

// A model that fails after some text, on each of the other streams.
TEST_F(ChapterWritingTest, FailureAfterSomeText) {
  ASSERT_TRUE(filestore::SaveSkeleton(*fs_, second_, "骨架"));
  for (const char* action : {"generate", "continue", "polish", "flesh-out"}) {
    SCOPED_TRACE(action);
    model_.Enqueue(ChatScript().Text("雨").Text("下").ErrorEvent("upstream exploded"));
    auto r = Post(Path(second_, action), Body());
    ASSERT_EQ(r.status, 200) << r.body;
    auto briefs = Briefs(r.body);
    ASSERT_EQ(briefs.size(), 4u) << r.body;
    EXPECT_EQ(briefs[0], "content:雨");
    EXPECT_EQ(briefs[1], "content:下");
    EXPECT_EQ(briefs[2].rfind("error!", 0), 0u);
    EXPECT_NE(briefs[2].find("upstream exploded"), std::string::npos) << briefs[2];
    EXPECT_EQ(briefs[3], "done");
  }
}

// A run whose every iteration asks for tools ends with an error, not a silent "done".
TEST_F(ChapterWritingTest, IterationLimitIsAnError) {
  for (int i = 0; i < ai::kChapterMaxIterations; ++i) {
    model_.Enqueue(ChatScript().Text("再查").ToolCall(0, "c" + std::to_string(i), "query_assets",
                                                       R"({"asset_type":"item"})"));
  }
  auto r = Post(Path(second_, "generate"), Body());
  ASSERT_EQ(r.status, 200) << r.body;
  auto briefs = Briefs(r.body);
  ASSERT_EQ(briefs.size(), 5u * 3 + 2) << r.body;  // content, tool_call, tool_result per round
  EXPECT_EQ(briefs[briefs.size() - 2], std::string("error!") + ai::kToolRoundsExhausted);
  EXPECT_EQ(briefs.back(), "done");
  EXPECT_EQ(model_.ChatRequests().size(), 5u);
}

// The tool calls of one iteration run side by side; their events still arrive one whole frame at
// a time.
TEST_F(ChapterWritingTest, ParallelToolEventsArriveWhole) {
  ChatScript round;
  for (int i = 0; i < 8; ++i) {
    round.ToolCall(i, "c" + std::to_string(i), "query_chapter_content", R"({"chapter_index":)" + std::to_string(i % 2 + 1) + "}");
  }
  model_.Enqueue(round);
  model_.Enqueue(ChatScript().Text("写完了"));
  auto r = Post(Path(second_, "flesh-out"), Body({{"skeleton", "她推开门。"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto briefs = Briefs(r.body);
  EXPECT_EQ(std::count(briefs.begin(), briefs.end(), R"(tool_call:{"name":"query_chapter_content"})"), 8);
  EXPECT_EQ(std::count(briefs.begin(), briefs.end(), R"(tool_result:{"name":"query_chapter_content"})"), 8);
  EXPECT_EQ(briefs.back(), "done");
}

// A client that goes away while the model is still thinking cancels the model call at once.
TEST_F(ChapterWritingTest, ClientGoneCancelsTheModelCall) {
  model_.Enqueue(ChatScript().Text("雨").Delay(120s).Text("迟到的字"));
  testing_support::HttpClient client(app_->base_url);
  const auto start = std::chrono::steady_clock::now();
  int seen = 0;
  client.ReadEvents("POST", Path(second_, "generate"), Body(), {{"Content-Type", "application/json"}},
                    [&](const std::string&) {
                      ++seen;
                      return false;  // gone after the first event
                    });
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(model_.WaitForClientAborts(1, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);
}

// Generate, continue and polish read what they can of a bad body and run; flesh-out refuses it.
TEST_F(ChapterWritingTest, UnreadableBodies) {
  for (const char* action : {"generate", "continue", "polish", "skeleton"}) {
    SCOPED_TRACE(action);
    model_.ClearRequests();
    model_.Enqueue(ChatScript().Text("好"));
    auto r = Post(Path(second_, action), "not json");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Briefs(r.body).back(), "done");
    EXPECT_EQ(model_.ChatRequests().size(), 1u);
  }
  // A key of the wrong kind leaves only itself empty.
  auto req = api::ReadChapterWritingRequestLenient(R"({"provider_id":7,"MODEL":"m","custom_prompt":"短","asset_ids":"x"})");
  EXPECT_EQ(req.provider_id, "");
  EXPECT_EQ(req.model, "m");
  EXPECT_EQ(req.custom_prompt, "短");
  EXPECT_TRUE(req.asset_ids.empty());
}

// Every check answers with an ordinary JSON error, and no stream is started.
TEST_F(ChapterWritingTest, ChecksBeforeTheStream) {
  filestore::Chapter hook_only = AddChapter("钩子", "正文");
  hook_only.outline_hook = "门外有人";
  ASSERT_TRUE(filestore::UpdateChapter(*fs_, hook_only));
  const std::string missing = "/api/novels/" + novel_.id + "/chapters/no-such/";
  struct Case {
    std::string path, body;
    long status;
    std::string message;
  } cases[] = {
      {missing + "generate", Body(), 404, "章节不存在"},
      {missing + "continue", Body(), 404, "章节不存在"},
      {missing + "polish", Body(), 404, "章节不存在"},
      {missing + "skeleton", Body(), 404, "章节不存在"},
      {missing + "flesh-out", Body(), 404, "章节不存在"},
      {Path(hook_only, "skeleton"), Body(), 400, "该章节没有关联的大纲，无法使用两段式生成"},
      // the outline check comes before the body and the provider
      {Path(hook_only, "skeleton"), "not json", 400, "该章节没有关联的大纲，无法使用两段式生成"},
      {Path(second_, "flesh-out"), "not json", 400, ""},
      {Path(second_, "flesh-out"), R"({"skeleton":5})", 400, ""},
      {Path(second_, "flesh-out"), Body(), 400, "请先生成骨架"},
      {Path(second_, "flesh-out"), Body({{"skeleton", ""}}), 400, "请先生成骨架"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.Header("Content-Type").find("application/json"), std::string::npos);
    auto v = util::json::Parse(r.body);
    ASSERT_TRUE(v && v->is_object()) << r.body;
    EXPECT_EQ((*v)["code"], -1);
    EXPECT_TRUE(v->contains("error_code")) << r.body;
    if (c.message.empty()) {
      EXPECT_EQ((*v)["error_code"], "BIZ_INVALID_REQUEST") << r.body;
    } else {
      EXPECT_EQ((*v)["message"], c.message);
    }
  }
  EXPECT_TRUE(model_.ChatRequests().empty());
}

TEST_F(ChapterWritingTest, NoProvider) {
  std::optional<std::vector<filestore::AIProvider>> saved;
  ASSERT_TRUE(fs_->UpdateConfig([&](filestore::AppConfig& cfg) -> util::Status {
    saved = cfg.providers;
    if (cfg.providers) {
      for (auto& p : *cfg.providers) p.isActive = false;
    }
    return {};
  }));
  std::vector<testing_support::HttpResponse> rs;
  for (const char* action : {"generate", "continue", "polish", "skeleton", "flesh-out"}) {
    rs.push_back(Post(Path(second_, action), R"({"provider_id":"no-such","skeleton":"骨"})"));
  }
  ASSERT_TRUE(fs_->UpdateConfig([&](filestore::AppConfig& cfg) -> util::Status {
    cfg.providers = saved;
    return {};
  }));
  for (const auto& r : rs) {
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("未配置可用的AI供应商"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("VALIDATION_FAILED"), std::string::npos) << r.body;
  }
  EXPECT_TRUE(model_.ChatRequests().empty());
}

// A model that cannot be had fails inside the stream: "error" then "done".
TEST_F(ChapterWritingTest, ModelThatCannotBeHad) {
  filestore::AIProvider bare;
  bare.name = "bare";
  bare.type = "custom";
  bare.baseUrl = model_.BaseURL();
  ASSERT_TRUE(filestore::CreateProvider(*fs_, bare));
  auto r = Post(Path(second_, "generate"), util::json::Dump(Value{{"provider_id", bare.id}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto briefs = Briefs(r.body);
  ASSERT_EQ(briefs.size(), 2u) << r.body;
  EXPECT_EQ(briefs[0].rfind("error!failed to create chat model: ", 0), 0u) << briefs[0];
  EXPECT_EQ(briefs[1], "done");
}

// Flesh-out takes the body's skeleton, else the stored one.
TEST_F(ChapterWritingTest, FleshOutSkeletonSource) {
  ASSERT_TRUE(filestore::SaveSkeleton(*fs_, second_, "存着的骨架"));
  model_.Enqueue(ChatScript().Text("a"));
  model_.Enqueue(ChatScript().Text("b"));
  ASSERT_EQ(Post(Path(second_, "flesh-out"), Body({{"skeleton", "新骨架"}})).status, 200);
  ASSERT_EQ(Post(Path(second_, "flesh-out"), Body()).status, 200);
  EXPECT_NE(SentUser(0).find("章节骨架：\n新骨架"), std::string::npos) << SentUser(0);
  EXPECT_NE(SentUser(1).find("章节骨架：\n存着的骨架"), std::string::npos) << SentUser(1);
}

// What continue asks for: the planned length less what is written.
TEST_F(ChapterWritingTest, ContinueWordCount) {
  const std::string rain1200 = [] {
    std::string s;
    for (int i = 0; i < 1200; ++i) s += "雨";
    return s;
  }();
  struct Case {
    int64_t planned;
    std::string text;
    int64_t want;
  } cases[] = {{3000, "  " + rain1200 + "\n\n", 1800}, {1000, rain1200, 0}, {0, rain1200, 0}, {-5, "", 0},
               {3000, "", 3000}};
  for (const auto& c : cases) EXPECT_EQ(api::ContinueWordCount(c.planned, c.text), c.want) << c.planned;

  filestore::Chapter long_one = AddChapter("长章", rain1200);
  model_.Enqueue(ChatScript().Text("续"));
  ASSERT_EQ(Post(Path(long_one, "continue"), Body()).status, 200);
  EXPECT_NE(SentUser().find("字数要求：约1800字"), std::string::npos) << SentUser();
  // Generate passes the planned length as it is, 0 included.
  novel_.words_per_chapter = 0;
  ASSERT_TRUE(filestore::UpdateNovel(*fs_, novel_));
  model_.Enqueue(ChatScript().Text("写"));
  ASSERT_EQ(Post(Path(long_one, "generate"), Body()).status, 200);
  EXPECT_NE(SentUser(1).find("字数要求：约0字"), std::string::npos) << SentUser(1);
}

// The request's ids together with those of the chapter's scenes, each once; a scene that is gone
// is skipped. The merged ids are the ones the prompt details.
TEST_F(ChapterWritingTest, AssetMerge) {
  filestore::Scene s1;
  s1.novel_id = novel_.id;
  s1.character_ids = {"B", "C"};
  ASSERT_TRUE(filestore::CreateScene(*fs_, s1));
  filestore::Scene s2;
  s2.novel_id = novel_.id;
  s2.character_ids = {"C"};
  s2.location_ids = {"D"};
  ASSERT_TRUE(filestore::CreateScene(*fs_, s2));
  filestore::Chapter c = AddChapter("场景章", "正文", "有大纲");
  c.scene_ids = {s1.id, "gone-scene", s2.id};
  c.asset_ids = {"OWN"};
  ASSERT_TRUE(filestore::UpdateChapter(*fs_, c));

  auto merged = api::mergeChapterAssetIDs(*fs_, novel_.id, c.id, {"A", "B"});
  EXPECT_EQ(std::set<std::string>(merged.begin(), merged.end()), (std::set<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(merged.size(), 4u);
  EXPECT_TRUE(api::mergeChapterAssetIDs(*fs_, novel_.id, first_.id, {}).empty());
  EXPECT_EQ(api::mergeChapterAssetIDs(*fs_, novel_.id, "no-such", {"A"}), std::vector<std::string>{"A"});

  // Over the stream: a real asset named by a scene is detailed; without ids the overview is used.
  filestore::Asset lin;
  lin.novel_id = novel_.id;
  lin.type = "character";
  lin.name = "林晚";
  lin.is_active = true;
  ASSERT_TRUE(filestore::CreateAsset(*fs_, lin));
  s2.character_ids = {lin.id};
  ASSERT_TRUE(filestore::UpdateScene(*fs_, s2));
  model_.Enqueue(ChatScript().Text("骨"));
  model_.Enqueue(ChatScript().Text("文"));
  ASSERT_EQ(Post(Path(c, "skeleton"), Body()).status, 200);
  ASSERT_EQ(Post(Path(first_, "generate"), Body()).status, 200);
  EXPECT_NE(SentUser(0).find("### 角色「林晚」（）"), std::string::npos) << SentUser(0);
  EXPECT_NE(SentUser(1).find("## 小说资产概览"), std::string::npos) << SentUser(1);
}

}  // namespace
