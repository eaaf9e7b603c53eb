// The assistant's chat sessions over HTTP, and the chat turn as an event stream against the fake
// model provider (signed in through the fake user service).
#include "filestore/chat_sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "ai/agents/assistant.h"
#include "ai/model/openai_client.h"
#include "auth/session.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/providers.h"
#include "filestore/store.h"
#include "support/fake_provider.h"
#include "support/http_client.h"
#include "support/signed_in_app.h"
#include "support/wait.h"
#include "util/id.h"
#include "util/json.h"
#include "api/app.h"
#include "ws/hub.h"
#include "support/test_app.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChatScript;
using testing_support::FakeProvider;
using testing_support::HttpClient;

// Drives the chat-session routes through client_ and checks results both in the HTTP answers and
// by reading the store through fs_. A turn test creates a session, registers fake_ as the default
// provider, enqueues scripted model answers, then calls Turn and waits for the stored messages.
// Scripts have to be enqueued before the turn that uses them. An empty novel id passed to a helper
// means the general conversation.
class ChatSessionsTest : public testing_support::SignedInAppTest {
 protected:
  ChatSessionsTest() : SignedInAppTest("cs") {}
  void SetUp() override {
    novel_ = util::GenerateID();  // sessions of a novel of their own for each test
    SignedInAppTest::SetUp();
    filestore::Novel n;
    n.id = novel_;
    n.title = "会话的小说";
    // A failed assertion here makes gtest skip the test body, so no test runs without its novel.
    ASSERT_TRUE(filestore::CreateNovel(*fs_, n));
  }
  void TearDown() override {
    // Some tests expect an answer that holds only while no provider exists, so the ones added here
    // are removed again. The result is ignored because one failed delete should not keep the
    // others from being tried.
    for (const auto& id : providers_) (void)filestore::DeleteProvider(*fs_, id);
    SignedInAppTest::TearDown();
  }

