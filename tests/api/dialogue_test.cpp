// The chapter dialogue endpoints over HTTP against the fake provider, signed in through a fake
// user service.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "auth/http_client.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "support/http_client.h"
#include "support/signed_in_app.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChatScript;
using util::json::Value;

// Each test starts from one novel with one chapter and four assets, of which just a_ and b_ are
// both characters and active. A test that reaches the model queues its scripted replies on model_
// first, sends the request, then checks the answer or the parsed events, so the queue order must
// match the order in which the route calls the model.
class DialogueAPITest : public testing_support::FakeProviderAppTest {
 protected:
  DialogueAPITest() : FakeProviderAppTest("dlg", {.api_key = "sk-dlg"}) {}
  // A fatal assertion in the base SetUp returns just from that function; the wrapper makes this
  // one stop as well. The novel comes before the chapter and assets because its id, read back
  // after creation, goes into each of them.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FakeProviderAppTest::SetUp());
    novel_.title = "雾港";
    ASSERT_TRUE(filestore::CreateNovel(*fs_, novel_));
    chapter_.novel_id = novel_.id;
    chapter_.title = "夜谈";
    ASSERT_TRUE(filestore::CreateChapter(*fs_, chapter_, ""));
    a_ = Make("character", "阿甲", true);
    b_ = Make("character", "阿乙", true);
    // Two near misses for the character list: a character that is inactive and an asset that is
    // active but no character. Either one showing up would break the count of 2 expected there.
    Make("character", "睡客", false);
    Make("location", "古庙", true);
  }
  // EXPECT is used because gtest's ASSERT macros need a void function, so a failed creation still
  // returns whatever id the asset holds.
  std::string Make(const std::string& type, const std::string& name, bool active) {
    filestore::Asset a;
    a.novel_id = novel_.id;
    a.type = type;
    a.name = name;
    a.sub_type = "主要角色";
    a.is_active = active;
    EXPECT_TRUE(filestore::CreateAsset(*fs_, a));
    return a.id;
  }
  // An empty id means the fixture's own chapter. The novel is fixed, so a chapter of another novel
  // needs its path written out.
  std::string Base(const std::string& chapter_id = "") const {
    return "/api/novels/" + novel_.id + "/chapters/" + (chapter_id.empty() ? chapter_.id : chapter_id);
  }
  // Returns after the whole answer is in, so a stream is checked from its finished text. A failed
  // call gives a default response instead of an assertion, which is why callers look at the status
  // first.
  auth::ServiceResponse Do(const std::string& method, const std::string& path, std::string body,
                           int timeout_ms = 30000) {
    auth::HttpClient client(auth::ClientOptions{.total_timeout_ms = timeout_ms});
    auth::HttpRequest r;
    r.method = method;
    r.url = app_->base_url + path;
    // This test has to stay ahead of the move below, which leaves body unspecified.
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    auto resp = client.Do(r);
    return resp.value_or(auth::ServiceResponse{});
  }
  auth::ServiceResponse Post(const std::string& path, const Value& body) {
    return Do("POST", path, util::json::Dump(body));
  }
  // A body that does not parse becomes a null value, so the caller's comparison fails instead of
  // an empty result being dereferenced.
  static Value Json(const auth::ServiceResponse& r) {
    auto v = util::json::Parse(r.body);
    return v ? *v : Value();
  }

  filestore::Novel novel_;
  filestore::Chapter chapter_;
  std::string a_, b_;
};

