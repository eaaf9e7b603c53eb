// Every model call of the routes that runs out of time ends with the one time-out text, before
// the provider's head and in the middle of its answer, against a fake provider that stalls. The
// application's limits are cut short here, so that no case waits for the real ones.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "ai/model/chat_model.h"
#include "ai/services.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "support/signed_in_app.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChatScript;
using testing_support::ProviderRequest;
using testing_support::RawAnswer;
using util::json::Value;

// Long enough for the calls that answer at once (a dialogue's director), short for the ones that
// stall.
constexpr auto kCap = 1500ms;

// Declared ahead because the two types need each other: a case's function takes the fixture, and
// the fixture takes the case as its parameter.
class RouteTimeLimitTest;

// One route with one way of stalling. The error must read prefix, call, then the time-out text.
// For DialogueDirector that is, for example: director analysis failed: Post
// "{base}/chat/completions": request timed out (Operation timed out after 1501 milliseconds with 0
// bytes received).
struct RouteCase {
  const char* name;
  // Scripts the fake provider, sends the request and gives the error text the answer ends with.
  std::function<std::string(RouteTimeLimitTest&)> run;
  std::string prefix;  // what stands before the time-out text
  std::string call = "Post \"{base}/chat/completions\"";
};

// Adds a novel with one chapter and one character to the fake provider's application. The helpers
// are public because the cases are lambdas outside the class.
class RouteTimeLimitTest : public testing_support::FakeProviderAppTest,
                           public testing::WithParamInterface<RouteCase> {
 public:
  RouteTimeLimitTest()
      : FakeProviderAppTest(
            "limits",
            {.api_key = "sk-limits-0001", .is_default = true, .is_active = true, .model_is_default = true}) {}

  void SetUp() override {
    // The base sets up app_ and fs_, which the lines below use, so a fatal failure there must end
    // this SetUp as well.
    ASSERT_NO_FATAL_FAILURE(FakeProviderAppTest::SetUp());
    app_->services->Models().CapTimeLimits(kCap);
    novel_.title = "雾港";
    novel_.chapter_count = 10;
    ASSERT_TRUE(filestore::CreateNovel(*fs_, novel_));
    // The id is there only once CreateNovel has filled it in, so the novel has to be stored before
    // its chapter and its character.
    chapter_.novel_id = novel_.id;
    chapter_.title = "夜谈";
    chapter_.content = "雨下了一夜。";
    ASSERT_TRUE(filestore::CreateChapter(*fs_, chapter_, ""));
    filestore::Asset a;
    a.novel_id = novel_.id;
    a.type = "character";
    a.name = "阿甲";
    a.is_active = true;
    ASSERT_TRUE(filestore::CreateAsset(*fs_, a));
    character_ = a.id;
  }
  void TearDown() override {
    // The limits belong to the application, which the fixture doesn't own, so the cut is lifted
    // for the tests that follow, while the base's set-up still stands.
    app_->services->Models().CapTimeLimits(std::nullopt);
    FakeProviderAppTest::TearDown();
  }

  // ---- what the cases use ----
  testing_support::FakeProvider& Model() { return model_; }
  const std::string& ProviderID() const { return provider_id_; }
  const std::string& Character() const { return character_; }
  auth::ServiceResponse Send(const std::string& method, const std::string& path) {
    return Call(method, path);
  }
  std::string Novel() const { return "/api/novels/" + novel_.id; }
  std::string Chapter() const { return Novel() + "/chapters/" + chapter_.id; }
  auth::ServiceResponse Post(const std::string& path, const Value& body) {
    return Call("POST", path, util::json::Dump(body));
  }
  // The message of a JSON answer with this status.
  std::string Message(const auth::ServiceResponse& r, long status) {
    // These checks don't end the test. If there is no message the result is empty, which then
    // fails against the expected form too.
    EXPECT_EQ(r.status, status) << r.body;
    auto v = util::json::Parse(r.body);
    EXPECT_TRUE(v && v->contains("message")) << r.body;
    // The code is -1 even where a case expects status 200, as the connection test and the remote
    // model list do.
    EXPECT_EQ(v ? (*v)["code"] : Value(), -1) << r.body;
    return v && v->contains("message") ? (*v)["message"].get<std::string>() : "";
  }
  // The events of a 200 event stream.
  std::vector<Value> Stream(const auth::ServiceResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return Events(r.body);
  }
  // The error of the last event of this type; the events after it must be `after` (by type).
  static std::string ErrorOf(const std::vector<Value>& events, const std::string& type,
                             const std::vector<std::string>& after = {}) {
    // Goes backwards from the last event; the test before the decrement ends the loop after index
    // 0 without the unsigned index wrapping round.
    for (size_t i = events.size(); i-- > 0;) {
      // Events of the wanted type without an error are passed over, since a type such as "content"
      // also carries ordinary text.
      if (events[i]["type"] != type || !events[i].contains("error")) continue;
      std::vector<std::string> rest;
      for (size_t j = i + 1; j < events.size(); ++j) rest.push_back(events[j]["type"]);
      // With the default empty list the error has to be the very last event; with {"done"} exactly
      // one such event must follow.
      EXPECT_EQ(rest, after) << util::json::Dump(Value(events));
      return events[i]["error"];
    }
    ADD_FAILURE() << "no " << type << " event with an error: " << util::json::Dump(Value(events));
    return "";
  }
  // A director's plan that gives the turn to the novel's character.
  ChatScript Plan() const {
    return ChatScript().Text(R"({"steps":[{"character_id":")" + character_ + R"(","skeleton":"说"}]})");
  }
  Value DialogueBody() const { return {{"ai_character_ids", {character_}}, {"message", "说"}}; }
  std::string NewSession() {
    auto r = Post(Novel() + "/chat-sessions", {{"title", "会话"}});
    auto v = util::json::Parse(r.body);
    EXPECT_TRUE(v && (*v)["data"].contains("id")) << r.body;
    return v ? (*v)["data"]["id"].get<std::string>() : "";
  }

  // The provider stalls before its head, or after a first piece.
  static ChatScript LateHead() { return ChatScript().HeadDelay(60s).Text("迟"); }
  // Both pieces together would be one finished JSON line. The first alone is an open string, so
  // the routes are cut off with an answer half read.
  static ChatScript Pause() { return ChatScript().Text("{\"title\":\"前半").Delay(60s).Text("\"}\n"); }

 private:
  filestore::Novel novel_;
  filestore::Chapter chapter_;
  std::string character_;
};

