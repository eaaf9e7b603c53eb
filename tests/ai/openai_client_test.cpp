// The OpenAI-compatible client against the fake provider: event-stream reading, replies,
// request bodies, failures, time-outs and cancellation.
#include "ai/model/openai_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "support/fake_provider.h"
#include "util/utf8.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChatScript;
using testing_support::FakeProvider;

TEST(EventStreamParserTest, FramingTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"lf", "data: a\n\ndata: b\n\n", {"a", "b"}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
      {"cr only", "data: a\r\rdata: b\r\r", {"a", "b"}},
      {"multi-line data", "data: one\ndata: two\n\n", {"one\ntwo"}},
      {"no space after colon", "data:x\n\n", {"x"}},
      {"comments and other fields", ": keep-alive\nevent: message\nid: 7\nretry: 10\ndata: z\n\n", {"z"}},
      {"blank lines without data", "\n\n: ping\n\n", {}},
      {"open event at the end", "data: tail", {"tail"}},
  };
  for (const auto& c : cases) {
    // every split point gives the same events
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      ai::EventStreamParser p;
      std::vector<std::string> got;
      auto on = [&](const std::string& d) {
        got.push_back(d);
        return true;
      };
      p.Feed(std::string_view(c.bytes).substr(0, cut), on);
      p.Feed(std::string_view(c.bytes).substr(cut), on);
      p.Finish(on);
      EXPECT_EQ(got, c.events) << c.name << " cut at " << cut;
    }
  }
}

TEST(StreamEventTest, PiecesDoneAndErrors) {
  auto done = ai::ParseStreamEvent("[DONE]");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->has_value());
  auto usage_only = ai::ParseStreamEvent(
      R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12,)"
      R"("prompt_tokens_details":{"cached_tokens":5}}})");
  ASSERT_TRUE(usage_only && *usage_only);
  EXPECT_EQ((*usage_only)->Content, "");
  ASSERT_TRUE((*usage_only)->Meta && (*usage_only)->Meta->Usage);
  EXPECT_EQ((*usage_only)->Meta->Usage->CachedPromptTokens, 5);
  auto err = ai::ParseStreamEvent(R"({"error":{"message":"overloaded","type":"server_error"}})");
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message.find("overloaded"), std::string::npos);
  EXPECT_FALSE(ai::ParseStreamEvent("{not json"));
}

// A token count that does not fit 64 bits is no count at all.
TEST(StreamEventTest, UsageNumbersThatDoNotFitAreAbsent) {
  struct Case {
    const char* literal;
    int64_t read;
  } cases[] = {
      {"1e30", 0},
      {"-1e30", 0},
      {"18446744073709551615", 0},
      {"9223372036854775807", INT64_MAX},
      {"12.0", 12},
      {"\"7\"", 0},
      {"-3", -3},
      {"9.3e18", 0},
  };
  for (const auto& c : cases) {
    auto piece = ai::ParseStreamEvent(
        std::string(R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":)") + c.literal + "}}");
    ASSERT_TRUE(piece && *piece && (*piece)->Meta && (*piece)->Meta->Usage) << c.literal;
    EXPECT_EQ((*piece)->Meta->Usage->CompletionTokens, c.read) << c.literal;
    EXPECT_EQ((*piece)->Meta->Usage->PromptTokens, 1) << c.literal;
  }
}

struct Collected {
  std::string text;
  std::string reasoning;
  std::map<int, std::string> args;  // tool arguments joined by index
  std::vector<ai::ModelToolCall> calls;
  std::optional<ai::ModelUsage> usage;
  std::string finish;
  std::string error;
  bool ended = false;
  int pieces = 0;
};

Collected Drain(ai::ModelStream& s) {
  Collected c;
  for (;;) {
    auto p = s.Recv();
    if (!p) {
      c.error = p.error().message;
      return c;
    }
    if (!*p) {
      c.ended = true;
      return c;
    }
    ++c.pieces;
    c.text += (*p)->Content;
    c.reasoning += (*p)->ReasoningContent;
    for (auto& tc : (*p)->ToolCalls) {
      c.args[tc.Index.value_or(-1)] += tc.Arguments;
      c.calls.push_back(tc);
    }
    if ((*p)->Meta) {
      if ((*p)->Meta->Usage) c.usage = (*p)->Meta->Usage;
      if (!(*p)->Meta->FinishReason.empty()) c.finish = (*p)->Meta->FinishReason;
    }
  }
}