  std::string Base(const std::string& novel_id) const {
    return novel_id.empty() ? "/api/chat-sessions" : "/api/novels/" + novel_id + "/chat-sessions";
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result. A body that is not
  // JSON is recorded as a failure and comes back as a default value.
  util::json::Value Body(const testing_support::HttpResponse& r) {
    auto v = util::json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : util::json::Value();
  }
  std::string NewSession(const std::string& novel_id, const std::string& title = "会话") {
    // The title is pasted into the JSON unescaped, so callers must pass text without quotes or
    // backslashes.
    auto r = client_.Post(Base(novel_id), R"({"title":")" + title + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r)["data"]["id"];
  }
  // Reads the store directly, so a test sees what was saved rather than what a handler answered. A
  // failed read marks the test as failed and returns an empty session.
  filestore::ChatSession Stored(const std::string& novel_id, const std::string& id) {
    auto s = filestore::GetChatSession(*fs_, novel_id, id);
    EXPECT_TRUE(s);
    return s ? *s : filestore::ChatSession{};
  }
  void AddMessages(const std::string& novel_id, const std::string& id, const std::vector<int64_t>& tokens) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      filestore::ChatMsg m;
      // Roles alternate by index, starting with user at 0. Three tokens give user, assistant,
      // user, and a second call would start again with user.
      m.role = i % 2 ? "assistant" : "user";
      m.content = "m" + std::to_string(i + 1);
      // Token counts are set by hand so that the sums the gauge reports are known exactly.
      m.tokens = tokens[i];
      // A failure here returns from this helper only; the calling test goes on and fails at its
      // later checks.
      ASSERT_TRUE(filestore::AppendChatMessage(*fs_, novel_id, id, m));
    }
  }
  std::string AddProvider(std::vector<filestore::AIModel> models) {
    filestore::AIProvider p;
    p.name = "fake";
    p.baseUrl = fake_.BaseURL();
    p.apiKey = "sk-cs";
    p.isDefault = true;
    p.isActive = true;
    p.models = std::move(models);
    EXPECT_TRUE(filestore::CreateProvider(*fs_, p));
    // The id is never set by this code, so it is read only after CreateProvider. TearDown uses the
    // list to delete the providers.
    providers_.push_back(p.id);
    return p.id;
  }
  // Leaves the context window unset, which is what the gauge test relies on for its unknown
  // window.
  static filestore::AIModel Model(const std::string& name, bool vision = false, bool is_default = true) {
    filestore::AIModel m;
    m.name = name;
    m.type = "chat";
    m.is_default = is_default;
    m.supports_vision = vision;
    return m;
  }
  // A turn's events (the JSON after "data: "); stop_after > 0 drops the connection after that
  // many events.
  std::vector<util::json::Value> Turn(const std::string& novel_id, const std::string& id,
                                      const std::string& body, long* status = nullptr,
                                      size_t stop_after = 0) {
    std::vector<util::json::Value> events;
    auto r =
        client_.ReadEvents("POST", Base(novel_id) + "/" + id + "/chat", body, {}, [&](const std::string& e) {
          auto v = util::json::Parse(e);
          // An event that is not JSON is kept as a plain string, so it still counts and shows up
          // in a comparison.
          events.push_back(v ? *v : util::json::Value(e));
          // Returning false ends the reading, and the event that reaches the limit is kept. With
          // stop_after 2 the first event gives 1 < 2 and goes on, the second gives 2 < 2 and
          // stops.
          return stop_after == 0 || events.size() < stop_after;
        });
    if (status) *status = r.status;
    {
      std::lock_guard lock(last_mu_);  // turns may run on several threads at once
      last_ = r;
    }
    return events;
  }
  static std::vector<std::string> Types(const std::vector<util::json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"]);
    return out;
  }
  // Waits for the turn's answer to be stored (the handler stores it after the stream ends).
  filestore::ChatSession WaitForMessages(const std::string& novel_id, const std::string& id, size_t n) {
    // The test is "at least n", so a surplus message ends the wait instead of running it out.
    // Callers that need an exact count check it afterwards. Since Stored records a failure on a
    // missing session, the session must exist before the wait starts.
    testing_support::Eventually([&] { return Stored(novel_id, id).messages.size() >= n; });
    // Read again whether or not the wait succeeded, so after a timeout the caller's own check
    // shows what was there.
    return Stored(novel_id, id);
  }

  std::string novel_;
  FakeProvider fake_;
  std::vector<std::string> providers_;
  // The app is started while the fixture is being built, before SetUp runs. Two threads may call
  // Turn on this one client.
  HttpClient client_{testing_support::StartTestApp().base_url};
  std::mutex last_mu_;
  // Written under last_mu_ but read without it, so only tests that run their turns one at a time
  // may look at it.
  testing_support::HttpResponse last_;  // the latest turn's answer
};

TEST_F(ChatSessionsTest, CreateNamesUntitledSessionsAndAnswersTheRecord) {
  struct Row {
    std::string body, title;
  };
  // A missing, empty or non-string title and an unreadable body all fall back to the same default
  // name instead of being refused. The last row shows that the key is matched regardless of case.
  for (const Row& r : std::vector<Row>{{"", "新会话"},
                                       {"{}", "新会话"},
                                       {R"({"title":""})", "新会话"},
                                       {R"({"title":5})", "新会话"},
                                       {"not json", "新会话"},
                                       {R"({"TITLE":"第三章讨论"})", "第三章讨论"}}) {
    SCOPED_TRACE(r.body);
    for (const std::string& novel : {novel_, std::string()}) {
      auto resp = client_.Post(Base(novel), r.body);
      ASSERT_EQ(resp.status, 200) << resp.body;
      auto v = Body(resp);
      EXPECT_EQ(v["code"], 0);
      EXPECT_EQ(v["message"], "success");
      EXPECT_EQ(v["data"]["title"], r.title);
      // For the general conversation this expects an empty string, not a missing field.
      EXPECT_EQ(v["data"]["novel_id"], novel);
      EXPECT_EQ(v["data"]["messages"], util::json::Value::array());
      EXPECT_EQ(Stored(novel, v["data"]["id"]).title, r.title);
    }
  }
}

