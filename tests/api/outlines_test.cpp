// Outline generation and outline fill over HTTP against the fake provider, signed in through a
// fake user service.
#include <gtest/gtest.h>

#include "ai/model/openai_client.h"
#include "ai/prompts/manager.h"
#include "auth/http_client.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/providers.h"
#include "filestore/store.h"
#include "filestore/volumes.h"
#include "support/signed_in_app.h"
#include "util/json.h"

namespace {

using testing_support::ChatScript;
using util::json::Value;

// Gives each test a novel planned for 100 chapters and a default provider that leads to the fake
// model. A test queues the model's reply first, because the request returns only when the whole
// answer is there, and then checks the events, the recorded model requests and the file store.
class OutlineApiTest : public testing_support::FakeProviderAppTest {
 protected:
  OutlineApiTest() : FakeProviderAppTest("outline", {.api_key = "sk-outline", .is_default = true}) {}
  void SetUp() override {
    // A fatal failure in the base set-up only leaves that function, so without this wrapper the
    // novel would be made on a store that may not be ready.
    ASSERT_NO_FATAL_FAILURE(FakeProviderAppTest::SetUp());
    novel_ = MakeNovel(100);
  }
  // The id is filled in by the creation call. The check is a non-fatal one because gtest's fatal
  // assertions cannot be used in a function that returns a value.
  std::string MakeNovel(int64_t planned) {
    filestore::Novel n;
    n.title = "雾港";
    n.chapter_count = planned;
    EXPECT_TRUE(filestore::CreateNovel(*fs_, n));
    return n.id;
  }
  void AddChapters(const std::string& novel, int n) {
    for (int i = 1; i <= n; ++i) {
      filestore::Chapter c;
      c.novel_id = novel;
      c.title = "旧" + std::to_string(i);
      c.content = "正文";
      // Matches the two characters of the content; tests of the novel's word total count on 2 for
      // each of these chapters.
      c.word_count = 2;
      ASSERT_TRUE(filestore::CreateChapter(*fs_, c, ""));
    }
  }
  auth::ServiceResponse Post(const std::string& path, const std::string& body) { return Call("POST", path, body); }
  // Once streaming has begun the status is 200 even if generation fails later, so tests must look
  // at the last event to learn how it ended.
  auth::ServiceResponse Generate(const std::string& novel, const std::string& body = "{}") {
    return Post("/api/novels/" + novel + "/outlines/generate", body);
  }
  auth::ServiceResponse Fill(const std::string& body) {
    return Post("/api/novels/" + novel_ + "/outlines/fill", body);
  }
  std::vector<std::string> Titles(const std::string& novel) {
    std::vector<std::string> out;
    auto list = filestore::ListChapters(*fs_, novel);
    EXPECT_TRUE(list);
    // The fallback to an empty list keeps a failed listing, already reported above, from being
    // dereferenced.
    for (const auto& c : list.value_or(std::vector<filestore::Chapter>{})) out.push_back(c.title);
    return out;
  }
  // One chapter as the model should write it: a JSON object on a line of its own, closed by a line
  // feed. The title goes in unescaped, so it must hold no quotes or backslashes.
  static std::string Line(const std::string& title) {
    return R"({"title":")" + title +
           R"(","summary":"梗概","core_event":"事件","hook":"钩子"})"
           "\n";
  }

  std::string novel_;
};

