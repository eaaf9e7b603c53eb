// The tool-calling loop over the real chat client and call log, against the
// fake provider, with the real tools over a temporary data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "ai/model/chat_model.h"
#include "ai/services.h"
#include "ai/agents/tool_loop.h"
#include "ai/tools/store.h"
#include "ai/tools/toolsets.h"
#include "filestore/ailog.h"
#include "filestore/providers.h"
#include "scripted_model.h"
#include "support/fake_provider.h"
#include "support/wait.h"
#include "tools_fixture.h"

namespace ai {
namespace {

using namespace std::chrono_literals;
using testing_support::ChatScript;
using testing_support::FakeProvider;

// Each test queues the provider's answers in fake_, drives the loop through Run, and then checks
// three views of it: the requests that reached the provider, the events sent to the caller, and
// the messages returned.
class ProviderLoopTest : public tools::testing::ToolTest {
 protected:
  void SetUp() override {
    // The base goes first, because the services and the provider entry are built on its fs().
    ToolTest::SetUp();
    svc_ = std::make_unique<Services>(&fs());
    filestore::AIProvider p;
    p.name = "fake";
    p.baseUrl = fake_.BaseURL();
    p.apiKey = "sk-test";
    p.isActive = true;
    filestore::AIModel m;
    m.name = "M";
    m.is_default = true;
    m.type = "chat";
    p.models = std::vector<filestore::AIModel>{m};
    // The provider is stored before the chat model is asked for, and the model's name "M" matches
    // the one passed to GetChatModel.
    ASSERT_TRUE(filestore::CreateProvider(fs(), p));
    auto model = svc_->GetChatModel(CallContext::Background(), p, "M", &fs());
    ASSERT_TRUE(model) << model.error().message;
    model_ = *model;
  }
  void TearDown() override { svc_->Stop(); }

  // Starts each run from the same two messages, system and user, so whatever the loop adds begins
  // at index 2 of the next request. The novel's id goes in twice, once for the tools and once for
  // the log entry.
  util::Result<ToolLoopResult> Run(const tools::ToolList& list, int max_iterations, bool only_final,
                                   const std::string& source = "chat_agent") {
    auto ctx = CallContext::Background();
    auto descriptions = tools::GetQueryToolInfos(ctx, list);
    auto by_name = tools::ToolsByName(ctx, list);
    std::vector<ModelMessage> messages(2);
    messages[0].Role = "system";
    messages[0].Content = "你是助手";
    messages[1].Role = "user";
    messages[1].Content = "看看章节";
    LogContext log;
    log.NovelID = novel_;
    log.SourceType = source;
    return RunToolCallingLoop(ctx, *model_, messages, *descriptions, *by_name, novel_, nullptr, max_iterations,
                              events_.Callback(), only_final, log);
  }
  // Polls until at least the wanted number of entries can be read. If they never come it returns
  // what it read last, so the caller has to check the size itself.
  std::vector<filestore::AILogEntry> Logs(size_t want) {
    std::vector<filestore::AILogEntry> out;
    testing_support::Eventually([&] {  // a stream's entry is written when its stream ends
      auto r = filestore::ReadAILogsReverse(fs(), novel_, 100, 0);
      out = r ? *r : std::vector<filestore::AILogEntry>();
      return out.size() >= want;
    });
    return out;
  }

  // Members are destroyed in reverse order, so the fake server outlives the services and the model
  // that talk to it.
  FakeProvider fake_;
  std::unique_ptr<Services> svc_;
  std::shared_ptr<ProviderChatModel> model_;
  testing::EventLog events_;
};

TEST_F(ProviderLoopTest, ToolRoundOverTheWire) {
  auto c = AddChapter("开篇", "正文", "起");
  // Fragments of two calls, the first in two halves; the model leaves novel_id out.
  fake_.Enqueue(ChatScript()
                    .Text("我查一下")
                    .ToolCall(0, "call_a", "query_chapters", R"({"volume)")
                    .ToolCall(1, "call_b", "query_prev_summaries", R"({"count":1})")
                    .ToolCall(0, "", "", R"(_id":""})")
                    .Usage(30, 5, 35, 10));
  // The second script has no tool call, which is what ends the loop, well under its limit of 10.
  fake_.Enqueue(ChatScript().Text("共有").Text("一章。").Usage(80, 4, 84));
  auto r = Run(tools::BuildQueryTools(store_.get()), 10, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->StoppedAtLimit);
  const auto requests = fake_.ChatRequests();
  ASSERT_EQ(requests.size(), 2u);