TEST_F(ChatSessionsTest, ListingIsAnEmptyListFirstAndNullOnceTheFolderIsEmpty) {
  auto r = client_.Get(Base(novel_));
  ASSERT_EQ(r.status, 200);
  // The whole body is compared because the difference between [] and null is the point of this
  // test.
  EXPECT_EQ(r.body, R"({"code":0,"data":[],"message":"success"})");
  std::string a = NewSession(novel_, "a");
  std::string b = NewSession(novel_, "b");
  // b was created later, so without this append it would be the most recent one. The order checked
  // below therefore shows sorting by change, not by creation.
  AddMessages(novel_, a, {1});  // a is now the most recently changed
  auto v = Body(client_.Get(Base(novel_)));
  ASSERT_EQ(v["data"].size(), 2u);
  EXPECT_EQ(v["data"][0]["id"], a);
  EXPECT_EQ(v["data"][0]["messages"].size(), 1u);
  EXPECT_EQ(v["data"][1]["id"], b);
  for (const auto& id : {a, b}) EXPECT_EQ(client_.Delete(Base(novel_) + "/" + id).status, 200);
  EXPECT_EQ(client_.Get(Base(novel_)).body, R"({"code":0,"data":null,"message":"success"})");
}

TEST_F(ChatSessionsTest, ReadRenameAndDelete) {
  std::string id = NewSession(novel_, "旧");
  auto got = Body(client_.Get(Base(novel_) + "/" + id));
  EXPECT_EQ(got["data"]["title"], "旧");
  // the general conversation is a folder of its own
  EXPECT_EQ(client_.Get(Base("") + "/" + id).status, 404);

  auto r = client_.Put(Base(novel_) + "/" + id, R"({"title":"新"})");
  EXPECT_EQ(r.body, R"({"code":0,"message":"success"})");
  EXPECT_EQ(Stored(novel_, id).title, "新");
  EXPECT_EQ(client_.Put(Base(novel_) + "/" + id, "{}").status, 200);
  EXPECT_EQ(Stored(novel_, id).title, "");  // renaming with {} sets an empty title
  // Renaming is stricter than creating: an empty body or a non-string title is refused here, while
  // creation falls back to the default name.
  EXPECT_EQ(client_.Put(Base(novel_) + "/" + id, "").status, 400);
  EXPECT_EQ(client_.Put(Base(novel_) + "/" + id, R"({"title":1})").status, 400);
  // Renaming an unknown session answers 500, unlike reading one, which answers 404.
  EXPECT_EQ(client_.Put(Base(novel_) + "/" + util::GenerateID(), R"({"title":"x"})").status, 500);

  for (const std::string& path :
       {Base(novel_) + "/" + util::GenerateID(), Base(novel_) + "/" + util::GenerateID() + "/context-usage",
        Base("") + "/nope"}) {
    r = client_.Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"code":-1,"message":"会话不存在"})");
  }
  // Deleting an unknown session counts as success, so a repeated delete does no harm.
  EXPECT_EQ(client_.Delete(Base(novel_) + "/" + util::GenerateID()).body,
            R"({"code":0,"message":"success"})");
  EXPECT_EQ(client_.Delete(Base(novel_) + "/" + id).status, 200);
  EXPECT_EQ(client_.Get(Base(novel_) + "/" + id).status, 404);
}

TEST_F(ChatSessionsTest, DeletingAMessageCutsTheRestOfTheConversation) {
  std::string id = NewSession("");
  AddMessages("", id, {1, 1, 1, 1, 1});
  auto before = Stored("", id);
  // Deleting index 2 of five messages removes indexes 2, 3 and 4 and leaves the first two.
  auto r = client_.Delete(Base("") + "/" + id + "/messages/" + before.messages[2].id);
  EXPECT_EQ(r.body, R"({"code":0,"message":"success"})");
  auto after = Stored("", id);
  ASSERT_EQ(after.messages.size(), 2u);
  EXPECT_EQ(after.messages[0].id, before.messages[0].id);
  EXPECT_EQ(after.messages[1].id, before.messages[1].id);

  // This message already went with the first cut, so its id is now unknown. The refusal must leave
  // the two remaining messages alone.
  r = client_.Delete(Base("") + "/" + id + "/messages/" + before.messages[4].id);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"code":-1,"message":"message not found"})");
  EXPECT_EQ(Stored("", id).messages.size(), 2u);
}

