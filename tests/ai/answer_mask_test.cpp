// The provider's key taken out of what the model says, after the answer is decoded: however the
// stream cuts the key, in every text of the answer, and never out of the protocol itself (a key
// that is a short word leaves the answer as it came).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/model/openai_client.h"
#include "ai/transport/provider_transport.h"
#include "support/fake_provider.h"
#include "support/key_echo.h"
#include "util/json.h"
#include "util/utf8.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChatScript;
using testing_support::FakeProvider;

// Long keys with the characters of regular expressions, of JSON (a quote and a backslash) and
// beyond ASCII.
const std::vector<std::string> kLongKeys = {"sk-a.b*c+d?e(f)g[h]", "sk-q\"uo\\te-7788", "sk-clé-ünï-8888"};
// Keys that are words and numbers of every answer: no secret, nothing taken out.
const std::vector<std::string> kShortKeys = {"data", "null", "fake", "1234", "ollama"};

// The characters of a text, one string each.
std::vector<std::string> Characters(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xf0)
      n = 4;
    else if (b >= 0xe0)
      n = 3;
    else if (b >= 0xc0)
      n = 2;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Every character written as a JSON \u escape ("é" as "\u00e9").
std::string EscapeEach(const std::string& s) {
  std::string out;
  for (const auto& ch : Characters(s)) {
    char32_t cp = 0;
    const auto b = static_cast<unsigned char>(ch[0]);
    if (ch.size() == 1)
      cp = b;
    else if (ch.size() == 2)
      cp = ((b & 0x1f) << 6) | (ch[1] & 0x3f);
    else
      cp = ((b & 0x0f) << 12) | ((ch[1] & 0x3f) << 6) | (ch[2] & 0x3f);
    out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
  }
  return out;
}

std::string Quoted(const std::string& s) {
  std::string out;
  util::json::AppendQuoted(out, s);
  return out;
}

struct Collected {
  std::vector<std::string> pieces;  // the content of each piece that has one
  std::string text, reasoning;
  std::map<int, std::string> args;
  std::vector<std::string> names, ids;
  std::string text_before_calls;  // the text when the first tool call came
  std::string error;
  bool ended = false;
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
    if (!(*p)->Content.empty()) c.pieces.push_back((*p)->Content);
    c.text += (*p)->Content;
    c.reasoning += (*p)->ReasoningContent;
    if (!(*p)->ToolCalls.empty() && c.names.empty() && c.args.empty()) c.text_before_calls = c.text;
    for (const auto& tc : (*p)->ToolCalls) {
      c.args[tc.Index.value_or(-1)] += tc.Arguments;
      if (!tc.FunctionName.empty()) c.names.push_back(tc.FunctionName);
      if (!tc.ID.empty()) c.ids.push_back(tc.ID);
    }
  }
}

class AnswerMaskTest : public testing::Test {
 protected:
  ~AnswerMaskTest() override { rt_->Stop(); }
  std::shared_ptr<ai::ChatModel> Client(const std::string& key) {
    ai::OpenAIConfig cfg;
    cfg.BaseURL = fake_.BaseURL();
    cfg.APIKey = key;
    cfg.Model = "m-1";
    cfg.Timeout = 10s;
    auto c = ai::NewOpenAIChatModel(cfg, rt_);
    EXPECT_TRUE(c);
    return *c;
  }
  Collected Streamed(const std::string& key, ChatScript script) {
    fake_.Enqueue(std::move(script));
    auto s = Client(key)->Stream(ai::CallContext::Background(), Hi(), {});
    EXPECT_TRUE(s) << s.error().message;
    if (!s) return {};
    return Drain(**s);
  }
  static std::vector<ai::ModelMessage> Hi() {
    ai::ModelMessage m;
    m.Role = "user";
    m.Content = "hi";
    return {m};
  }
  FakeProvider fake_;
  std::shared_ptr<ai::Runtime> rt_ = std::make_shared<ai::Runtime>();
};

// Where the key stands in a streamed answer, and the texts that the client must hand on.
struct Placement {
  std::string name;
  ChatScript script;
  std::string text, reasoning, args;
};