  // The tools went out in their order with every call; the second call carried the results.
  const auto& first = requests[0].json;
  ASSERT_TRUE(first.contains("tools"));
  ASSERT_EQ(first["tools"].size(), 8u);
  EXPECT_EQ(first["tools"][0]["function"]["name"], "query_novel_info");
  EXPECT_EQ(first["tools"][7]["function"]["name"], "query_historical_detail");
  const auto& second = requests[1].json["messages"];
  // Five messages: system, user, the assistant's turn with both calls, and one result for each
  // call.
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[2]["role"], "assistant");
  ASSERT_EQ(second[2]["tool_calls"].size(), 2u);
  EXPECT_EQ(second[2]["tool_calls"][0]["id"], "call_a");
  // Fragments are joined by their call index, even though a fragment of the other call arrived
  // between the two halves.
  EXPECT_EQ(second[2]["tool_calls"][0]["function"]["arguments"], R"({"volume_id":""})");
  // Results are looked up by call id, so the test does not depend on the order in which the two
  // tools finished.
  std::map<std::string, std::string> results;
  for (int i = 3; i < 5; ++i) {
    EXPECT_EQ(second[i]["role"], "tool");
    results[second[i]["tool_call_id"].get<std::string>()] = second[i]["content"].get<std::string>();
  }
  // The loop's novel id reached the tools.
  EXPECT_NE(results["call_a"].find(c.id), std::string::npos) << results["call_a"];
  EXPECT_EQ(results["call_b"], R"([{"index":1,"title":"开篇","summary":"起"}])");

  auto types = events_.Types();
  EXPECT_EQ(types.front(), "content");
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_call"), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_result"), 2);
  // There is one usage event for each model call, and two calls were made.
  EXPECT_EQ(std::count(types.begin(), types.end(), "token_usage"), 2);
  EXPECT_EQ(r->Messages.back().Content, "共有一章。");

  // Each call's log entry carries its own iteration (entries are written as their streams end,
  // so their order in the log is not fixed).
  auto logs = Logs(2);
  ASSERT_EQ(logs.size(), 2u);
  // A multiset ignores the order of the entries but would still show an iteration number logged
  // twice.
  std::multiset<int64_t> iterations;
  for (const auto& e : logs) {
    iterations.insert(e.metadata.iteration);
    EXPECT_EQ(e.metadata.source_type, "chat_agent");
  }
  EXPECT_EQ(iterations, (std::multiset<int64_t>{1, 2}));
}

TEST_F(ProviderLoopTest, OnlyFinalContentOverTheWire) {
  AddChapter("开篇", "正文");
  fake_.Enqueue(ChatScript()
                    .Text("让我查一下")
                    .ToolCall(0, "c1", "query_chapter_content", R"({"chapter_index":1})")
                    .Text("资料"));
  fake_.Enqueue(ChatScript().Text("好的，我来续写。\n").Text("夜色渐深"));
  auto r = Run(tools::BuildChapterAgentTools(store_.get()), 5, true, "chapter_generation");
  ASSERT_TRUE(r) << r.error().message;
  auto briefs = events_.Briefs();
  // Text before the tool call is sent on at once and then taken back by a reset. The text "资料",
  // which follows the call, produces no event of its own.
  ASSERT_EQ(briefs.size(), 7u) << ::testing::PrintToString(briefs);
  EXPECT_EQ(briefs[0], "content:让我查一下");
  EXPECT_EQ(briefs[1], "content_reset");
  EXPECT_EQ(briefs[2], R"(tool_call {"desc":"正在读取第1章内容...","name":"query_chapter_content"})");
  EXPECT_EQ(briefs[3].rfind("tool_result ", 0), 0u);
  EXPECT_EQ(briefs[4], "content:好的，我来续写。\n");
  EXPECT_EQ(briefs[5], "content:夜色渐深");
  // The last reset carries the text that is to stand, without the opening line "好的，我来续写。" that had
  // already been sent.
  EXPECT_EQ(briefs[6], R"(content_reset "夜色渐深")");
  const auto requests = fake_.ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The history keeps the whole of the assistant's text, including the part withdrawn from the
  // caller.
  EXPECT_EQ(requests[1].json["messages"][2]["content"], "让我查一下资料");
  EXPECT_EQ(requests[0].json["tools"].size(), 3u);
}

