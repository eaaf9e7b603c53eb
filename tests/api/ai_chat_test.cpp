// POST /api/ai/chat over HTTP: signed in through a fake user service, answered by the fake
// model provider.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai/model/openai_client.h"
#include "auth/session.h"
#include "filestore/ailog.h"
#include "filestore/novels.h"
#include "filestore/providers.h"
#include "filestore/store.h"
#include "support/fake_provider.h"
#include "support/http_client.h"
#include "support/signed_in_app.h"
#include "support/wait.h"
#include "util/json.h"
#include "api/app.h"
#include "ws/hub.h"
#include "support/test_app.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChatScript;
using testing_support::FakeProvider;

class AIChatTest : public testing_support::SignedInAppTest {
 protected:
  AIChatTest() : SignedInAppTest("chat") {}
  void TearDown() override {
    for (const auto& id : providers_) (void)filestore::DeleteProvider(*app_->store, id);
    SignedInAppTest::TearDown();
  }
  std::string AddProvider(bool is_default, bool active, std::vector<std::string> models, size_t default_model) {
    filestore::AIProvider p;
    p.name = "fake";
    p.baseUrl = fake_.BaseURL();
    p.apiKey = "sk-chat-key";
    p.isDefault = is_default;
    p.isActive = active;
    std::vector<filestore::AIModel> ms;
    for (size_t i = 0; i < models.size(); ++i) {
      filestore::AIModel m;
      m.name = models[i];
      m.type = "chat";
      m.is_default = i == default_model;
      ms.push_back(m);
    }
    p.models = ms;
    EXPECT_TRUE(filestore::CreateProvider(*app_->store, p));
    // CreateProvider may settle the active flag itself; make it what the test asks
    EXPECT_TRUE(filestore::UpdateProvider(*app_->store, p.id, util::json::Value{{"is_active", active}}));
    providers_.push_back(p.id);
    return p.id;
  }
  // The events of a stream (the text after "data: ").
  std::vector<util::json::Value> Chat(const std::string& body, long* status = nullptr) {
    testing_support::HttpClient client(app_->base_url);
    std::vector<util::json::Value> events;
    auto r = client.ReadEvents("POST", "/api/ai/chat", body, {}, [&](const std::string& e) {
      auto v = util::json::Parse(e);
      events.push_back(v ? *v : util::json::Value(e));
      return true;
    });
    if (status) *status = r.status;
    last_ = r;
    return events;
  }

  FakeProvider fake_;
  std::vector<std::string> providers_;
  testing_support::HttpResponse last_;
};

TEST_F(AIChatTest, StreamsContentEventsEndingWithOneDone) {
  AddProvider(true, true, {"A", "B"}, 1);
  fake_.Enqueue(ChatScript().Text("你").Text("好").Usage(9, 2, 11, 3));
  long status = 0;
  auto events = Chat(R"({"messages":[{"role":"user","content":"hi"}],"options":{"maxTokens":50}})", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(last_.Header("Content-Type"), "text/event-stream");
  ASSERT_EQ(events.size(), 3u) << last_.body;
  EXPECT_EQ(util::json::Dump(events[0]), R"({"content":"你","type":"content"})");
  EXPECT_EQ(util::json::Dump(events[1]), R"({"content":"好","type":"content"})");
  // the usage-only last piece carries no text and is not relayed
  EXPECT_EQ(util::json::Dump(events[2]), R"({"done":true,"type":"content"})");
  auto body = fake_.ChatRequests().at(0).json;
  EXPECT_EQ(body["model"], "B");  // the default provider's default model
  EXPECT_EQ(body["max_tokens"], 50);
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body["messages"][0]["content"], "hi");
}

TEST_F(AIChatTest, NothingAnsweredGivesOneDoneEventAndFailuresArriveAsTheLastEvent) {
  auto id = AddProvider(false, true, {"M"}, 0);
  fake_.Enqueue(ChatScript());
  auto events = Chat(R"({"provider_id":")" + id + R"(","messages":[]})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(util::json::Dump(events[0]), R"({"done":true,"type":"content"})");

  fake_.Enqueue(ChatScript().Texts({"a", "b", "c"}).ErrorEvent("overloaded"));
  events = Chat(R"({"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3]["done"], true);
  EXPECT_NE(events[3]["error"].get<std::string>().find("overloaded"), std::string::npos);
}

// A provider that cuts its text by UTF-16 units, one unit per event: the writer gets the text whole,
// the call log too.
TEST_F(AIChatTest, TextCutByUTF16UnitsArrivesWhole) {
  AddProvider(true, true, {"M"}, 0);
  auto novel_id = std::string("chat-utf16-novel");
  filestore::Novel novel;
  novel.id = novel_id;
  novel.title = "t";
  ASSERT_TRUE(filestore::CreateNovel(*app_->store, novel));
  const std::string text = "好😀好𠮷好";
  fake_.Enqueue(ChatScript().CutUTF16(1).Text(text));
  auto events = Chat(R"({"novel_id":")" + novel_id + R"(","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_FALSE(events.empty()) << last_.body;
  std::string got;
  for (const auto& e : events) {
    EXPECT_FALSE(e.contains("error")) << util::json::Dump(e);
    if (e.contains("content")) got += e["content"].get<std::string>();
  }
  EXPECT_EQ(got, text);
  EXPECT_EQ(util::json::Dump(events.back()), R"({"done":true,"type":"content"})");
  std::vector<filestore::AILogEntry> logs;
  testing_support::Eventually([&] {
    auto r = filestore::ReadAILogsReverse(*app_->store, novel_id, 10, 0);
    if (r) logs = *r;
    return !logs.empty();
  });
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].response.content, text);
  EXPECT_EQ(logs[0].response.error, "");
}