class ClientTest : public testing::Test {
 protected:
  // A stream's transfer thread holds its client, and the client the runtime: the runtime is
  // stopped here, so that no thread of the test outlives the fake provider or the test program.
  ~ClientTest() override { rt_->Stop(); }
  std::shared_ptr<ai::ChatModel> Client(std::chrono::milliseconds timeout = 10s,
                                        std::string key = "sk-test-key") {
    ai::OpenAIConfig cfg;
    cfg.BaseURL = fake_.BaseURL() + "/";  // one trailing slash is dropped
    cfg.APIKey = std::move(key);
    cfg.Model = "m-1";
    cfg.Timeout = timeout;
    auto c = ai::NewOpenAIChatModel(cfg, rt_);
    EXPECT_TRUE(c);
    return *c;
  }
  static std::vector<ai::ModelMessage> Hi() {
    ai::ModelMessage m;
    m.Role = "user";
    m.Content = "hi";
    return {m};
  }
  FakeProvider fake_;
  // The clients' threads; joined (by the destructor) before the fake provider goes.
  std::shared_ptr<ai::Runtime> rt_ = std::make_shared<ai::Runtime>();
};

TEST_F(ClientTest, StreamsTextToolFragmentsAndUsage) {
  fake_.Enqueue(ChatScript()
                    .CRLF()
                    .Text("你")
                    .Raw(": keep-alive\r\n\r\ndata:\r\n\r\n")
                    .Text("好")
                    .ToolCall(0, "c1", "query_assets", R"({"q":)")
                    .ToolCall(0, "", "", R"("x"})")
                    .ToolCall(1, "c2", "query_volumes", "{}")
                    .Usage(100, 3, 103, 40));
  auto s = Client()->Stream(ai::CallContext::Background(), Hi(), {});
  ASSERT_TRUE(s) << s.error().message;
  auto c = Drain(**s);
  EXPECT_TRUE(c.ended) << c.error;
  EXPECT_EQ(c.text, "你好");
  ASSERT_EQ(c.calls.size(), 3u);
  EXPECT_EQ(c.calls[0].Index, 0);
  EXPECT_EQ(c.calls[0].ID, "c1");
  EXPECT_EQ(c.calls[1].Arguments, R"("x"})");
  EXPECT_EQ(c.calls[2].Index, 1);
  ASSERT_TRUE(c.usage);
  EXPECT_EQ(c.usage->PromptTokens, 100);
  EXPECT_EQ(c.usage->CachedPromptTokens, 40);
  EXPECT_EQ(c.finish, "stop");

  auto reqs = fake_.ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization").value_or(""), "Bearer sk-test-key");
  EXPECT_EQ(reqs[0].json["stream"], true);
  EXPECT_EQ(reqs[0].json["stream_options"]["include_usage"], true);
  EXPECT_EQ(reqs[0].json["model"], "m-1");
}

TEST_F(ClientTest, RequestBodyCarriesSettingsToolsAndImages) {
  using K = ai::ModelCallOption::Kind;
  ai::ModelMessage user;
  user.Role = "user";
  user.UserInputMultiContent = {{"text", "看图", "", "", ""}, {"image_url", "", "QUJD", "image/png", "auto"}};
  ai::ModelMessage asst;
  asst.Role = "assistant";
  ai::ModelToolCall tc;
  tc.ID = "c1";
  tc.FunctionName = "f";
  tc.Arguments = "{}";
  asst.ToolCalls = {tc};
  ai::ModelMessage tool;
  tool.Role = "tool";
  tool.ToolCallID = "c1";
  tool.Content = "result";
  ai::ToolDescription d{
      "query_assets", "查资产", {{"q", {"string", "关键词", true}}, {"n", {"integer", "", false}}}};
  auto model = Client()->WithTools({d});
  ASSERT_TRUE(model);
  auto r = (*model)->Generate(
      ai::CallContext::Background(), {user, asst, tool},
      {{K::Temperature, 0.2}, {K::Temperature, static_cast<float>(0.7)}, {K::MaxTokens, 50}});
  ASSERT_TRUE(r) << r.error().message;
  const nlohmann::json body = fake_.ChatRequests().at(0).json;
  ASSERT_TRUE(body.is_object()) << fake_.ChatRequests().at(0).body;
  EXPECT_EQ(body["temperature"].dump(), "0.7");  // the later setting wins, written as a 32-bit value
  EXPECT_EQ(body["max_tokens"], 50);
  EXPECT_FALSE(body.contains("top_p"));
  EXPECT_FALSE(body.contains("stream"));
  const auto& parts = body["messages"][0]["content"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["text"], "看图");
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/png;base64,QUJD");
  EXPECT_EQ(parts[1]["image_url"]["detail"], "auto");
  EXPECT_EQ(body["messages"][1]["tool_calls"][0]["function"]["name"], "f");
  EXPECT_EQ(body["messages"][2]["tool_call_id"], "c1");
  const auto& fn = body["tools"][0]["function"];
  EXPECT_EQ(fn["name"], "query_assets");
  EXPECT_EQ(fn["parameters"]["properties"]["q"]["type"], "string");
  EXPECT_EQ(fn["parameters"]["required"], nlohmann::json::array({"q"}));
}