// The number asked for and the number saved have different limits. The request asks for 10
// chapters, but the reply is kept up to the room left in the plan: 100 planned less 20 existing
// leaves 80, so the last 5 of the 85 lines are dropped.
TEST_F(OutlineApiTest, PlannedHundredWithTwentyExistingAsksForTenAndSavesAtMostEighty) {
  AddChapters(novel_, 20);
  std::string reply;
  for (int i = 1; i <= 85; ++i) reply += Line("新" + std::to_string(i));
  model_.Enqueue(ChatScript().Text(reply));
  auto r = Generate(novel_, R"({"options":{"temperature":0.4}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto events = Events(r.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["data"]["saved_count"], 80);

  auto reqs = model_.ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& msgs = reqs[0].json["messages"];
  // The 20 old chapters are replayed as four question and answer pairs of five chapters each. They
  // fill indexes 2 to 9, so index 2 asks for chapters 1-5, index 9 answers with 16-20, and the
  // real request is index 10.
  ASSERT_EQ(msgs.size(), 2u + 8u + 1u);  // system, facts, four replayed turns, the request
  EXPECT_EQ(msgs[2]["content"], "请生成第1-5章的大纲：\n");
  EXPECT_EQ(msgs[9]["content"], "旧16\n旧17\n旧18\n旧19\n旧20\n");
  const std::string ask = msgs[10]["content"];
  EXPECT_NE(ask.find("从第21章开始，还需生成10章"), std::string::npos) << ask;
  // Comparing the printed form catches a loss of precision: 0.4 passed through a float would print
  // with more digits.
  EXPECT_EQ(reqs[0].json["temperature"].dump(), "0.4");

  auto titles = Titles(novel_);
  ASSERT_EQ(titles.size(), 100u);
  EXPECT_EQ(titles[19], "旧20");
  EXPECT_EQ(titles[20], "新1");
  EXPECT_EQ(titles[99], "新80");
  // The list is used to find the id of the first new chapter, at index 20 right after the old
  // ones; the chapter is then read by itself to check its outline fields.
  auto list = filestore::ListChapters(*fs_, novel_);
  auto saved = filestore::GetChapter(*fs_, novel_, (*list)[20].id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, "outline");
  EXPECT_EQ(saved->outline_summary, "梗概");
  EXPECT_EQ(saved->outline_core_event, "事件");
  EXPECT_EQ(saved->outline_hook, "钩子");
  EXPECT_TRUE(saved->content.empty());
  auto n = filestore::GetNovel(*fs_, novel_);
  EXPECT_EQ(n->actual_chapter_count, 100);
  // Outlines have no text and add no words: 20 old chapters of 2 words make 40.
  EXPECT_EQ(n->actual_word_count, 40);
}

// Lines are put together across pieces before they are read, so 甲 is saved although it arrives in
// two. Skipped without an error are the fence, the empty title, the numeric title, the prose, 乙
// (its trailing comma spoils the JSON) and 丙 (an array, not an object). 丁 has no line feed and is
// read when the reply ends, which makes two saved.
TEST_F(OutlineApiTest, LinesSplitAcrossPiecesAndALastLineWithoutLineFeedAreSaved) {
  model_.Enqueue(ChatScript()
                     .Text("```json\n{\"title\":\"甲\",")
                     .Text("\"summary\":\"一\"}\n{\"title\":\"\"}\n{\"title\":5}\n这是说明\n")
                     .Text("{\"title\":\"乙\"},\n[{\"title\":\"丙\"}]\n{\"title\":\"丁\"}"));
  auto r = Generate(novel_);
  ASSERT_EQ(r.status, 200) << r.body;
  auto events = Events(r.body);
  // Three content events, one for each piece sent, and the closing one.
  ASSERT_EQ(events.size(), 4u) << r.body;
  EXPECT_EQ(events[0]["type"], "content");
  EXPECT_EQ(events[0]["content"], "```json\n{\"title\":\"甲\",");  // the raw text
  EXPECT_EQ(events[3]["type"], "done");
  EXPECT_EQ(events[3]["data"]["saved_count"], 2);
  EXPECT_EQ(Titles(novel_), (std::vector<std::string>{"甲", "丁"}));
}

TEST_F(OutlineApiTest, AFailureMidwayKeepsTheSavedChaptersInTheTotals) {
  // The first line is complete and is saved at once; the second breaks off inside its title and
  // must leave no chapter behind.
  model_.Enqueue(ChatScript().Text(Line("甲")).Text("{\"title\":\"半").ErrorEvent("boom"));
  auto r = Generate(novel_);
  ASSERT_EQ(r.status, 200) << r.body;
  auto events = Events(r.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "error");
  EXPECT_NE(events.back()["error"].get<std::string>().find("boom"), std::string::npos);
  for (const auto& e : events) EXPECT_NE(e["type"], "done");
  EXPECT_EQ(Titles(novel_), (std::vector<std::string>{"甲"}));
  // The novel's total has to be brought up to date on the error path too, or it would disagree
  // with the chapters on disk.
  EXPECT_EQ(filestore::GetNovel(*fs_, novel_)->actual_chapter_count, 1);
}

TEST_F(OutlineApiTest, AFailedSaveIsAnErrorNotADone) {
  model_.Enqueue(ChatScript().Text(Line("甲") + Line("乙")));
  // The unknown volume makes the chapter's creation fail after the stream has begun, so the
  // failure shows as an event under a 200 status.
  auto r = Generate(novel_, R"({"volume_id":"no-such-volume"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto events = Events(r.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "error");
  EXPECT_NE(events.back()["error"].get<std::string>().find("创建章节失败"), std::string::npos) << r.body;
  for (const auto& e : events) EXPECT_NE(e["type"], "done");
  EXPECT_TRUE(Titles(novel_).empty());
}

TEST_F(OutlineApiTest, AVolumeReceivesItsChaptersAfterItsLastOne) {
  AddChapters(novel_, 2);  // into the first volume
  filestore::Volume v2;
  v2.novel_id = novel_;
  v2.title = "第二卷";
  ASSERT_TRUE(filestore::CreateVolume(*fs_, v2));
  filestore::Chapter c;
  c.novel_id = novel_;
  c.volume_id = v2.id;
  c.title = "卷二旧";
  ASSERT_TRUE(filestore::CreateChapter(*fs_, c, ""));
  model_.Enqueue(ChatScript().Text(Line("卷二新1") + Line("卷二新2")));
  auto r = Generate(novel_, R"({"volume_id":")" + v2.id + R"(","chapter_count":2})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Events(r.body).back()["data"]["saved_count"], 2);
  const std::string ask = model_.ChatRequests()[0].json["messages"].back()["content"];
  // Numbering counts within the volume: it holds one chapter, so the next is 2, although the novel
  // already has three.
  EXPECT_NE(ask.find("从第2章开始，还需生成2章"), std::string::npos) << ask;
  EXPECT_NE(ask.find("请为卷【第二卷】生成章节大纲。"), std::string::npos);
  EXPECT_EQ(Titles(novel_), (std::vector<std::string>{"旧1", "旧2", "卷二旧", "卷二新1", "卷二新2"}));
}

TEST_F(OutlineApiTest, ANovelAtItsPlannedCountGetsNoMoreChapters) {
  const std::string full = MakeNovel(3);
  AddChapters(full, 3);
  // Set once for both calls below. The check on the full novel looks only at what was saved, so it
  // holds whether or not the model is called for it.
  model_.SetDefault(ChatScript().Text(Line("多余")));
  auto r = Generate(full);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Events(r.body).back()["data"]["saved_count"], 0);
  EXPECT_EQ(Titles(full).size(), 3u);

  const std::string unplanned = MakeNovel(0);  // no planned count: no limit
  r = Generate(unplanned);
  EXPECT_EQ(Events(r.body).back()["data"]["saved_count"], 1);
}

// Two chapters fill the plan and the third line shows that the reply goes past it, which ends the
// call. The 20-second pause before the last piece makes the difference measurable: waiting for the
// provider would break the 10-second bound.
TEST_F(OutlineApiTest, ReachingTheCapEndsTheModelCall) {
  const std::string small = MakeNovel(2);
  model_.Enqueue(ChatScript()
                     .Text(Line("甲") + Line("乙") + Line("丙"))
                     .Delay(std::chrono::seconds(20))
                     .Text(Line("丁")));
  auto start = std::chrono::steady_clock::now();
  auto r = Generate(small);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not the provider's pace
  EXPECT_EQ(Events(r.body).back()["data"]["saved_count"], 2);
  // The provider side may notice the closed connection a little after the answer is back, hence
  // the wait instead of an immediate check.
  EXPECT_TRUE(model_.WaitForClientAborts(1, std::chrono::seconds(5)));
  EXPECT_EQ(Titles(small), (std::vector<std::string>{"甲", "乙"}));
}

// Once every planned chapter has come, the rest of the reply is still read to its end: a reply cut
// off there ends with its error as any other cut reply does; a further chapter past the plan ends
// the call, unsaved.
TEST_F(OutlineApiTest, AfterThePlannedChaptersTheReplyEndsAsItEnds) {
  struct Case {
    const char* name;
    ChatScript script;
    std::string last;   // the last event's type
    std::string error;  // its error
  };
  const std::string planned = Line("甲") + Line("乙");
  // A reply counts as cut off when it has neither a finish reason nor the [DONE] mark; with the
  // finish reason alone it is whole. The last case lacks both and is still done, because the
  // surplus chapter ends the call before the missing end can matter.
  const Case cases[] = {
      {"cut off after them", ChatScript().Text(planned).NoFinishReason().NoDone(), "error",
       ai::kStreamCutOff},
      {"cut off after a fence line", ChatScript().Text(planned).Text("```\n").NoFinishReason().NoDone(),
       "error", ai::kStreamCutOff},
      {"an error event after them", ChatScript().Text(planned).ErrorEvent("overloaded"), "error",
       "stream error: overloaded"},
      {"whole", ChatScript().Text(planned).Text("```"), "done", ""},
      {"whole without [DONE]", ChatScript().Text(planned).NoDone(), "done", ""},
      {"a chapter past the plan", ChatScript().Text(planned + Line("丙")).NoFinishReason().NoDone(), "done",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh novel, as the two chapters of the case before would already fill the
    // plan.
    const std::string small = MakeNovel(2);
    model_.Enqueue(c.script);
    auto r = Generate(small);
    ASSERT_EQ(r.status, 200) << r.body;
    auto events = Events(r.body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], c.last) << r.body;
    if (c.last == "error") {
      EXPECT_EQ(events.back()["error"], c.error);
      for (const auto& e : events) EXPECT_NE(e["type"], "done");
    } else {
      EXPECT_EQ(events.back()["data"]["saved_count"], 2);
    }
    // However the reply ends, both planned chapters stay saved and counted.
    EXPECT_EQ(Titles(small), (std::vector<std::string>{"甲", "乙"}));
    EXPECT_EQ(filestore::GetNovel(*fs_, small)->actual_chapter_count, 2);
  }
}

TEST_F(OutlineApiTest, RefusalsBeforeTheStream) {
  struct Case {
    const char* name;
    std::string novel;
    std::string provider_url;  // given to the provider before the request
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"missing novel", "no-such-novel", model_.BaseURL(), 404, "小说不存在"},
      {"provider without base URL", novel_, "", 400, "请先登录用户中心以使用QuilloryAI服务"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the address is changed. The first case gives the working one, so its 404 can come only
    // from the novel; the second empties it for an existing novel.
    Value update = Value::object();
    update["base_url"] = c.provider_url;
    ASSERT_TRUE(filestore::UpdateProvider(*fs_, provider_id_, update));
    auto r = Generate(c.novel);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto v = util::json::Parse(r.body);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["message"], c.message);
  }
  // These refusals come as plain HTTP statuses with a message, not as events, and before any
  // request goes to the model.
  EXPECT_TRUE(model_.ChatRequests().empty());
}

TEST_F(OutlineApiTest, FillAnswersTheFourFieldsOfTheReply) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> want;  // core_event, scene_breakdown, hook, pacing
  };
  const std::string fenced = "```json\n{\"core_event\":\"事件\"}\n```";
  // Keys match without regard to letter case and extra ones such as the title are dropped. A reply
  // that is not bare JSON is not lost: the fenced text, fence included, becomes the core event. A
  // null or empty reply gives four empty fields, not an error.
  const Case cases[] = {
      {"bare object",
       R"({"Core_Event":"事件","scene_breakdown":"场景","hook":"钩子","pacing":"快","title":"x"})",
       {"事件", "场景", "钩子", "快"}},
      {"fenced", fenced, {fenced, "", "", ""}},
      {"null", "null", {"", "", "", ""}},
      {"empty", "", {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the requests of earlier cases, so that the count of one below holds for this case
    // alone.
    model_.ClearRequests();
    model_.Enqueue(c.reply.empty() ? ChatScript() : ChatScript().Text(c.reply));
    auto r = Fill(R"({"title":"夜访","summary":"林晚夜访码头"})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = util::json::Parse(r.body);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["code"], 0);
    EXPECT_FALSE(v->contains("message"));
    const Value& d = (*v)["data"];
    EXPECT_EQ(d.size(), 4u);
    EXPECT_EQ(d["core_event"], c.want[0]);
    EXPECT_EQ(d["scene_breakdown"], c.want[1]);
    EXPECT_EQ(d["hook"], c.want[2]);
    EXPECT_EQ(d["pacing"], c.want[3]);
    auto reqs = model_.ChatRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].json["temperature"].dump(), "0.7");  // no options record: the defaults
    EXPECT_EQ(reqs[0].json["max_tokens"], 4096);
  }
}

TEST_F(OutlineApiTest, FillRefusals) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  };
  // A missing body and a field of the wrong kind share one message; a well-formed body with an
  // empty summary gets its own.
  const Case cases[] = {
      {"empty body", "", 400, "请求参数错误"},
      {"wrong kind", R"({"title":1,"summary":"s"})", 400, "请求参数错误"},
      {"empty summary", R"({"title":"夜访","summary":""})", 400, "标题和概要不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Fill(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto v = util::json::Parse(r.body);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["message"], c.message);
  }
  // Has to be checked before the call below, which does reach the model.
  EXPECT_TRUE(model_.ChatRequests().empty());

  // Filling answers only after the whole reply is in, so a provider error midway can still become
  // a 500, where generation would already have sent its 200.
  model_.Enqueue(ChatScript().Text("{\"core").ErrorEvent("quota exceeded"));
  auto r = Fill(R"({"title":"夜访","summary":"林晚夜访码头"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("quota exceeded"), std::string::npos) << r.body;
}

}  // namespace