// A connection that closes cleanly with neither "[DONE]" nor any finish_reason has cut the
// answer off: the stream relays what came, then ends with the error, and the call log records
// the failure. A finish_reason alone makes the answer whole.
TEST_F(AIChatTest, StreamEndings) {
  AddProvider(true, true, {"M"}, 0);
  struct Case {
    const char* name;
    ChatScript script;
    bool whole;
  };
  const Case cases[] = {
      {"finish_reason, no [DONE]", ChatScript().Texts({"a", "b"}).NoDone(), true},
      {"[DONE], no finish_reason", ChatScript().Texts({"a", "b"}).NoFinishReason(), true},
      {"neither", ChatScript().Texts({"a", "b"}).NoFinishReason().NoDone(), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string novel_id = "chat-ending-" + std::to_string(n++);
    filestore::Novel novel;  // calls are logged for a novel that exists
    novel.id = novel_id;
    novel.title = "t";
    ASSERT_TRUE(filestore::CreateNovel(*app_->store, novel));
    fake_.Enqueue(c.script);
    auto events = Chat(R"({"novel_id":")" + novel_id + R"(","messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(events.size(), 3u) << last_.body;
    EXPECT_EQ(events[0]["content"], "a");
    EXPECT_EQ(events[1]["content"], "b");
    EXPECT_EQ(events[2]["done"], true);
    EXPECT_EQ(events[2].value("error", ""), c.whole ? "" : ai::kStreamCutOff);
    // the entry is written by the call log's own reader of the stream
    std::vector<filestore::AILogEntry> logs;
    testing_support::Eventually([&] {
      if (auto r = filestore::ReadAILogsReverse(*app_->store, novel_id, 10, 0)) logs = *r;
      return !logs.empty();
    });
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].response.error, c.whole ? "" : ai::kStreamCutOff);
    EXPECT_EQ(logs[0].response.content, c.whole ? "ab" : "");
  }
}

TEST_F(AIChatTest, RefusalsBeforeTheStream) {
  testing_support::HttpClient client(app_->base_url);
  // no provider at all
  auto r = client.Post("/api/ai/chat", R"({"messages":[]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"code":-1,"message":"未配置可用的AI供应商"})");
  // a body that does not bind
  r = client.Post("/api/ai/chat", R"({"messages":"hi"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find(R"("code":-1)"), std::string::npos);
  r = client.Post("/api/ai/chat", "");
  EXPECT_EQ(r.status, 400);
  // the provider refuses the stream: 500 with its error, no key in it
  AddProvider(true, true, {"M"}, 0);
  fake_.Enqueue(ChatScript().Status(401, R"({"error":{"message":"bad key sk-chat-key"}})"));
  r = client.Post("/api/ai/chat", R"({"messages":[]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("401"), std::string::npos);
  EXPECT_EQ(r.body.find("sk-chat-key"), std::string::npos);
  // signed out
  testing_support::StartTestApp().app->Session()->Logout();
  r = client.Post("/api/ai/chat", R"({"messages":[]})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"code":403,"message":"authentication required"})");
}

TEST_F(AIChatTest, ClientThatLeavesCancelsTheModelCallAndTheLogRecordsIt) {
  AddProvider(true, true, {"M"}, 0);
  auto novel_id = std::string("chat-leave-novel");
  filestore::Novel novel;  // calls are logged for a novel that exists
  novel.id = novel_id;
  novel.title = "t";
  ASSERT_TRUE(filestore::CreateNovel(*app_->store, novel));
  // a model that pauses between pieces: the client leaves during the pause
  fake_.Enqueue(ChatScript().Text("a").Delay(120s).Text("b"));
  testing_support::HttpClient client(app_->base_url);
  auto start = std::chrono::steady_clock::now();
  client.ReadEvents("POST", "/api/ai/chat",
                    R"({"novel_id":")" + novel_id + R"(","messages":[{"role":"user","content":"hi"}]})", {},
                    [](const std::string&) { return false; });
  // the provider sees its request aborted long before the model's pause would end
  EXPECT_TRUE(fake_.WaitForClientAborts(1, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  std::vector<filestore::AILogEntry> logs;
  testing_support::Eventually([&] {
    auto r = filestore::ReadAILogsReverse(*app_->store, novel_id, 10, 0);
    if (r) logs = *r;
    return !logs.empty();
  });
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].response.error, "context canceled");
  EXPECT_EQ(logs[0].metadata.source_type, "chat_agent");
}

TEST_F(AIChatTest, ClientThatLeavesBeforeTheFirstPieceIsNoticedToo) {
  AddProvider(true, true, {"M"}, 0);
  fake_.Enqueue(ChatScript().Delay(120s).Text("late"));
  testing_support::HttpClient client(app_->base_url);
  client.SetTimeout(300ms);  // the client gives up while nothing has come
  client.ReadEvents("POST", "/api/ai/chat", R"({"messages":[]})", {}, [](const std::string&) { return true; });
  EXPECT_TRUE(fake_.WaitForClientAborts(1, 30s));
}

}  // namespace