TEST_F(ChatSessionsTest, GaugeUsesTheCompressionThresholdRule) {
  // no provider: window 32000, threshold 17920
  struct Row {
    std::vector<int64_t> tokens;
    bool will;
  };
  // The rows sit around the threshold: 17000 + 919 = 17919 stays below it, while 17000 + 920 =
  // 17920 already compresses, so reaching the limit is enough.
  for (const Row& r : std::vector<Row>{{{17000, 919}, false}, {{17000, 920}, true}, {{17000, 921}, true}}) {
    // A new session for each row keeps the token sums from adding up across rows.
    std::string id = NewSession(novel_);
    AddMessages(novel_, id, r.tokens);
    auto v = Body(client_.Get(Base(novel_) + "/" + id + "/context-usage"));
    EXPECT_EQ(v["code"], 0);
    EXPECT_EQ(v["data"]["used_tokens"], r.tokens[0] + r.tokens[1]);
    EXPECT_EQ(v["data"]["total_tokens"], 32000);
    // 25600 is 80% of the 32000 window, and the threshold of 17920 is 70% of 25600.
    EXPECT_EQ(v["data"]["max_tokens"], 25600);
    EXPECT_EQ(v["data"]["will_compress"], r.will) << r.tokens[1];
  }
  // a provider whose default model's window is unknown: 100000
  AddProvider({Model("M")});
  // The provider is added only after the rows above, because its presence changes the window they
  // depend on.
  std::string id = NewSession(novel_);
  EXPECT_EQ(Body(client_.Get(Base(novel_) + "/" + id + "/context-usage"))["data"]["total_tokens"], 100000);
}

TEST_F(ChatSessionsTest, TurnRefusalsBeforeTheStream) {
  std::string id = NewSession(novel_);
  // The limit counts characters, not bytes: these 4000 characters take 12000 bytes in UTF-8 and
  // are still accepted, while one more is refused.
  std::string han4000;
  for (int i = 0; i < 4000; ++i) han4000 += "字";
  struct Row {
    std::string body;
    long status;
    std::string message;
    // A running total, because all rows share one session. The two accepted messages make it 1 and
    // then 2.
    size_t stored;  // messages stored afterwards
  };
  const std::string no_provider = "未配置可用的AI供应商";
  // The attachment rows sit on the limits: 500 * 1024 = 512000 and 5 * 1024 * 1024 = 5242880 pass,
  // one byte more is refused. An empty expected message means the text is not compared. The last
  // two rows need a store without providers.
  std::vector<Row> rows = {
      {"", 400, "", 0},
      {R"({"message":5})", 400, "", 0},
      {R"({"message":""})", 400, "消息不能为空", 0},
      {R"({"message":")" + han4000 + "字\"}", 400, "消息过长（4001字），上限4000字，请精简内容或使用附件功能",
       0},
      {R"({"message":"hi","attachments":[{"type":"pdf","size":1}]})", 400, "不支持的附件类型: pdf", 0},
      {R"({"message":"hi","attachments":[{"type":"text","size":512001}]})", 400, "文本附件不能超过 500KB", 0},
      {R"({"message":"hi","attachments":[{"type":"image","size":5242881}]})", 400, "图片附件不能超过 5MB", 0},
      // past the checks: the message is stored, then the turn finds no provider
      {R"({"message":")" + han4000 + "\"}", 400, no_provider, 1},
      {R"({"message":"hi","attachments":[{"type":"text","size":512000},{"type":"image","size":5242880}]})",
       400, no_provider, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body.substr(0, 80));
    auto resp = client_.Post(Base(novel_) + "/" + id + "/chat", r.body);
    EXPECT_EQ(resp.status, r.status);
    if (!r.message.empty()) {
      EXPECT_EQ(Body(resp)["message"], r.message);
    }
    EXPECT_EQ(Body(resp)["code"], -1);
    EXPECT_EQ(Stored(novel_, id).messages.size(), r.stored);
  }
  // The longest allowed message is stored whole, even though its turn was refused for want of a
  // provider.
  EXPECT_EQ(Stored(novel_, id).messages[0].content, han4000);

  // an unknown session: 404, nothing stored anywhere
  auto resp = client_.Post(Base(novel_) + "/" + util::GenerateID() + "/chat", R"({"message":"hi"})");
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, R"({"code":-1,"message":"会话不存在"})");

  // signed out: refused before any handler
  testing_support::StartTestApp().app->Session()->Logout();
  // The 403 shows that StartTestApp above handed back the app this client talks to. The session
  // still holds the two messages from the rows.
  resp = client_.Post(Base(novel_) + "/" + id + "/chat", R"({"message":"hi"})");
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(Stored(novel_, id).messages.size(), 2u);
}