TEST_F(ClientTest, OneShotReplyWithToolCallsAndUsage) {
  fake_.Enqueue(ChatScript()
                    .Text("好的")
                    .ToolCall(0, "c1", "f", R"({"a":)")
                    .ToolCall(0, "", "", "1}")
                    .Usage(7, 2, 9, 3));
  auto r = Client()->Generate(ai::CallContext::Background(), Hi(), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Role, "assistant");
  EXPECT_EQ(r->Content, "好的");
  ASSERT_EQ(r->ToolCalls.size(), 1u);
  EXPECT_EQ(r->ToolCalls[0].Arguments, R"({"a":1})");
  EXPECT_EQ(r->ToolCalls[0].Type, "function");
  ASSERT_TRUE(r->Meta && r->Meta->Usage);
  EXPECT_EQ(r->Meta->Usage->CachedPromptTokens, 3);
}

TEST_F(ClientTest, FailuresAreValuesAndNeverShowTheKey) {
  struct Case {
    const char* name;
    ChatScript script;
    bool stream;
    bool open_fails;     // Stream itself fails (nothing streamed)
    std::string expect;  // part of the error text
    std::string text;    // streamed before the failure
  };
  std::vector<Case> cases = {
      {"401 on open", ChatScript().Status(401, R"({"error":{"message":"bad key sk-test-key"}})"), true, true,
       "status code: 401", ""},
      {"500 one-shot", ChatScript().Status(500, "oops"), false, true, "status code: 500", ""},
      {"error object mid-stream", ChatScript().Texts({"a", "b", "c"}).ErrorEvent("overloaded"), true, false,
       "overloaded", "abc"},
      {"dropped connection", ChatScript().Texts({"a", "b"}).Drop(), true, false, "Post \"", "ab"},
      {"dropped one-shot", ChatScript().Drop(), false, true, "Post \"", ""},
  };
  auto client = Client();
  for (auto& c : cases) {
    fake_.Enqueue(c.script);
    std::string err, text;
    if (c.stream) {
      auto s = client->Stream(ai::CallContext::Background(), Hi(), {});
      ASSERT_EQ(!s, c.open_fails) << c.name;
      if (s) {
        auto got = Drain(**s);
        EXPECT_FALSE(got.ended) << c.name;
        err = got.error;
        text = got.text;
      } else {
        err = s.error().message;
      }
    } else {
      auto r = client->Generate(ai::CallContext::Background(), Hi(), {});
      ASSERT_FALSE(r) << c.name;
      err = r.error().message;
    }
    EXPECT_NE(err.find(c.expect), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(err.find("sk-test-key"), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

// How a stream ends decides whether its answer is whole: "[DONE]" or a finish_reason says so; a
// connection that closes cleanly with neither has cut the answer off.
TEST_F(ClientTest, StreamEndings) {
  struct Case {
    const char* name;
    ChatScript script;
    bool whole;  // ends with the end mark, else with the cut-off error
  };
  std::vector<Case> cases = {
      {"finish_reason and [DONE]", ChatScript().Texts({"x", "y"}), true},
      {"finish_reason, no [DONE]", ChatScript().Texts({"x", "y"}).NoDone(), true},
      {"[DONE], no finish_reason", ChatScript().Texts({"x", "y"}).NoFinishReason(), true},
      {"tool calls finished, no [DONE]", ChatScript().Texts({"x", "y"}).FinishReason("tool_calls").NoDone(),
       true},
      {"neither", ChatScript().Texts({"x", "y"}).NoFinishReason().NoDone(), false},
      {"neither, usage last", ChatScript().Texts({"x", "y"}).Usage(5, 2, 7).NoFinishReason().NoDone(), false},
  };
  auto client = Client();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(c.script);
    auto s = client->Stream(ai::CallContext::Background(), Hi(), {});
    ASSERT_TRUE(s) << s.error().message;
    auto got = Drain(**s);
    EXPECT_EQ(got.text, "xy");  // what arrived is delivered either way
    EXPECT_EQ(got.ended, c.whole) << got.error;
    EXPECT_EQ(got.error, c.whole ? "" : ai::kStreamCutOff);
  }
}

// An answer past the bound, its text, reasoning and tool arguments together, is cut there (never
// inside a character) and the call ends with the bound's error.
TEST_F(ClientTest, AnswersPastTheBoundAreCutThereAndFail) {
  std::string mb;
  while (mb.size() + 3 <= (size_t{1} << 20)) mb += "字";
  std::string args = R"({"a":")" + std::string(size_t{3} << 20, 'x') + R"("})";
  struct Case {
    const char* name;
    ChatScript script;
    size_t streamed;  // bytes of text and tool arguments that arrive before the error
  };
  std::vector<Case> cases = {
      {"text", ChatScript().Texts(std::vector<std::string>(9, mb)), ai::kMaxAnswerBytes / 3 * 3},
      {"text and tool arguments",
       ChatScript().Texts(std::vector<std::string>(6, mb)).ToolCall(0, "c", "f", args), ai::kMaxAnswerBytes},
      {"one event that never ends",
       ChatScript().Raw("data: {\"x\":\"" + std::string(ai::kMaxAnswerBytes * 3, 'y')), 0},
  };
  auto client = Client(60s);
  for (auto& c : cases) {
    fake_.Enqueue(c.script);
    auto s = client->Stream(ai::CallContext::Background(), Hi(), {});
    ASSERT_TRUE(s) << c.name;
    auto got = Drain(**s);
    EXPECT_EQ(got.error, ai::kAnswerTooLarge) << c.name;
    size_t streamed = got.text.size();
    for (const auto& tc : got.calls) streamed += tc.Arguments.size();
    EXPECT_EQ(streamed, c.streamed) << c.name;
    EXPECT_TRUE(util::utf8::Valid(got.text)) << c.name;
  }
  fake_.Enqueue(ChatScript().Texts(std::vector<std::string>(9, mb)));
  auto whole = client->Generate(ai::CallContext::Background(), Hi(), {});
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message, ai::kAnswerTooLarge);
  // Within the bound all is well.
  fake_.Enqueue(ChatScript().Texts(std::vector<std::string>(7, mb)));
  auto fits = client->Generate(ai::CallContext::Background(), Hi(), {});
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->Content.size(), 7 * mb.size());
}

TEST_F(ClientTest, TimeOutCoversTheWholeTransfer) {
  // The first piece comes at once and the next only after a minute: a time-out of the whole
  // transfer ends the call long before that, one of idle time would not. The margins are wide
  // for a busy machine (the first piece has seconds to arrive).
  fake_.Enqueue(ChatScript().Text("a").Delay(60s).Text("b"));
  auto s = Client(3s)->Stream(ai::CallContext::Background(), Hi(), {});
  ASSERT_TRUE(s);
  auto start = std::chrono::steady_clock::now();
  auto c = Drain(**s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(c.text, "a");
  EXPECT_NE(c.error.find("timed out"), std::string::npos) << c.error;
}

TEST_F(ClientTest, CancellingTheContextAbortsTheTransferAtOnce) {
  for (bool stream : {true, false}) {
    // The provider would take two minutes; the cancel comes once the request has reached it and,
    // for a stream, once the stream is open (a cancel before the answer's head fails the opening).
    fake_.Enqueue(stream ? ChatScript().Text("a").Delay(120s).Text("b") : ChatScript().HeadDelay(120s));
    auto ctx = ai::CallContext::Background().WithCancel();
    std::promise<void> opened;
    std::jthread canceller([&, opened_f = opened.get_future()] {
      fake_.WaitForChatRequests(stream ? 1 : 2, 60s);
      if (stream) opened_f.wait_for(60s);
      ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    std::string err;
    if (stream) {
      auto s = Client()->Stream(ctx, Hi(), {});
      opened.set_value();
      ASSERT_TRUE(s) << s.error().message;
      err = Drain(**s).error;
    } else {
      auto r = Client()->Generate(ctx, Hi(), {});
      ASSERT_FALSE(r);
      err = r.error().message;
    }
    canceller.join();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err, "context canceled") << stream;
    EXPECT_LT(took, 60s) << stream;
    // the provider sees its client go
    EXPECT_TRUE(fake_.WaitForClientAborts(1, 60s) || !stream);
  }
}

TEST_F(ClientTest, DeadlineOfTheContextEndsTheCall) {
  fake_.Enqueue(ChatScript().HeadDelay(120s));
  auto start = std::chrono::steady_clock::now();
  auto r = Client()->Generate(ai::CallContext::Background().WithTimeout(200ms), Hi(), {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message,
              testing::StartsWith("Post \"" + fake_.BaseURL() + "/chat/completions\": request timed out ("));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(ClientTest, ClosingTheStreamStopsTheTransfer) {
  ChatScript long_one;
  for (int i = 0; i < 50; ++i) long_one.Text("p").Delay(20ms);
  fake_.Enqueue(long_one);
  auto s = Client()->Stream(ai::CallContext::Background(), Hi(), {});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Recv());
  (*s)->Close();
  EXPECT_FALSE((*s)->Recv());
  EXPECT_TRUE(fake_.WaitForClientAborts(1, 60s));
}

// Servers written in JavaScript cut their text by UTF-16 units, so a character outside the Basic
// Multilingual Plane (emoji, the rare characters of Chinese names) can leave in two events, each
// valid JSON alone: "好\ud83d" then "\ude00好". The answer arrives whole, whatever the cut.
TEST_F(ClientTest, CharactersCutByUTF16UnitsArriveWhole) {
  const std::string text = "好😀好𠮷好";  // 好 is one unit, 😀 and 𠮷 two each
  const std::string args = R"({"name":"𠮷田😀"})";
  auto client = Client();
  for (size_t units : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(units);
    fake_.Enqueue(
        ChatScript().CutUTF16(units).Reasoning(text).Text(text).ToolCall(0, "c1", "create_asset", args));
    auto s = client->Stream(ai::CallContext::Background(), Hi(), {});
    ASSERT_TRUE(s) << s.error().message;
    auto got = Drain(**s);
    EXPECT_TRUE(got.ended) << got.error;
    EXPECT_EQ(got.text, text);
    EXPECT_EQ(got.reasoning, text);
    EXPECT_EQ(got.args[0], args);
    for (const auto& c : got.calls) EXPECT_TRUE(util::utf8::Valid(c.Arguments));
  }
}

// Events written by hand: where a half waits for its partner, and where it is left alone.
TEST_F(ClientTest, SurrogateHalvesBetweenEvents) {
  auto content = [](const std::string& literal) {
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + literal + "\"}}]}\n\n";
  };
  auto reasoning = [](const std::string& literal) {
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"" + literal + "\"}}]}\n\n";
  };
  auto args = [](int index, const std::string& literal) {
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":" + std::to_string(index) +
           ",\"function\":{\"arguments\":\"" + literal + "\"}}]}}]}\n\n";
  };
  const std::string usage =
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string text, reasoning;
    std::map<int, std::string> args;
  };
  std::vector<Case> cases = {
      {"pair split at the event boundary", {content("好\\ud83d"), content("\\ude00好")}, "好😀好", "", {}},
      {"other fields between the halves",
       {content("a\\uD842"), reasoning("想"), usage, args(0, "{}"), content("\\uDFB7b")},
       "a𠮷b",
       "想",
       {{0, "{}"}}},
      {"halves of reasoning", {reasoning("\\ud83d"), reasoning("\\ude00")}, "", "😀", {}},
      {"halves of two tool calls, interleaved",
       {args(0, "[\\\"\\ud83d"), args(1, "[\\\"\\ud842"), args(0, "\\ude00\\\"]"), args(1, "\\udfb7\\\"]")},
       "",
       "",
       {{0, "[\"😀\"]"}, {1, "[\"𠮷\"]"}}},
      {"a lone high half at the end of the answer", {content("x\\ud83d")}, "x\xEF\xBF\xBD", "", {}},
      {"a lone high half followed by text", {content("x\\ud83d"), content("y")}, "x\xEF\xBF\xBDy", "", {}},
      {"a lone high half inside a piece", {content("x\\ud83dy")}, "x\xEF\xBF\xBDy", "", {}},
      {"a lone low half", {content("x"), content("\\ude00y")}, "x\xEF\xBF\xBDy", "", {}},
      {"two high halves", {content("\\ud83d"), content("\\ud83d\\ude00")}, "\xEF\xBF\xBD😀", "", {}},
      {"a whole pair in one event", {content("\\ud83d\\ude00")}, "😀", "", {}},
      {"the noncharacter U+FDD0 stays itself",
       {content("\\ufdd0\xEF\xB7\x90\\ud83d"), content("\\ude00")},
       "\xEF\xB7\x90\xEF\xB7\x90😀",
       "",
       {}},
  };
  auto client = Client();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatScript script;
    for (const auto& e : c.events) script.Raw(e);
    fake_.Enqueue(script);
    auto s = client->Stream(ai::CallContext::Background(), Hi(), {});
    ASSERT_TRUE(s) << s.error().message;
    auto got = Drain(**s);
    EXPECT_TRUE(got.ended) << got.error;
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.reasoning, c.reasoning);
    std::map<int, std::string> want = c.args;
    std::erase_if(got.args, [](const auto& kv) { return kv.second.empty(); });
    EXPECT_EQ(got.args, want);
  }
}

// A one-shot answer, like every other reading of the provider's JSON, takes a lone half as U+FFFD.
TEST_F(ClientTest, LoneHalvesInAOneShotAnswer) {
  fake_.Enqueue(ChatScript().Status(
      200,
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"好\ud83d好\udfb7","tool_calls":)"
      R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":\"\ud83d\ude00\"}"}}]},)"
      R"("finish_reason":"stop"}]})"));
  auto r = Client()->Generate(ai::CallContext::Background(), Hi(), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Content, "好\xEF\xBF\xBD好\xEF\xBF\xBD");
  ASSERT_EQ(r->ToolCalls.size(), 1u);
  EXPECT_EQ(r->ToolCalls[0].Arguments, R"({"a":"😀"})");
}

