// Every call to a provider (chat streamed and whole, embeddings, the model list, the connection
// test) goes one way: the key out of everything that comes back however the provider echoes it, an
// answer that is not what was asked for named alike, the time-outs worded alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ai/model/chat_model.h"
#include "ai/model/openai_client.h"
#include "ai/vectorstore/embeddings.h"
#include "support/fake_provider.h"
#include "support/key_echo.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeProvider;
using testing_support::ProviderRequest;
using testing_support::RawAnswer;

using testing_support::FindKey;
using testing_support::kEchoedKey;

// ---- every call kind -------------------------------------------------------------------------

// One way of calling a provider, and the error text it ends with ("" when it succeeded).
struct CallKind {
  const char* name;
  std::function<std::string(FakeProvider&, const std::string& key)> run;
};

std::vector<ai::ModelMessage> Hi() {
  ai::ModelMessage m;
  m.Role = "user";
  m.Content = "hi";
  return {m};
}

std::shared_ptr<ai::ChatModel> Client(FakeProvider& p, const std::string& key, const std::shared_ptr<ai::Runtime>& rt,
                                      std::chrono::milliseconds timeout = 10s) {
  ai::OpenAIConfig cfg;
  cfg.BaseURL = p.BaseURL();
  cfg.APIKey = key;
  cfg.Model = "m-1";
  cfg.Timeout = timeout;
  auto c = ai::NewOpenAIChatModel(cfg, rt);
  EXPECT_TRUE(c);
  return *c;
}

class TransportTest : public testing::Test {
 protected:
  ~TransportTest() override { rt_->Stop(); }

  std::vector<CallKind> Kinds() {
    auto rt = rt_;
    return {
        {"chat one-shot",
         [rt](FakeProvider& p, const std::string& key) {
           auto r = Client(p, key, rt)->Generate(ai::CallContext::Background(), Hi(), {});
           return r ? std::string() : r.error().message;
         }},
        {"chat streamed",
         [rt](FakeProvider& p, const std::string& key) {
           auto s = Client(p, key, rt)->Stream(ai::CallContext::Background(), Hi(), {});
           if (!s) return s.error().message;
           for (;;) {
             auto piece = (*s)->Recv();
             if (!piece) return piece.error().message;
             if (!*piece) return std::string();
           }
         }},
        {"embeddings",
         [](FakeProvider& p, const std::string& key) {
           ai::vectorstore::OpenAIEmbedder e({.APIKey = key, .BaseURL = p.BaseURL(), .Model = "embed-x"});
           auto r = e.EmbedStrings(ai::CallContext::Background(), {"甲"});
           return r ? std::string() : r.error().message;
         }},
        {"model list",
         [rt](FakeProvider& p, const std::string& key) {
           ai::ModelCache cache(rt);
           auto r = cache.GetAvailableModels(p.BaseURL(), key);
           return r ? std::string() : r.error().message;
         }},
        {"connection test",
         [rt](FakeProvider& p, const std::string& key) {
           ai::ModelCache cache(rt);
           filestore::AIProvider provider;
           provider.id = "prov-1";
           provider.baseUrl = p.BaseURL();
           provider.apiKey = key;
           auto st = cache.TestProviderConnection(ai::CallContext::Background(), provider, "m-1");
           return st ? std::string() : st.error().message;
         }},
    };
  }

  FakeProvider fake_;
  std::shared_ptr<ai::Runtime> rt_ = std::make_shared<ai::Runtime>();
};

TEST_F(TransportTest, NoCallShowsTheKeyHoweverTheProviderEchoesIt) {
  for (const auto& echo : testing_support::KeyEchoes()) {
    fake_.SetOverride([&](const ProviderRequest& r) { return std::optional<RawAnswer>(echo.answer(r)); });
    for (const auto& kind : Kinds()) {
      SCOPED_TRACE(std::string(echo.name) + " / " + kind.name);
      const std::string err = kind.run(fake_, kEchoedKey);
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(FindKey(err), "") << err;
    }
  }
  // The key went out on every request, as the bearer token.
  for (const auto& r : fake_.Requests()) EXPECT_EQ(testing_support::SentKey(r), kEchoedKey) << r.path;
}

// A 200 answer that is a page (a captive portal, a wrong base URL) is named by its type and the
// start of its text on every call, the same way.
TEST_F(TransportTest, APageInPlaceOfTheAnswerIsNamedOnEveryCall) {
  const std::string portal =
      "<!DOCTYPE html>\n<html><head><title>Hotel Wi-Fi</title><style>body{color:red}</style>\n"
      "<script>var k = \"<b>\";</script></head>\n<body><!-- login --><h1>Welcome</h1><p>Please   sign in\n"
      "to continue.</p></body></html>\n";
  struct Answer {
    const char* name;
    RawAnswer raw;
    std::string type, start;
  } answers[] = {
      {"portal page", testing_support::Raw(200, "text/html; charset=utf-8", portal), "text/html; charset=utf-8",
       "Hotel Wi-Fi Welcome Please sign in to continue."},
      {"no type, plain text", testing_support::Raw(200, "", "upstream gone\r\n"), "none", "upstream gone"},
      {"empty", testing_support::Raw(200, "text/plain", ""), "text/plain", ""},
  };
  for (const auto& a : answers) {
    fake_.SetOverride([&](const ProviderRequest&) { return std::optional<RawAnswer>(a.raw); });
    const std::string named = "(Content-Type: " + a.type + "), it begins: \"" + a.start + "\"";
    for (const auto& kind : Kinds()) {
      SCOPED_TRACE(std::string(a.name) + " / " + kind.name);
      const std::string err = kind.run(fake_, kEchoedKey);
      if (std::string(kind.name) == "chat streamed") {
        if (std::string(a.name) == "empty") {
          EXPECT_EQ(err, ai::kStreamCutOff);  // no byte came: an answer cut off before it began
        } else {
          EXPECT_EQ(err, "stream error: the provider's answer is not an event stream " + named);
        }
      } else {
        EXPECT_EQ(err, "the provider's answer is not JSON " + named);
      }
    }
  }
}

// Every call that runs out of time says so in one form, embeddings (60 s in use) included.
TEST_F(TransportTest, TimeOutsAreWordedAlike) {
  fake_.SetOverride([](const ProviderRequest&) {
    RawAnswer slow;
    slow.body = "{}";
    slow.delay = 3s;
    return std::optional<RawAnswer>(slow);
  });
  const std::regex form(R"re(Post "http://127\.0\.0\.1:\d+/v1/(embeddings|chat/completions)": request timed out )re"
                        R"re(\(Operation timed out after \d+ milliseconds with 0 bytes received\))re");
  ai::vectorstore::OpenAIEmbedder e({.APIKey = kEchoedKey, .BaseURL = fake_.BaseURL(), .Model = "embed-x", .Timeout = 300ms});
  auto embedded = e.EmbedStrings(ai::CallContext::Background(), {"甲"});
  ASSERT_FALSE(embedded);
  EXPECT_TRUE(std::regex_match(embedded.error().message, form)) << embedded.error().message;
  EXPECT_THAT(embedded.error().message, testing::StartsWith("Post \"" + fake_.BaseURL() + "/embeddings\""));
  auto chat = Client(fake_, kEchoedKey, rt_, 300ms)->Generate(ai::CallContext::Background(), Hi(), {});
  ASSERT_FALSE(chat);
  EXPECT_TRUE(std::regex_match(chat.error().message, form)) << chat.error().message;
}

}  // namespace