TEST_F(ChatSessionsTest, ImagesNeedAModelEntryWithVision) {
  std::string id = NewSession("");
  // V is the default without vision; W has vision but is not the default. The refusal below shows
  // that another model's ability does not help the one in use.
  AddProvider({Model("V"), Model("W", true, false)});
  const std::string body =
      R"({"message":"看图","attachments":[{"type":"image","mime_type":"image/png","content":"QUJD"}]})";
  auto r = client_.Post(Base("") + "/" + id + "/chat", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["message"],
            "当前模型不支持图片输入，请在设置中为该模型开启\"支持图片/多模态\"选项，或更换支持多模态的模型");

  // a second entry of the same name with the flag passes
  filestore::AIModel with_vision = Model("V", true, false);
  // The new entry is not the default either, so what lets the image through is a vision flag on
  // any entry named V.
  ASSERT_TRUE(filestore::AddModel(*fs_, providers_[0], with_vision));
  fake_.Enqueue(ChatScript().Text("看到了"));
  long status = 0;
  auto events = Turn("", id, body, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Types(events).back(), "done");
  // Index 0 is the accepted turn only because the refused one never reached the model.
  auto sent = fake_.ChatRequests().at(0).json["messages"].back();
  // Searches the dumped message for the image data, so the check does not depend on how the
  // content parts are laid out.
  EXPECT_NE(util::json::Dump(sent).find("QUJD"), std::string::npos);
}

TEST_F(ChatSessionsTest, TurnWithToolRoundsRelaysEventsAndStoresBothMessages) {
  filestore::Novel n;
  n.title = "长夜";
  // Uses a novel of its own; n.id and ch.id are not set here and are read only after the create
  // calls.
  ASSERT_TRUE(filestore::CreateNovel(*fs_, n));
  filestore::Chapter ch;
  ch.novel_id = n.id;
  ch.title = "开篇";
  ch.content = "夜色";
  ASSERT_TRUE(filestore::CreateChapter(*fs_, ch, ""));
  std::string id = NewSession(n.id);
  AddProvider({Model("M")});

  // One script answers one model request. The first answer ends in two tool calls, which makes the
  // turn send a second request with their results.
  fake_.Enqueue(ChatScript()
                    .Text("我查一下")
                    .ToolCall(0, "c1", "query_chapters", "{}")
                    .ToolCall(1, "c2", "navigate_to_editor",
                              R"({"chapter_id":")" + ch.id + R"(","ai_action":"polish"})")
                    .Usage(30, 5, 35));
  fake_.Enqueue(ChatScript().Text("已为你").Text("打开编辑器。").Usage(80, 6, 86, 20));
  long status = 0;
  auto events = Turn(n.id, id, R"({"message":"润色第一章"})", &status);
  ASSERT_EQ(status, 200) << last_.body;

  auto types = Types(events);
  std::vector<std::string> want = {"context_usage", "content",     "token_usage", "tool_call",
                                   "tool_call",     "tool_result", "tool_result", "content",
                                   "content",       "token_usage", "done"};
  // the two calls run side by side: their notices and results may come in either order
  ASSERT_EQ(types.size(), want.size()) << last_.body;
  // Positions 3 to 6 hold the two calls and two results; sorting puts "tool_call" before
  // "tool_result". The size check above must come first, or the range could run past the end.
  std::sort(types.begin() + 3, types.begin() + 7);
  EXPECT_EQ(types, want);
  EXPECT_EQ(events[0]["data"]["total_tokens"], 100000);
  EXPECT_EQ(events[1]["content"], "我查一下");
  EXPECT_EQ(events[2]["data"]["prompt_tokens"], 30);
  bool navigated = false;
  for (const auto& e : events) {
    // Looked up by tool name because the position of this result is not fixed.
    if (e["type"] == "tool_result" && e["data"]["name"] == "navigate_to_editor") {
      navigated = e["data"].contains("navigate");
    }
  }
  EXPECT_TRUE(navigated) << last_.body;
  EXPECT_EQ(events.back(), util::json::Value({{"type", "done"}, {"done", true}}));

  auto requests = fake_.ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The exact number of tools offered to the model, so adding or removing one means changing this
  // line.
  EXPECT_EQ(requests[0].json["tools"].size(), 25u);
  EXPECT_EQ(requests[0].json["messages"].back()["content"], "润色第一章");
  // The chapter title was not in the question, so finding it here shows that the tool result was
  // passed back to the model.
  EXPECT_NE(util::json::Dump(requests[1].json["messages"]).find("开篇"),
            std::string::npos);  // the query result

  auto s = WaitForMessages(n.id, id, 2);
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[0].role, "user");
  EXPECT_EQ(s.messages[0].content, "润色第一章");
  EXPECT_EQ(s.messages[1].role, "assistant");
  // Text from both rounds is joined into one stored answer: "我查一下", then "已为你" and "打开编辑器。".
  EXPECT_EQ(s.messages[1].content, "我查一下已为你打开编辑器。");
  EXPECT_GT(s.messages[1].tokens, 0);
}

