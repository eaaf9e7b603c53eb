// A provider that echoes the key it was sent, in every way it can, on every kind of call the
// system makes to it: the key shows nowhere the writer or another provider could see it. Not in
// the answers and events of the routes, the process log (plain and structured lines), the call
// log and its answers, the semantic search's tool result, the requests sent on to the model, nor
// in any file of the data folder but the configuration that holds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "filestore/ailog.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/providers.h"
#include "support/capture.h"
#include "support/key_echo.h"
#include "support/signed_in_app.h"
#include "support/wait.h"
#include "util/json.h"

namespace {

using testing_support::ChatScript;
using testing_support::FindKey;
using testing_support::kEchoedKey;
using testing_support::ProviderRequest;
using testing_support::RawAnswer;

class ProviderKeyTest : public testing_support::FakeProviderAppTest {
 protected:
  ProviderKeyTest()
      : FakeProviderAppTest("pk", {.api_key = kEchoedKey, .is_default = true, .is_active = true,
                                   .model = "chat-m", .model_is_default = true}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FakeProviderAppTest::SetUp());
    saved_ = filestore::GetGenerationConfig(*fs_);
    auto g = saved_;
    g.enableSemanticSearch = true;
    ASSERT_TRUE(filestore::SetGenerationConfig(*fs_, g));
    filestore::AIModel embed;
    embed.name = "embed-m";
    embed.type = "embedding";
    ASSERT_TRUE(filestore::AddModel(*fs_, provider_id_, embed));
    filestore::Novel n;
    n.title = "回声";
    ASSERT_TRUE(filestore::CreateNovel(*fs_, n));
    novel_ = n.id;
    filestore::Chapter ch;
    ch.novel_id = novel_;
    ch.title = "第一章";
    for (int i = 0; i < 20; ++i) ch.content += "夜色沉沉，远处的灯火一盏一盏熄灭。";
    ASSERT_TRUE(filestore::CreateChapter(*fs_, ch, ""));
  }
  void TearDown() override {
    fake().SetOverride(nullptr);
    ASSERT_TRUE(filestore::SetGenerationConfig(*fs_, saved_));
    FakeProviderAppTest::TearDown();
  }
  testing_support::FakeProvider& fake() { return model_; }

  // Everything said, with where it was said, for the check at the end.
  void Said(std::string where, std::string text) { said_.emplace_back(std::move(where), std::move(text)); }

  filestore::GenerationConfig saved_;
  std::string novel_;
  std::vector<std::pair<std::string, std::string>> said_;
};

TEST_F(ProviderKeyTest, NoEchoOfTheKeyReachesAnythingTheSystemSaysOrKeeps) {
  testing_support::StderrCapture log;
  const std::string provider = "/api/ai/providers/" + provider_id_;
  const std::string chat_body = R"({"provider_id":")" + provider_id_ +
                                R"(","model":"chat-m","messages":[{"role":"user","content":"你好"}]})";
  size_t indexed = 0;
  for (const auto& echo : testing_support::KeyEchoes()) {
    SCOPED_TRACE(echo.name);
    const std::string tag = std::string(" [") + echo.name + "]";
    // Every call answered with the echo: the connection test and the asset stream's chat calls
    // (one-shot and streamed), the model list, and the embeddings of a re-index.
    // Each override holds its own copy of what it answers: a call in flight when the next
    // override comes (or when the test ends) still runs the one it took.
    fake().SetOverride([echo](const ProviderRequest& r) { return std::optional<RawAnswer>(echo.answer(r)); });
    auto tested = Call("POST", provider + "/test");
    EXPECT_NE(tested.body.find("连接失败: "), std::string::npos) << tested.body;
    Said("connection test" + tag, tested.body);
    auto listed = Call("GET", provider + "/remote-models");
    EXPECT_NE(listed.body.find("获取模型列表失败: "), std::string::npos) << listed.body;
    Said("model list" + tag, listed.body);
    auto streamed = Call("POST", "/api/ai/chat", chat_body);
    EXPECT_NE(streamed.body.find("error"), std::string::npos) << streamed.body;
    Said("chat stream" + tag, streamed.body);
    // The rebuild's end ("全量索引完成" or, as every chapter fails here, "全量索引失败") is awaited.
    auto index = Call("POST", "/api/vectorstore/index/" + novel_);
    EXPECT_EQ(index.status, 200) << index.body;
    ++indexed;
    ASSERT_TRUE(testing_support::Eventually([&] {
      std::string text = log.Text();
      size_t n = 0;
      for (size_t p = 0; (p = text.find("[VectorStore] 全量索引", p)) != std::string::npos; ++p)
        ++n;
      return n >= indexed;
    })) << log.Text();

    // The assistant's search: the chat model works, the embeddings echo the key; the tool result
    // goes to the front end and on to the model in the next request.
    fake().SetOverride([echo](const ProviderRequest& r) {
      return r.path.ends_with("/embeddings") ? std::optional<RawAnswer>(echo.answer(r)) : std::nullopt;
    });
    fake().ClearRequests();
    fake().Enqueue(ChatScript().ToolCall(0, "s1", "query_semantic_content", R"({"query":"灯火"})"));
    fake().Enqueue(ChatScript().Text("没找到。"));
    auto session = Call("POST", "/api/novels/" + novel_ + "/chat-sessions", R"({"title":"问"})");
    auto sv = util::json::Parse(session.body);
    ASSERT_TRUE(sv && (*sv)["data"].contains("id")) << session.body;
    const std::string sid = (*sv)["data"]["id"];
    auto turn = Call("POST", "/api/novels/" + novel_ + "/chat-sessions/" + sid + "/chat", R"({"message":"灯火在哪一章"})");
    EXPECT_NE(turn.body.find("语义搜索失败"), std::string::npos) << turn.body;
    Said("assistant turn" + tag, turn.body);
    auto sent = fake().ChatRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].body.find("语义搜索失败"), std::string::npos);
    for (const auto& r : fake().Requests()) Said("request sent to " + r.path + tag, r.body);
  }
  fake().SetOverride(nullptr);

  // The call log, as the routes answer it, entry by entry too.
  for (const std::string& id : std::vector<std::string>{novel_, filestore::kGlobalLogID}) {
    auto list = Call("GET", "/api/ai-logs/novels/" + id + "/logs?page_size=100");
    Said("call log list " + id, list.body);
    auto v = util::json::Parse(list.body);
    ASSERT_TRUE(v && (*v)["data"]["logs"].is_array()) << list.body;
    EXPECT_FALSE((*v)["data"]["logs"].empty()) << id;
    for (const auto& e : (*v)["data"]["logs"]) {
      auto one = Call("GET", "/api/ai-logs/novels/" + id + "/logs/" + e["id"].get<std::string>());
      EXPECT_EQ(one.status, 200);
      Said("call log entry " + id, one.body);
    }
  }
  // The process log: the index's failures, the structured request lines, everything.
  const std::string process_log = log.Text();
  EXPECT_NE(process_log.find("[VectorStore] 索引章节失败"), std::string::npos);
  Said("process log", process_log);
  // Every file of the data folder but the configuration, which keeps the key.
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(app_->data_dir)) {
    if (!e.is_regular_file() || e.path().filename() == "config.json") continue;
    std::ifstream in(e.path(), std::ios::binary);
    Said("file " + e.path().string(), std::string(std::istreambuf_iterator<char>(in), {}));
    ++files;
  }
  EXPECT_GT(files, 0u);

  for (const auto& [where, text] : said_) {
    EXPECT_EQ(FindKey(text), "") << where << ": " << text.substr(0, 2000);
  }
}

