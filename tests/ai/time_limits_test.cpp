// Every time limit of a model call, the transfer's own time-out and the deadline of its call
// context alike, ends the call with one text, whether the provider is late with its head or stops
// in the middle of its answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "ai/model/openai_client.h"
#include "support/fake_provider.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChatScript;
using testing_support::FakeProvider;

class TimeLimitTest : public testing::Test {
 protected:
  ~TimeLimitTest() override { rt_->Stop(); }

  std::shared_ptr<ai::ChatModel> Client(std::chrono::milliseconds timeout) {
    ai::OpenAIConfig cfg;
    cfg.BaseURL = fake_.BaseURL();
    cfg.APIKey = "sk-time-limits";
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
  // The error the call ends with ("" when it succeeded) and the text that came before it.
  std::string Run(bool stream, std::chrono::milliseconds timeout, const ai::CallContext& ctx,
                  std::string* text) {
    auto client = Client(timeout);
    if (!stream) {
      auto r = client->Generate(ctx, Hi(), {});
      if (r) *text = r->Content;
      return r ? std::string() : r.error().message;
    }
    auto s = client->Stream(ctx, Hi(), {});
    if (!s) return s.error().message;
    for (;;) {
      auto piece = (*s)->Recv();
      if (!piece) return piece.error().message;
      if (!*piece) return "";
      *text += (**piece).Content;
    }
  }
  // The one time-out text of a chat call to the fake.
  std::regex TimedOut() const {
    return std::regex("Post \"" + std::regex_replace(fake_.BaseURL(), std::regex(R"([.])"), R"(\.)") +
                      "/chat/completions\": request timed out \\(Operation timed out after \\d+ milliseconds "
                      "with \\d+ (out of -?\\d+ )?bytes received\\)");
  }

  FakeProvider fake_;
  std::shared_ptr<ai::Runtime> rt_ = std::make_shared<ai::Runtime>();
};

TEST_F(TimeLimitTest, EveryLimitEndsTheCallWithTheOneText) {
  enum class Limit { kTransfer, kDeadline };
  struct Case {
    const char* name;
    bool stream;
    Limit limit;
    ChatScript script;
    std::string before;  // what arrives before the limit
  };
  const ChatScript late_head = ChatScript().HeadDelay(60s).Text("迟");
  const ChatScript pause = ChatScript().Text("前半").Delay(60s).Text("后半");
  const Case cases[] = {
      {"one-shot, head late, transfer time-out", false, Limit::kTransfer, late_head, ""},
      {"one-shot, head late, call deadline", false, Limit::kDeadline, late_head, ""},
      {"streamed, head late, transfer time-out", true, Limit::kTransfer, late_head, ""},
      {"streamed, head late, call deadline", true, Limit::kDeadline, late_head, ""},
      {"streamed, pause mid-way, transfer time-out", true, Limit::kTransfer, pause, "前半"},
      {"streamed, pause mid-way, call deadline", true, Limit::kDeadline, pause, "前半"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(c.script);
    const bool deadline = c.limit == Limit::kDeadline;
    std::string text;
    const std::string err = Run(
        c.stream, deadline ? 60s : 300ms,
        deadline ? ai::CallContext::Background().WithTimeout(300ms) : ai::CallContext::Background(), &text);
    EXPECT_TRUE(std::regex_match(err, TimedOut())) << err;
    EXPECT_EQ(text, c.before);
  }
  EXPECT_TRUE(fake_.WaitForClientAborts(std::size(cases), 60s)) << "every stalled answer was given up";
}

// A call whose context's deadline has already passed is not sent, and says so as a time-out too.
TEST_F(TimeLimitTest, ADeadlinePassedBeforeTheCallReadsAsItsTimeOut) {
  const ai::CallContext past = ai::CallContext::Background().WithTimeout(0ms);
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "one-shot");
    std::string text;
    const std::string err = Run(stream, 60s, past, &text);
    EXPECT_TRUE(std::regex_match(err, TimedOut())) << err;
  }
  EXPECT_TRUE(fake_.ChatRequests().empty());
}

// A cancelled call is no time-out, also when its context has a deadline still ahead.
TEST_F(TimeLimitTest, ACancelIsNoTimeOut) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "one-shot");
    const ai::CallContext ctx = ai::CallContext::Background().WithTimeout(60s);
    ctx.Cancel();
    std::string text;
    EXPECT_EQ(Run(stream, 60s, ctx, &text), "context canceled");
  }
}

}  // namespace