std::vector<Placement> Placements(const std::string& key) {
  std::vector<Placement> out;
  out.push_back({"whole in one piece", ChatScript().Text("your key " + key + " was sent"),
                 "your key **** was sent", "", ""});
  const auto chars = Characters(key);
  // Cut across two events at every place between two of its characters.
  std::string head;
  for (size_t cut = 1; cut < chars.size(); ++cut) {
    head += chars[cut - 1];
    out.push_back({"cut after " + std::to_string(cut) + " characters",
                   ChatScript().Text("Bearer " + head).Text(key.substr(head.size()) + "\n"), "Bearer ****\n",
                   "", ""});
  }
  std::vector<std::string> each = Characters("a " + key + " b");
  out.push_back({"a character a piece", ChatScript().Texts(each), "a **** b", "", ""});
  out.push_back({"twice, across pieces",
                 ChatScript().Texts({key.substr(0, 3), key.substr(3) + key.substr(0, 5), key.substr(5)}),
                 "********", "", ""});
  out.push_back({"escaped twice", ChatScript().Text(R"(echo: {"key":")" + EscapeEach(key) + R"("})"),
                 R"(echo: {"key":"****"})", "", ""});
  out.push_back(
      {"in reasoning, cut",
       ChatScript().Reasoning("the header says " + key.substr(0, 4)).Reasoning(key.substr(4)).Text("ok"),
       "ok", "the header says ****", ""});
  {
    // The arguments are JSON: the key in them is escaped as JSON writes it.
    const std::string args = R"({"api_key":)" + Quoted(key) + R"(,"name":"p"})";
    ChatScript s;
    s.ToolCall(0, "call_1", "create_provider", "");
    for (const auto& ch : Characters(args)) s.ToolCall(0, "", "", ch);
    out.push_back({"tool arguments, a character a piece", s, "", "", R"({"api_key":"****","name":"p"})"});
  }
  return out;
}

TEST_F(AnswerMaskTest, TheKeyLeavesEveryTextHoweverTheStreamCutsIt) {
  for (const auto& key : kLongKeys) {
    for (auto& p : Placements(key)) {
      SCOPED_TRACE(key + ": " + p.name);
      auto got = Streamed(key, p.script);
      EXPECT_TRUE(got.ended) << got.error;
      EXPECT_EQ(got.text, p.text);
      EXPECT_EQ(got.reasoning, p.reasoning);
      EXPECT_EQ(p.args.empty() ? "" : got.args[0], p.args);
      for (const auto& piece : got.pieces)
        EXPECT_EQ(piece.find(key.substr(0, 8)), std::string::npos) << piece;
    }
  }
}