TEST_F(ProviderLoopTest, ALimitReachedAfterToolsIsReported) {
  // The tool "foo" is not in the list, so each round ends in an error result, yet still counts
  // towards the limit of 3.
  for (int i = 0; i < 3; ++i) {
    fake_.Enqueue(ChatScript().ToolCall(0, "c" + std::to_string(i), "foo", "{}"));
  }
  auto r = Run(tools::BuildChapterAgentTools(store_.get()), 3, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->StoppedAtLimit);
  EXPECT_EQ(fake_.ChatRequests().size(), 3u);
  // The loop stops right after the tool results, with no closing answer from the model, so the
  // last message is a tool's.
  EXPECT_EQ(r->Messages.back().Role, "tool");
  EXPECT_EQ(r->Messages.back().Content, R"({"error": "未知工具: foo"})");
  auto types = events_.Types();
  // An unknown tool is not announced as a call, but its error is reported as a result.
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_call"), 0);
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_result"), 3);
}

TEST_F(ProviderLoopTest, AnErrorInTheStreamEndsTheLoop) {
  fake_.Enqueue(ChatScript().Text("半").ErrorEvent("overloaded"));
  auto r = Run(tools::BuildChapterAgentTools(store_.get()), 3, false);
  ASSERT_FALSE(r);
  // Text had already arrived before the error, and the run still fails as a whole instead of
  // returning the partial answer.
  EXPECT_EQ(r.error().message.rfind("stream recv error: ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("overloaded"), std::string::npos);
}

// Arguments nested 100,000 deep (the model's or an attacker's) fail that one call; the loop goes on.
TEST_F(ProviderLoopTest, ToolArgumentsNestedTooDeepFailTheirCall) {
  std::string deep;
  // Each step opens one more object, and the same number of braces closes them below. The text is
  // valid JSON, so depth alone is the reason for refusing it.
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100000, '}');
  fake_.Enqueue(ChatScript().ToolCall(0, "c1", "query_chapters", deep).ToolCall(1, "c2", "query_chapters", "{}"));
  fake_.Enqueue(ChatScript().Text("好"));
  auto r = Run(tools::BuildQueryTools(store_.get()), 3, false);
  ASSERT_TRUE(r) << r.error().message;
  const auto requests = fake_.ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  std::map<std::string, std::string> results;
  for (const auto& m : requests[1].json["messages"]) {
    if (m["role"] == "tool") results[m["tool_call_id"].get<std::string>()] = m["content"].get<std::string>();
  }
  EXPECT_EQ(results["c1"], R"({"error": "工具参数无效: syntax error: nesting deeper than 512 levels"})");
  // The other call of the same turn must be answered normally: one bad set of arguments fails
  // neither its neighbour nor the run.
  EXPECT_EQ(results["c2"].find("error"), std::string::npos) << results["c2"];
  EXPECT_EQ(r->Messages.back().Content, "好");
}

// The key "tools" must be absent from the request, not sent as an empty list. The result holds
// just the model's one reply, without the user's message.
TEST_F(ProviderLoopTest, ChatWithoutToolsSendsNoTools) {
  fake_.Enqueue(ChatScript().Text("风格").Usage(5, 1, 6));
  std::vector<ModelMessage> msgs(1);
  msgs[0].Role = "user";
  msgs[0].Content = "学";
  auto r = ChatWithoutTools(CallContext::Background(), *model_, msgs, nullptr, events_.Callback());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  const auto requests = fake_.ChatRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].json.contains("tools"));
  EXPECT_EQ(events_.Types(), (std::vector<std::string>{"content", "token_usage"}));
}

}  // namespace
}  // namespace ai