TEST_F(DialogueAPITest, AvailableCharactersOfAChapter) {
  auto r = Do("GET", Base() + "/available-characters", "");
  ASSERT_EQ(r.status, 200) << r.body;
  Value v = Json(r);
  EXPECT_EQ(v["code"], 0);
  ASSERT_EQ(v["data"].size(), 2u) << r.body << " (only the active characters)";
  // A set, since the order of the list is not part of the check. Together with the size of 2 it
  // still catches a duplicate: the same id twice would leave one element.
  std::set<std::string> ids;
  for (const auto& c : v["data"]) {
    ids.insert(c["id"].get<std::string>());
    EXPECT_EQ(c["sub_type"], "主要角色");
    for (const char* key : {"name", "age", "gender", "description"}) EXPECT_TRUE(c.contains(key)) << key;
  }
  EXPECT_EQ(ids, (std::set<std::string>{a_, b_}));

  r = Do("GET", Base("no-such-chapter") + "/available-characters", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Json(r), Value::parse(R"({"code":-1,"message":"章节不存在"})"));

  // A chapter of a novel without active characters: an empty list, not null.
  filestore::Novel other;
  other.title = "空";
  ASSERT_TRUE(filestore::CreateNovel(*fs_, other));
  filestore::Chapter ch;
  ch.novel_id = other.id;
  ch.title = "一";
  ASSERT_TRUE(filestore::CreateChapter(*fs_, ch, ""));
  r = Do("GET", "/api/novels/" + other.id + "/chapters/" + ch.id + "/available-characters", "");
  ASSERT_EQ(r.status, 200);
  // Compared as raw text, which pins the empty array exactly.
  EXPECT_EQ(r.body, R"({"code":0,"data":[]})");
}

TEST_F(DialogueAPITest, RequestChecksComeBeforeTheStream) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string message;
  };
  // The second case has two faults, no ids and an empty message, and so fixes which check wins:
  // the ids. An empty expected message means that the wording is left open.
  const Case cases[] = {
      {"not JSON", "/dialogue-chat", "{", ""},
      {"ids before message", "/dialogue-chat", R"({"message":""})", "ai_character_ids is required"},
      {"empty message", "/dialogue-chat", R"({"ai_character_ids":["x"]})", "消息不能为空"},
      {"opening without ids", "/opening-directive", R"({"director_personality":"x"})",
       "ai_character_ids is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("POST", Base() + c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Json(r)["code"], -1);
    if (!c.message.empty()) {
      EXPECT_EQ(Json(r)["message"], c.message);
    }
  }
  // Checked after the loop, so it covers all the cases: a refused request must not cost a model
  // call.
  EXPECT_TRUE(model_.ChatRequests().empty());
}