// What could begin the key is held back until the next piece or the end of its text, and nothing
// else: the texts arrive whole, and a stream that ends (however it ends) lets what it held go.
TEST_F(AnswerMaskTest, OnlyWhatCouldBeginTheKeyIsHeldBack) {
  const std::string key = "sk-a.b*c+d?e(f)g[h]";
  auto got = Streamed(
      key, ChatScript().Texts({"hello ", "world\\", "n and sk", "-a.b* no key", " the end: sk-a.b"}));
  EXPECT_TRUE(got.ended) << got.error;
  EXPECT_EQ(got.pieces, (std::vector<std::string>{"hello ", "world", "\\n and ", "sk-a.b* no key",
                                                  " the end: ", "sk-a.b"}));
  // Held text goes out before an error ends the stream, and before a cut one's failure.
  got = Streamed(key, ChatScript().Text("until sk-a").ErrorEvent("overloaded"));
  EXPECT_EQ(got.text, "until sk-a");
  EXPECT_EQ(got.error, "stream error: overloaded");
  got = Streamed(key, ChatScript().Text("until sk-a").NoFinishReason().NoDone());
  EXPECT_EQ(got.text, "until sk-a");
  EXPECT_EQ(got.error, ai::kStreamCutOff);
  // Tool arguments held are handed on with their call's index at the end; the text that ended
  // where the tool calls began, before them.
  got = Streamed(
      key, ChatScript().Text("reads").ToolCall(0, "c0", "f", R"({"x":"sk-a)").ToolCall(1, "c1", "g", "{}"));
  EXPECT_TRUE(got.ended) << got.error;
  EXPECT_EQ(got.text_before_calls, "reads");
  EXPECT_EQ(got.args[0], R"({"x":"sk-a)");
  EXPECT_EQ(got.args[1], "{}");
}

TEST_F(AnswerMaskTest, ToolNamesIdsAndErrorTextsAreMaskedWhole) {
  const std::string key = "sk-clé-ünï-8888";
  auto got = Streamed(key, ChatScript().ToolCall(0, "id-" + key, "fn_" + key, "{}"));
  EXPECT_EQ(got.names, (std::vector<std::string>{"fn_****"}));
  EXPECT_EQ(got.ids, (std::vector<std::string>{"id-****"}));
  got = Streamed(key, ChatScript().Text("a").ErrorEvent("bad key " + key));
  EXPECT_EQ(got.error, "stream error: bad key ****");
  // Escaped once in the event (JSON writes é as \u00e9 when it likes) and so read: plain text.
  got = Streamed(key, ChatScript().Raw("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"k=" +
                                       EscapeEach(key) + "\"}}]}\n\n"));
  EXPECT_EQ(got.text, "k=****");
}

// A key that is a short word is no secret: the answer (its event stream, its JSON, its numbers
// and the model's words) arrives as the provider sent it, piece for piece.
TEST_F(AnswerMaskTest, AShortKeyLeavesTheAnswerAsItCame) {
  for (const auto& key : kShortKeys) {
    SCOPED_TRACE(key);
    const std::vector<std::string> pieces = {"Hello from the fake provider. ", key, " data: null 1234 ",
                                             "ollama"};
    auto got = Streamed(key, ChatScript().Texts(pieces).Usage(1234, 5678, 6912));
    EXPECT_TRUE(got.ended) << got.error;
    EXPECT_EQ(got.pieces, pieces);
    // A whole answer, and an error text.
    fake_.Enqueue(ChatScript().Text("created 1234: " + key));
    auto whole = Client(key)->Generate(ai::CallContext::Background(), Hi(), {});
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->Content, "created 1234: " + key);
    fake_.Enqueue(ChatScript().Status(401, R"({"error":{"message":"bad key )" + key + R"("}})"));
    auto refused = Client(key)->Generate(ai::CallContext::Background(), Hi(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "error, status code: 401, message: bad key " + key);
  }
  // Eight characters are a secret.
  EXPECT_EQ(ai::ScrubKey("a 12345678 b", "12345678"), "a **** b");
  EXPECT_EQ(ai::ScrubKey("a 1234567 b", "1234567"), "a 1234567 b");
}

// An answer is masked in its texts once it is read, never in its bytes: a key of digits leaves
// the answer's numbers alone, a key that is a value of the protocol leaves the protocol alone.
TEST_F(AnswerMaskTest, AWholeAnswerIsMaskedInItsTexts) {
  const std::string key = "17000000";
  fake_.Enqueue(ChatScript().Text("echo " + key).ToolCall(0, "c1", "f", R"({"k":")" + key + R"("})"));
  auto got = Client(key)->Generate(ai::CallContext::Background(), Hi(), {});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Content, "echo ****");
  ASSERT_EQ(got->ToolCalls.size(), 1u);
  EXPECT_EQ(got->ToolCalls[0].Arguments, R"({"k":"****"})");
  // The fake writes "created":1700000000 into every chunk: the stream reads as ever.
  auto streamed = Streamed(key, ChatScript().Texts({"17", "000000 and 42"}).Usage(17000000, 1, 17000001));
  EXPECT_TRUE(streamed.ended) << streamed.error;
  EXPECT_EQ(streamed.text, "**** and 42");
  // A key that is the id of every chunk the fake sends: the protocol stays whole.
  streamed = Streamed("chatcmpl-fake", ChatScript().Texts({"id chatcmpl", "-fake", "!"}));
  EXPECT_TRUE(streamed.ended) << streamed.error;
  EXPECT_EQ(streamed.text, "id ****!");
}

// The provider's words in an error answer: read from its JSON, then masked; a page or a text
// quoted with the key out before it is cut.
TEST_F(AnswerMaskTest, ErrorAnswersQuoteNoKey) {
  for (const auto& key : kLongKeys) {
    SCOPED_TRACE(key);
    struct Case {
      const char* name;
      int status;
      std::string type, body, error;
    } cases[] = {
        {"JSON message", 401, "application/json",
         R"({"error":{"message":"Incorrect API key provided: )" + Quoted(key).substr(1) + "}}",
         "error, status code: 401, message: Incorrect API key provided: ****"},
        {"JSON message, escaped twice", 401, "application/json",
         R"({"error":{"message":"echo {\"k\":\")" +
             testing_support::ReplaceAll(EscapeEach(key), "\\", "\\\\") + R"(\"}"}})",
         "error, status code: 401, message: echo {\"k\":\"****\"}"},
        {"plain text", 403, "text/plain", "key " + key + " refused",
         "error, status code: 403, body: key **** refused"},
        {"a 200 page", 200, "text/html", "<p>Your key " + key + " is not valid here</p>",
         "the provider's answer is not JSON (Content-Type: text/html), it begins: \"Your key **** is not "
         "valid here\""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fake_.Enqueue(ChatScript().Status(c.status, c.body).ContentType(c.type));
      auto got = Client(key)->Generate(ai::CallContext::Background(), Hi(), {});
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

}  // namespace
