// The event frame, the event record and the stream writer's headers and writes.
#include "sseutils/sse.h"

#include <gtest/gtest.h>

namespace {

using util::json::Ordered;
using util::json::Value;

// Keeps each Write as an entry of its own, so a test can count writes as well as compare bytes.
// Setting gone plays a client that has left: Write then fails and stores nothing, and Closed
// reports it.
struct FakeStream : http::Stream {
  std::vector<std::string> writes;
  bool gone = false;
  bool Write(std::string_view bytes) override {
    if (gone) return false;
    writes.emplace_back(bytes);
    return true;
  }
  void End() override {}
  bool Closed() const override { return gone; }
};

// Holds the last answer it was given. stream stays null until StartStream is called, so the tests
// read a null stream as "no head has left yet"; sent turns true only through Send, the path of an
// ordinary answer.
struct FakeResponder : http::Responder {
  int status = 0;
  http::HeaderList headers;
  std::string body;
  bool sent = false;
  std::shared_ptr<FakeStream> stream;
  void Send(int s, const http::HeaderList& h, std::string b) override {
    status = s;
    headers = h;
    body = std::move(b);
    sent = true;
  }
  std::shared_ptr<http::Stream> StartStream(int s, const http::HeaderList& h) override {
    status = s;
    headers = h;
    stream = std::make_shared<FakeStream>();
    return stream;
  }
  std::shared_ptr<http::WebSocket> Upgrade(const http::HeaderList&, http::WebSocketHandlers) override {
    return nullptr;
  }
};

http::Request getRequest() {
  http::Request r;
  r.method = "GET";
  r.path = r.raw_path = "/api/stream";
  return r;
}

TEST(SSEEventTest, Frames) {
  sseutils::SSEEvent only_type{.type = "content"};
  sseutils::SSEEvent done_error{.type = "error", .done = true, .error = "模型失败"};
  sseutils::SSEEvent done_false{.type = "content", .content = "a<b", .done = false};
  sseutils::SSEEvent everything{.type = "done",
                                .content = "c",
                                .data = Value{{"z", 1}, {"a", "x"}},
                                .done = true,
                                .error = "e",
                                .prompt_tokens = 1,
                                .completion_tokens = 2,
                                .total_tokens = 3,
                                .prompt_tokens_cached = 4};
  sseutils::SSEEvent empty_data{.type = "t", .data = Value::object()};
  struct Case {
    const sseutils::SSEEvent* ev;
    std::string frame;
  };
  const Case cases[] = {
      {&only_type, "data: {\"type\":\"content\"}\n\n"},
      {&done_error, "data: {\"type\":\"error\",\"done\":true,\"error\":\"模型失败\"}\n\n"},
      {&done_false, "data: {\"type\":\"content\",\"content\":\"a\\u003cb\"}\n\n"},
      {&everything,
       "data: "
       "{\"type\":\"done\",\"content\":\"c\",\"data\":{\"a\":\"x\",\"z\":1},\"done\":true,\"error\":\"e\","
       "\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3,\"prompt_tokens_cached\":4}\n\n"},
      {&empty_data, "data: {\"type\":\"t\"}\n\n"},
  };
  for (const auto& tc : cases) EXPECT_EQ(sseutils::Frame(*tc.ev), tc.frame);
}

// Events without data are written key by key; with data through the JSON record: both give the
// bytes of the record's JSON, whatever the text holds.
TEST(SSEEventTest, FramesWithoutDataAreTheRecordsJSON) {
  // Each text strains the hand-written escaping in its own way. The one with the NUL passes its
  // length of 18, since a plain C string would stop at the fifth byte; the "bad" one holds bytes
  // that are not UTF-8 and ends in the middle of a character.
  const std::string odd[] = {"",
                             "第0001段 words ",
                             "quote \" backslash \\ slash / tab \t nl \n cr \r",
                             std::string("nul \0 bell \x07 esc \x1b", 18),
                             "<script>&amp;</script>",
                             "\xe2\x80\xa8 line and paragraph \xe2\x80\xa9",
                             "bad \xff\xfe utf-8 \xe4\xb8",
                             "emoji 😀 and 中文"};
  std::vector<sseutils::SSEEvent> evs;
  for (const auto& text : odd) {
    // Every text is tried in content and again as both type and error, as each of these fields has
    // to be escaped alike.
    evs.push_back({.type = "content", .content = text});
    evs.push_back({.type = text, .error = text});
  }
  // INT64_MIN has no positive counterpart, so number writing that negates first would break here.
  evs.push_back({.type = "content", .content = "x", .done = true, .prompt_tokens = -5,
                 .completion_tokens = INT64_MAX, .total_tokens = INT64_MIN, .prompt_tokens_cached = 7});
  // The one event with data takes the other path, which proves that both kinds can stand in one
  // batch.
  evs.push_back({.type = "content", .data = Value{{"k", "v"}}, .done = true});
  std::string all;
  for (const auto& ev : evs) {
    const std::string want = "data: " + util::json::Dump(ev.ToJSON()) + "\n\n";
    EXPECT_EQ(sseutils::Frame(ev), want);
    all += want;
  }
  // The same 18 events go through the handler together: SendAll has to give the joined frames in a
  // single write.
  auto responder = std::make_shared<FakeResponder>();
  http::Context ctx(getRequest(), responder);
  sseutils::DefaultSSEHandler sse(ctx);
  ASSERT_TRUE(sse.Init());
  ASSERT_TRUE(sse.SendAll(evs));
  ASSERT_EQ(responder->stream->writes.size(), 1u);
  EXPECT_EQ(responder->stream->writes[0], all);
}

// The first call has to create the object; the second "k" replaces the value 1 with 2 and leaves
// "other" alone.
TEST(SSEEventTest, WithDataCreatesAndReplaces) {
  sseutils::SSEEvent ev{.type = "x"};
  ev.WithData("k", 1).WithData("other", "v").WithData("k", 2);
  EXPECT_EQ(ev.data, (Value{{"k", 2}, {"other", "v"}}));
}

// Only an object is carried over as data. Text, a number, a list and an absent value all become
// null, while type and content still come through.
TEST(SSEEventTest, FromAgentStreamEventKeepsOnlyObjectData) {
  struct Case {
    const char* name;
    Ordered data;
    Value want;
  };
  Ordered obj = Ordered::object();
  obj["prompt_tokens"] = 10;
  obj["nested"] = Ordered{{"b", true}, {"a", Ordered::array({1, 2})}};
  const Case cases[] = {
      {"object", obj, Value{{"prompt_tokens", 10}, {"nested", {{"a", {1, 2}}, {"b", true}}}}},
      {"text", Ordered("plain text"), nullptr},
      {"number", Ordered(3), nullptr},
      {"list", Ordered::array({1, 2}), nullptr},
      {"absent", Ordered(), nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ev = sseutils::FromAgentStreamEvent(ai::AgentStreamEvent{"tool_call", "hi", tc.data});
    EXPECT_EQ(ev.type, "tool_call");
    EXPECT_EQ(ev.content, "hi");
    EXPECT_EQ(ev.data, tc.want);
    EXPECT_FALSE(ev.done);
    EXPECT_EQ(ev.total_tokens, 0);
  }
}

// Init only prepares the stream. Status and headers leave with the first Send, so until then the
// fake has neither a stream nor an answer.
TEST(DefaultSSEHandlerTest, HeadersLeaveWithTheFirstFrame) {
  auto responder = std::make_shared<FakeResponder>();
  http::Context ctx(getRequest(), responder);
  sseutils::DefaultSSEHandler h(ctx);
  ASSERT_TRUE(h.Init());
  EXPECT_FALSE(responder->stream);  // Init writes nothing
  EXPECT_FALSE(responder->sent);

  ASSERT_TRUE(h.Send(sseutils::SSEEvent{.type = "content", .content = "一"}));
  ASSERT_TRUE(h.Send(sseutils::SSEEvent{.type = "done", .done = true}));
  ASSERT_TRUE(responder->stream);
  EXPECT_EQ(responder->status, 200);
  EXPECT_EQ(responder->headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(responder->headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(responder->headers.Get("Connection"), "keep-alive");
  // One write per frame.
  EXPECT_EQ(responder->stream->writes,
            (std::vector<std::string>{"data: {\"type\":\"content\",\"content\":\"一\"}\n\n",
                                      "data: {\"type\":\"done\",\"done\":true}\n\n"}));
}

// The second Send has to report the failure to its caller. The count stays at 1 because the fake
// returns before it stores the bytes.
TEST(DefaultSSEHandlerTest, SendToAClientThatHasGoneFails) {
  auto responder = std::make_shared<FakeResponder>();
  http::Context ctx(getRequest(), responder);
  sseutils::DefaultSSEHandler h(ctx);
  ASSERT_TRUE(h.Init());
  ASSERT_TRUE(h.Send(sseutils::SSEEvent{.type = "a"}));
  responder->stream->gone = true;
  EXPECT_FALSE(h.Send(sseutils::SSEEvent{.type = "b"}));
  EXPECT_EQ(responder->stream->writes.size(), 1u);
}

TEST(DefaultSSEHandlerTest, AnAnswerAlreadySentCannotStream) {
  auto responder = std::make_shared<FakeResponder>();
  http::Context ctx(getRequest(), responder);
  // The ordinary answer goes out first, which leaves no head for a stream to send.
  ctx.String(400, "no");
  sseutils::DefaultSSEHandler h(ctx);
  auto st = h.Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "server does not support streaming");
  EXPECT_EQ(ctx.ResponseHeaders().Get("Content-Type"), "text/event-stream");  // set all the same
  // Send after a failed Init has to fail as well and must not start a stream by itself.
  EXPECT_FALSE(h.Send(sseutils::SSEEvent{.type = "a"}));
  EXPECT_FALSE(responder->stream);
}

// Begin sends the head without a frame, so the client sees the stream open before the first event
// exists. The two events of SendAll then have to arrive as one write holding both frames.
TEST(DefaultSSEHandlerTest, BeginSendsTheHeadAndSendAllKeepsTheBytesInOneWrite) {
  auto responder = std::make_shared<FakeResponder>();
  http::Context ctx(getRequest(), responder);
  sseutils::DefaultSSEHandler h(ctx);
  ASSERT_TRUE(h.Init());
  ASSERT_TRUE(h.Begin());
  ASSERT_TRUE(responder->stream);  // the head has left, no frame yet
  EXPECT_TRUE(responder->stream->writes.empty());
  EXPECT_FALSE(h.PeerGone());
  ASSERT_TRUE(h.SendAll({sseutils::SSEEvent{.type = "content", .content = "a"},
                         sseutils::SSEEvent{.type = "content", .done = true}}));
  EXPECT_EQ(responder->stream->writes,
            (std::vector<std::string>{"data: {\"type\":\"content\",\"content\":\"a\"}\n\n"
                                      "data: {\"type\":\"content\",\"done\":true}\n\n"}));
  // PeerGone follows the state of the stream without a write: false above, true once the client
  // has left.
  responder->stream->gone = true;
  EXPECT_TRUE(h.PeerGone());
}

// Empty strings inside data are kept, unlike the empty fields of the event itself: action_hint and
// character_name appear as "". An error event carries no done key.
TEST(SSEEventTest, DialogueAndErrorEvents) {
  EXPECT_EQ(sseutils::Frame(sseutils::FromDialogueStreamEvent("character", "", "c1", "", "", "")),
            "data: {\"type\":\"character\",\"data\":{\"action_hint\":\"\",\"character_id\":\"c1\","
            "\"character_name\":\"\"}}\n\n");
  EXPECT_EQ(sseutils::Frame(sseutils::NewErrorEvent("坏了")), "data: {\"type\":\"error\",\"error\":\"坏了\"}\n\n");
}

}  // namespace