// The provider's own words reach the error text, in every shape they come in.
TEST_F(ClientTest, ErrorBodiesKeepTheProvidersWords) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expect;  // the whole error text
  };
  std::vector<Case> cases = {
      {"OpenAI's shape", 401,
       R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})",
       "error, status code: 401, message: Incorrect API key provided"},
      {"a name and a message", 413,
       R"({"error":"PayloadTooLargeError","message":"request entity too large"})",
       "error, status code: 413, message: PayloadTooLargeError: request entity too large"},
      {"a name alone", 429, R"({"error":"rate limited"})", "error, status code: 429, message: rate limited"},
      {"a message alone", 500, R"({"message":"upstream failed"})",
       "error, status code: 500, message: upstream failed"},
      {"an error object without a message", 500, R"({"error":{"code":17}})",
       R"(error, status code: 500, message: {"code":17})"},
      {"not JSON", 502, "Bad Gateway", "error, status code: 502, body: Bad Gateway"},
      {"no body", 503, "", "error, status code: 503"},
      // The key echoed across the quoted part's end: no part of it shows.
      {"the key at the end of the quoted start", 403, std::string(505, 'x') + "sk-test-key",
       "error, status code: 403, body: " + std::string(505, 'x') + "****"},
  };
  auto client = Client();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(ChatScript().Status(c.status, c.body));
    auto r = client->Generate(ai::CallContext::Background(), Hi(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.expect);
    fake_.Enqueue(ChatScript().Status(c.status, c.body));
    auto s = client->Stream(ai::CallContext::Background(), Hi(), {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.expect);
  }
  // an error event inside a stream, in the same shapes
  auto piece =
      ai::ParseStreamEvent(R"({"error":"PayloadTooLargeError","message":"request entity too large"})");
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error().message, "stream error: PayloadTooLargeError: request entity too large");
}