TEST_F(ChatSessionsTest, ModelFailuresEndWithErrorThenDoneAndKeepWhatWasSent) {
  std::string id = NewSession("");
  AddProvider({Model("M")});
  struct Case {
    const char* name;
    ChatScript script;
    std::vector<std::string> types;
    std::string error;   // part of the "error" event's text; empty: no such event
    std::string stored;  // the assistant message stored after the turn
  };
  const std::vector<std::string> failed_after_text = {"context_usage", "content", "error", "done"};
  // Either end mark is enough: a finish_reason without [DONE] is a complete answer, while a stream
  // with neither is reported as cut off. A model that refuses at once still leaves an assistant
  // message, with empty content.
  const Case cases[] = {
      {"error object after some text", ChatScript().Text("写到一半").ErrorEvent("overloaded"), failed_after_text,
       "overloaded", "写到一半"},
      {"connection closed after some text, no finish_reason, no [DONE]",
       ChatScript().Text("写到一半").NoFinishReason().NoDone(), failed_after_text, ai::kStreamCutOff, "写到一半"},
      {"finish_reason without [DONE]", ChatScript().Text("写完了").NoDone(), {"context_usage", "content", "done"}, "",
       "写完了"},
      {"refused before any text", ChatScript().Status(500, R"({"error":{"message":"down"}})"),
       {"context_usage", "error", "done"}, "status code: 500", ""},
  };
  size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(c.script);
    auto events = Turn("", id, R"({"message":"写"})");
    // Must be fatal, since the index used below is taken from the expected list.
    ASSERT_EQ(Types(events), c.types) << last_.body;
    if (!c.error.empty()) {
      // The error is the event just before "done": index 2 of four events, or index 1 of three.
      EXPECT_NE(events[c.types.size() - 2]["error"].get<std::string>().find(c.error), std::string::npos)
          << last_.body;
    }
    // All cases share one session, and a turn adds a user and an assistant message even when it
    // fails, so the expected counts are 2, 4, 6 and 8.
    stored += 2;
    auto s = WaitForMessages("", id, stored);
    ASSERT_EQ(s.messages.size(), stored);
    EXPECT_EQ(s.messages.back().role, "assistant");
    EXPECT_EQ(s.messages.back().content, c.stored);
  }
}