// The chapter is looked up once the answer is already a stream, so the status stays 200 and the
// failure travels as an event, unlike the 404 of the character list.
TEST_F(DialogueAPITest, UnknownChapterStreamsOneErrorEvent) {
  auto r = Post(Base("no-such-chapter") + "/dialogue-chat",
                {{"ai_character_ids", {a_}}, {"message", "开始"}, {"provider_id", provider_id_}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto events = Events(r.body);
  ASSERT_EQ(events.size(), 1u) << r.body;
  EXPECT_EQ(events[0]["type"], "error");
  // rfind with position 0 can match just at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(events[0]["error"].get<std::string>().rfind("chapter not found: ", 0), 0u);
  EXPECT_FALSE(events[0].contains("data"));
  EXPECT_TRUE(model_.ChatRequests().empty());
}

TEST_F(DialogueAPITest, RoundStreamsEveryStepThenDone) {
  // The first reply is the plan of the round, the second the words of the planned character. Both
  // characters are offered but the plan names b_ alone, so the round has one start, two chunks,
  // one end and the closing event: 5 in all.
  model_.Enqueue(ChatScript().Text(R"({"steps":[{"character_id":")" + b_ +
                                   R"(","emotion":"怒","action_hint":"拍桌","skeleton":"质问"}]})"));
  model_.Enqueue(ChatScript().Text("你").Text("说！"));
  auto r =
      Post(Base() + "/dialogue-chat", {{"ai_character_ids", {a_, b_}},
                                       {"message", "吵起来"},
                                       {"provider_id", provider_id_},
                                       {"dialogue_history", {{{"content", "进门"}, {"is_director", true}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto events = Events(r.body);
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e["type"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"dialogue_start", "dialogue_chunk", "dialogue_chunk",
                                             "dialogue_end", "done"}));
  ASSERT_EQ(events.size(), 5u);
  // The start event leaves action_hint empty even though the plan already has one; the hint comes
  // with the end event.
  EXPECT_EQ(events[0]["data"],
            Value::parse(R"({"character_id":")" + b_ + R"(","character_name":"阿乙","action_hint":""})"));
  // The end repeats the full text, here the chunks "你" and "说！" joined.
  EXPECT_EQ(events[3]["content"], "你说！");
  EXPECT_EQ(events[3]["data"]["action_hint"], "拍桌");
  EXPECT_EQ(events[4]["data"], Value::parse(R"({"character_id":"","character_name":"","action_hint":""})"));
  EXPECT_FALSE(events[4].contains("done"));
}

// A character whose stream breaks off: its "dialogue_end" carries what came and the failure, and
// the round still ends with "done".
TEST_F(DialogueAPITest, BrokenCharacterStreamIsToldInItsEnd) {
  // A step with nothing but a character id is enough for the character to speak.
  model_.Enqueue(ChatScript().Text(R"({"steps":[{"character_id":")" + a_ + R"("}]})"));
  model_.Enqueue(ChatScript().Text("说到").ErrorEvent("overloaded"));
  auto r = Post(Base() + "/dialogue-chat",
                {{"ai_character_ids", {a_}}, {"message", "说"}, {"provider_id", provider_id_}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto events = Events(r.body);
  // Start, one chunk, end, done: the failure adds no event of its own.
  ASSERT_EQ(events.size(), 4u) << r.body;
  EXPECT_EQ(events[2]["type"], "dialogue_end");
  EXPECT_EQ(events[2]["content"], "说到");
  EXPECT_EQ(events[2]["error"], "stream error: overloaded");
  EXPECT_EQ(events[3]["type"], "done");
  EXPECT_FALSE(events[3].contains("error"));
}

TEST_F(DialogueAPITest, ClientThatGoesAwayCancelsTheModelCall) {
  model_.Enqueue(ChatScript().Text(R"({"steps":[{"character_id":")" + a_ + R"("}]})"));
  // The 120s pause is longer than both limits below (60s for the abort, 90s overall), so the test
  // cannot pass by the model simply finishing its pause.
  model_.Enqueue(ChatScript().Text("慢").Delay(120s).Text("吞吞"));
  auto start = std::chrono::steady_clock::now();
  // The client goes once the character's first piece has come, while its model pauses.
  testing_support::HttpClient client(app_->base_url);
  // The callback returns true to keep reading; the first event that mentions dialogue_chunk makes
  // it false and ends the read.
  client.ReadEvents(
      "POST", Base() + "/dialogue-chat",
      util::json::Dump(Value{{"ai_character_ids", {a_}}, {"message", "说"}, {"provider_id", provider_id_}}),
      {}, [](const std::string& data) { return data.find("dialogue_chunk") == std::string::npos; });
  EXPECT_TRUE(model_.WaitForClientAborts(1, 60s)) << "the character's stream is still being read";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);
}

TEST_F(DialogueAPITest, OpeningDirective) {
  // The blanks around the text are there to be trimmed: the answer below has none.
  model_.Enqueue(ChatScript().Text("  雨夜，两人在古庙避雨。 "));
  auto r =
      Post(Base() + "/opening-directive", {{"ai_character_ids", {a_, b_}}, {"provider_id", provider_id_}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json(r), Value::parse(R"({"code":0,"data":"雨夜，两人在古庙避雨。"})"));

  // This route answers with plain JSON instead of a stream, so an unknown chapter shows as a
  // status of 500 with the same message prefix.
  r = Post(Base("no-such-chapter") + "/opening-directive",
           {{"ai_character_ids", {a_}}, {"provider_id", provider_id_}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Json(r)["message"].get<std::string>().rfind("chapter not found: ", 0), 0u);
}

}  // namespace