// A provider that ignores "stream": true and answers one JSON body: a whole chat completion is that
// answer, an error object the provider's error.
TEST_F(ClientTest, OneJSONBodyToAStreamedRequest) {
  const std::string whole =
      R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"整段",)"
      R"("reasoning_content":"想","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})";
  auto client = Client();
  fake_.Enqueue(ChatScript().Status(200, "\n" + whole));
  auto s = client->Stream(ai::CallContext::Background(), Hi(), {});
  ASSERT_TRUE(s) << s.error().message;
  auto got = Drain(**s);
  EXPECT_TRUE(got.ended) << got.error;
  EXPECT_EQ(got.text, "整段");
  EXPECT_EQ(got.reasoning, "想");
  ASSERT_EQ(got.calls.size(), 1u);
  EXPECT_EQ(got.calls[0].Index, 0);
  EXPECT_EQ(got.calls[0].FunctionName, "f");
  ASSERT_TRUE(got.usage);
  EXPECT_EQ(got.usage->TotalTokens, 9);
  EXPECT_EQ(got.finish, "tool_calls");

  fake_.Enqueue(ChatScript().Status(200, R"({"error":{"message":"stream not supported"}})"));
  auto refused = client->Stream(ai::CallContext::Background(), Hi(), {});
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(Drain(**refused).error, "provider error: stream not supported");
}