// A turn whose every round asks for tools never writes an answer: it says so before its end
// rather than passing for a finished one.
TEST_F(ChatSessionsTest, ATurnThatUsesUpItsToolRoundsSaysWhyItStopped) {
  std::string id = NewSession("");
  AddProvider({Model("M")});
  // One tool call for each allowed round. The unknown tool name does not end the turn, so the
  // rounds are really used up.
  for (int i = 0; i < ai::kAssistantMaxIterations; ++i)
    fake_.Enqueue(ChatScript().ToolCall(0, "c" + std::to_string(i), "no_such_tool", "{}"));
  // One answer too many on purpose: a turn that asked once more would get this text, and the
  // request count below would be off by one.
  fake_.Enqueue(ChatScript().Text("never asked for"));
  auto events = Turn("", id, R"({"message":"查一下"})");
  ASSERT_GE(events.size(), 3u) << last_.body;
  EXPECT_EQ(events[events.size() - 2]["type"], "error") << last_.body;
  EXPECT_EQ(events[events.size() - 2]["error"], ai::kToolRoundsExhausted) << last_.body;
  EXPECT_EQ(events.back(), util::json::Value({{"type", "done"}, {"done", true}}));
  EXPECT_EQ(fake_.ChatRequests().size(), static_cast<size_t>(ai::kAssistantMaxIterations));
  // An assistant message is stored even though the model never wrote any text.
  auto s = WaitForMessages("", id, 2);
  EXPECT_EQ(s.messages.back().role, "assistant");
}

TEST_F(ChatSessionsTest, AClientThatGoesAwayEndsTheModelCallAndKeepsTheTextSoFar) {
  std::string id = NewSession("");
  AddProvider({Model("M")});
  // The 20 s pause is longer than the 10 s wait below, so an abort seen in that time cannot come
  // from the script simply running to its end.
  fake_.Enqueue(ChatScript().Text("前半").Delay(20s).Text("后半"));
  auto events = Turn("", id, R"({"message":"写"})", nullptr, 2);  // gauge and the first text
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["content"], "前半");
  // the model's stream is given up while the model is still quiet
  EXPECT_TRUE(fake_.WaitForClientAborts(1, 10s));
  auto s = WaitForMessages("", id, 2);
  ASSERT_EQ(s.messages.size(), 2u);
  // Only the text sent before the client left is kept; the second half never arrives.
  EXPECT_EQ(s.messages[1].content, "前半");
}

TEST_F(ChatSessionsTest, TwoTurnsOnOneSessionAtOnceKeepBothExchanges) {
  std::string id = NewSession(novel_);
  AddProvider({Model("M")});
  auto last_is = [](const std::string& text) {
    // The text is captured by value because the fake calls this predicate after last_is has
    // returned.
    return [text](const testing_support::ProviderRequest& r) {
      return r.json.contains("messages") && r.json["messages"].back()["content"] == text;
    };
  };
  // Scripts are tied to the question because either request may arrive first. This also needs each
  // turn's request to end with its own question, whatever the other turn has stored by then. The
  // pauses give the two turns time to overlap.
  fake_.EnqueueIf(last_is("问甲"), ChatScript().Text("答").Delay(300ms).Text("甲"));
  fake_.EnqueueIf(last_is("问乙"), ChatScript().Text("答").Delay(300ms).Text("乙"));
  // Sized up front so that each thread writes only its own element; the values are read after both
  // joins.
  std::vector<std::string> done(2);
  auto last_type = [&](const std::string& body) {
    auto types = Types(Turn(novel_, id, body));
    // A turn without events gives an empty string, which fails the comparison below instead of
    // reading from an empty list.
    return types.empty() ? std::string() : types.back();
  };
  std::thread a([&] { done[0] = last_type(R"({"message":"问甲"})"); });
  std::thread b([&] { done[1] = last_type(R"({"message":"问乙"})"); });
  a.join();
  b.join();
  EXPECT_EQ(done, (std::vector<std::string>{"done", "done"}));
  auto s = WaitForMessages(novel_, id, 4);
  ASSERT_EQ(s.messages.size(), 4u);
  // The order in which the two exchanges are stored is not fixed, so contents are compared without
  // it. A multiset still notices a message stored twice or one that overwrote another.
  std::multiset<std::string> contents;
  for (const auto& m : s.messages) contents.insert(m.role + ":" + m.content);
  EXPECT_EQ(contents,
            (std::multiset<std::string>{"user:问甲", "user:问乙", "assistant:答甲", "assistant:答乙"}));
}

}  // namespace