TEST_P(RouteTimeLimitTest, EndsWithTheOneTimeOutText) {
  const RouteCase& c = GetParam();
  const std::string err = c.run(*this);
  std::string call = c.call;
  // Puts the fake provider's address in place of the 6 characters of "{base}". A case's call must
  // contain them, or find gives npos and replace throws.
  call.replace(call.find("{base}"), 6, model_.BaseURL());
  // Sets a backslash before each character with a meaning in a pattern, so "." becomes "\." and
  // the address and the prefix match only literally.
  const std::string escaped =
      std::regex_replace(c.prefix + call, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  // The elapsed time and the byte counts differ from run to run, so they are matched as digits.
  // The "out of" part may be absent, and its total may be negative.
  const std::regex form(escaped +
                        ": request timed out \\(Operation timed out after \\d+ milliseconds with \\d+ "
                        "(out of -?\\d+ )?bytes received\\)");
  EXPECT_TRUE(std::regex_match(err, form)) << err;
  // Reporting the time-out isn't enough: the connection to the provider must be dropped as well.
  // One abort suffices for each case, as none has more than one stalled call.
  EXPECT_TRUE(model_.WaitForClientAborts(1, 60s)) << "the stalled answer is still being read";
}

// Where the error appears depends on whether the route has begun its event stream. Free chat and
// outlines answer a late head with a plain 500, but a stall midway with an event. Chapter writing
// and the assistant report both as events, told apart by the prefixes "stream error" and "stream
// recv error".
const RouteCase kRouteCases[] = {
    {"FreeChatHeadLate",
     [](RouteTimeLimitTest& t) {
       t.Model().Enqueue(t.LateHead());
       return t.Message(t.Post("/api/ai/chat", {{"messages", {{{"role", "user"}, {"content", "hi"}}}}}), 500);
     },
     ""},
    {"FreeChatMidway",
     [](RouteTimeLimitTest& t) {
       t.Model().Enqueue(t.Pause());
       auto events =
           t.Stream(t.Post("/api/ai/chat", {{"messages", {{{"role", "user"}, {"content", "hi"}}}}}));
       return t.ErrorOf(events, "content");
     },
     ""},
    {"OutlineHeadLate",
     [](RouteTimeLimitTest& t) {
       t.Model().Enqueue(t.LateHead());
       return t.Message(t.Post(t.Novel() + "/outlines/generate", Value::object()), 500);
     },
     ""},
    {"OutlineMidway",
     [](RouteTimeLimitTest& t) {
       t.Model().Enqueue(t.Pause());
       return t.ErrorOf(t.Stream(t.Post(t.Novel() + "/outlines/generate", Value::object())), "error");
     },
     ""},
    {"OutlineFill",
     [](RouteTimeLimitTest& t) {
       t.Model().Enqueue(t.LateHead());
       return t.Message(t.Post(t.Novel() + "/outlines/fill", {{"title", "甲"}, {"summary", "乙"}}), 500);
     },
     ""},
    {"ChapterWritingHeadLate",
     [](RouteTimeLimitTest& t) {
       t.Model().Enqueue(t.LateHead());
       return t.ErrorOf(t.Stream(t.Post(t.Chapter() + "/generate", Value::object())), "error", {"done"});
     },
     "stream error: "},
    {"ChapterWritingMidway",
     [](RouteTimeLimitTest& t) {
       t.Model().Enqueue(t.Pause());
       return t.ErrorOf(t.Stream(t.Post(t.Chapter() + "/continue", Value::object())), "error", {"done"});
     },
     "stream recv error: "},
    {"AssistantHeadLate",
     [](RouteTimeLimitTest& t) {
       // Made before the stalling answer is queued, and needed first because its id is part of the
       // chat's path.
       const std::string id = t.NewSession();
       t.Model().Enqueue(t.LateHead());
       auto events = t.Stream(t.Post(t.Novel() + "/chat-sessions/" + id + "/chat", {{"message", "写"}}));
       return t.ErrorOf(events, "error", {"done"});
     },
     "stream error: "},
    {"AssistantMidway",
     [](RouteTimeLimitTest& t) {
       const std::string id = t.NewSession();
       t.Model().Enqueue(t.Pause());
       auto events = t.Stream(t.Post(t.Novel() + "/chat-sessions/" + id + "/chat", {{"message", "写"}}));
       return t.ErrorOf(events, "error", {"done"});
     },
     "stream recv error: "},
    {"DialogueDirector",
     [](RouteTimeLimitTest& t) {
       // No plan is queued, so the first model call of the dialogue, the director's, is the one
       // that stalls. Its error ends the stream with no "done" after it.
       t.Model().Enqueue(t.LateHead());
       return t.ErrorOf(t.Stream(t.Post(t.Chapter() + "/dialogue-chat", t.DialogueBody())), "error");
     },
     "director analysis failed: "},
    {"DialogueCharacter",
     [](RouteTimeLimitTest& t) {
       // The answers are used in the order of the calls: the director gets its plan at once, then
       // the character's reply stalls. The error therefore comes in that turn's dialogue_end, and
       // the stream still closes with "done".
       t.Model().Enqueue(t.Plan());
       t.Model().Enqueue(t.Pause());
       auto events = t.Stream(t.Post(t.Chapter() + "/dialogue-chat", t.DialogueBody()));
       return t.ErrorOf(events, "dialogue_end", {"done"});
     },
     ""},
    {"OpeningDirective",
     [](RouteTimeLimitTest& t) {
       t.Model().Enqueue(t.LateHead());
       return t.Message(t.Post(t.Chapter() + "/opening-directive", {{"ai_character_ids", {t.Character()}}}),
                        500);
     },
     "generate opening directive: "},
    {"ConnectionTest",
     [](RouteTimeLimitTest& t) {
       t.Model().Enqueue(t.LateHead());
       return t.Message(t.Send("POST", "/api/ai/providers/" + t.ProviderID() + "/test"), 200);
     },
     "连接失败: "},
    {"RemoteModelList",
     [](RouteTimeLimitTest& t) {
       // The model list is a GET and not a chat call, so it is stalled through an override.
       // Returning nullopt leaves requests for other paths to the provider's usual handling.
       t.Model().SetOverride([](const ProviderRequest& r) -> std::optional<RawAnswer> {
         if (!r.path.ends_with("/models")) return std::nullopt;
         RawAnswer slow;
         slow.body = R"({"data":[]})";
         slow.delay = 60s;
         return slow;
       });
       return t.Message(t.Send("GET", "/api/ai/providers/" + t.ProviderID() + "/remote-models"), 200);
     },
     "获取模型列表失败: ", "Get \"{base}/models\""},
};

// Names each test after its case, for example
// Routes/RouteTimeLimitTest.EndsWithTheOneTimeOutText/OutlineFill. A new case needs a name not yet
// in the table, made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Routes, RouteTimeLimitTest, testing::ValuesIn(kRouteCases),
                         [](const testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

}  // namespace