// A 200 answer to a streamed request that is no event stream (the page of a captive portal or of
// a wrong base URL, a plain text, JSON that is no chat completion) says what came: its
// Content-Type and the start of its body, without tags, cut short, never with the key.
TEST_F(ClientTest, AnswersThatAreNoEventStreamSaySo) {
  const std::string portal =
      "<!DOCTYPE html>\n<html><head><title>Hotel Wi-Fi</title><style>body{color:red}</style>\n"
      "<script>var k = \"<b>\";</script></head>\n<body><!-- login --><h1>Welcome</h1><p>Please   sign in\n"
      "to continue.</p></body></html>\n";
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "维";  // 300 bytes: the cut falls after 66 characters
  std::string cut_chinese;
  for (int i = 0; i < 66; ++i) cut_chinese += "维";
  const std::string echoed = "invalid api key sk-test-key; " + std::string(300, 'z');
  auto said = [](const std::string& type, const std::string& start) {
    return "stream error: the provider's answer is not an event stream (Content-Type: " + type +
           "), it begins: \"" + start + "\"";
  };
  struct Case {
    const char* name;
    std::string type, body, error;
  } cases[] = {
      {"captive portal page", "text/html; charset=utf-8", portal,
       said("text/html; charset=utf-8", "Hotel Wi-Fi Welcome Please sign in to continue.")},
      {"plain text", "text/plain",
       "upstream connect error or disconnect/reset before headers. reset reason: x\n",
       said("text/plain", "upstream connect error or disconnect/reset before headers. reset reason: x")},
      {"long text, cut between characters", "text/plain", chinese, said("text/plain", cut_chinese + "...")},
      {"the key echoed", "text/plain", echoed,
       said("text/plain", "invalid api key ****; " + std::string(200 - 22, 'z') + "...")},
      // The key is out of the bytes before the start is kept: a start that ends where the key
      // stood quotes none of it.
      {"the key past the start kept", "text/plain", std::string(65530, ' ') + "sk-test-key and more\n",
       said("text/plain", "**** a")},
      {"JSON without finish_reason", "application/json",
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":"半"}}]})",
       said("application/json",
            R"({"choices":[{"index":0,"message":{"role":"assistant","content":"半"}}]})")},
      {"JSON that is no completion", "application/json", R"({"object":"list","data":[]})",
       said("application/json", R"({"object":"list","data":[]})")},
      // Scrubbed before the cut, so the cut cannot leave half a key that no longer matches.
      {"JSON with the key across the cut", "application/json",
       R"({"detail":")" + std::string(180, 'x') + R"(sk-test-key"})",
       said("application/json", R"({"detail":")" + std::string(180, 'x') + R"(****"})")},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(ChatScript().Status(200, c.body).ContentType(c.type));
    auto st = client->Stream(ai::CallContext::Background(), Hi(), {});
    ASSERT_TRUE(st) << st.error().message;
    auto g = Drain(**st);
    EXPECT_FALSE(g.ended);
    EXPECT_EQ(g.text, "");
    EXPECT_EQ(g.error, c.error);
  }
}

}  // namespace