// A page in place of the answer (a captive portal, a wrong base URL) is named the same way by every
// route whose model call met it: what came and how it begins, not a parse error.
TEST_F(ProviderKeyTest, APageInPlaceOfTheAnswerIsNamedOnEveryRoute) {
  const std::string portal =
      "<!DOCTYPE html><html><head><title>Hotel Wi-Fi</title><script>var k=1;</script></head>"
      "<body><h1>Welcome</h1><p>Please sign in.</p></body></html>";
  fake().SetOverride([portal](const ProviderRequest&) {
    return std::optional<RawAnswer>(testing_support::Raw(200, "text/html; charset=utf-8", portal));
  });
  // As the answers write it: inside a JSON text.
  const std::string named =
      R"(the provider's answer is not JSON (Content-Type: text/html; charset=utf-8), it begins: \"Hotel Wi-Fi )"
      R"(Welcome Please sign in.\")";
  filestore::Asset who;
  who.novel_id = novel_;
  who.type = "character";
  who.name = "阿甲";
  who.is_active = true;
  ASSERT_TRUE(filestore::CreateAsset(*fs_, who));
  auto chapters = filestore::ListChapters(*fs_, novel_);
  ASSERT_TRUE(chapters && !chapters->empty());
  const std::string chapter = "/api/novels/" + novel_ + "/chapters/" + (*chapters)[0].id;
  const std::string ids = R"({"ai_character_ids":[")" + who.id + R"("],"provider_id":")" + provider_id_ + R"(")";
  struct Route {
    const char* name;
    std::string method, path, body, says;
  } routes[] = {
      {"connection test", "POST", "/api/ai/providers/" + provider_id_ + "/test", "", "连接失败: " + named},
      {"remote models", "GET", "/api/ai/providers/" + provider_id_ + "/remote-models", "", "获取模型列表失败: " + named},
      {"opening directive", "POST", chapter + "/opening-directive", ids + "}", named},
      {"dialogue director", "POST", chapter + "/dialogue-chat", ids + R"(,"message":"开始"})", named},
  };
  for (const auto& r : routes) {
    auto got = Call(r.method, r.path, r.body);
    EXPECT_NE(got.body.find(r.says), std::string::npos) << r.name << ": " << got.body;
  }
  // The asset update after a save logs why its analysis failed.
  testing_support::StderrCapture log;
  auto saved = Call("PUT", chapter, R"({"content":"夜色沉沉，阿甲推门而入，灯火一盏一盏熄灭。"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string said = "[资产动态] 分析章节资产失败: " + testing_support::ReplaceAll(named, "\\\"", "\"");
  EXPECT_TRUE(testing_support::Eventually([&] { return log.Text().find(said) != std::string::npos; })) << log.Text();
}

}  // namespace
