// Style learning: the learner against the fake provider over a temporary data folder, the queue's
// order with a learner the test holds back, the choice of provider and model, and the trigger.
#include "ai/agents/style_learner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ai/prompts/manager.h"
#include "ai/base/runtime.h"
#include "ai/services.h"
#include "ai/background/style_trigger.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/providers.h"
#include "support/fake_provider.h"
#include "support/store_fixture.h"

namespace ai {
namespace {

using namespace std::chrono_literals;
using testing_support::ChatScript;
using testing_support::FakeProvider;

// Checks style learning at three levels: a learner called directly, the queue with run functions
// supplied by the test, and the trigger that files tasks on a Services queue. The fixture stores a
// provider pointing at a local fake server; a full run reads chapters and old notes from the
// store, sends one chat request and saves the reply as the new notes. Replies must be enqueued
// before the run that consumes them. Helpers act on whatever novel_ holds at the time, which lets
// a test switch novels.
class StyleTest : public testing_support::NovelTest {
 protected:
  void SetUp() override {
    NovelTest::SetUp();
    svc_ = std::make_unique<Services>(&fs());
    ASSERT_TRUE(prompts::InitDefaultManagerFromEmbed());
    provider_.name = "fake";
    provider_.baseUrl = fake_.BaseURL();
    provider_.apiKey = "sk-style";
    filestore::AIModel m;
    m.name = "M";
    m.type = "chat";
    m.is_default = true;
    provider_.models = std::vector<filestore::AIModel>{m};
    ASSERT_TRUE(filestore::CreateProvider(fs(), provider_));
    // With learning off a run ends before any model call, so the fixture turns it on for every
    // test.
    SetLearn(true);
  }
  // A call's log entry is written by a task of the engine's runtime after its reply has been
  // read; stopping the services joins it, before the store goes.
  void TearDown() override {
    svc_->Stop();
    NovelTest::TearDown();
  }
  // Reads the novel, changes the one flag and writes it back, so the other fields keep their
  // values.
  void SetLearn(bool on) {
    auto n = filestore::GetNovel(fs(), novel_);
    ASSERT_TRUE(n);
    n->auto_learn_style = on;
    ASSERT_TRUE(filestore::UpdateNovel(fs(), *n));
  }
  void AddChapter(const std::string& title, const std::string& content) {
    filestore::Chapter c;
    c.novel_id = novel_;
    c.title = title;
    c.content = content;
    ASSERT_TRUE(filestore::CreateChapter(fs(), c, ""));
  }
  // Calls the learner directly, without the queue, so the notes can be checked as soon as this
  // returns.
  util::Status Learn() {
    StyleLearner learner(&fs(), &svc_->Models());
    return learner.LearnStyleFromChapters(CallContext::Background(), novel_, provider_, "M");
  }
  // A failed read becomes "<error>", which matches none of the expected notes and so shows up in
  // the comparison.
  std::string Notes() { return fs().GetStyleFeatures(novel_).value_or("<error>"); }
  // Expects exactly one chat request since the last clear. Message 0 is the system prompt and
  // message 1 the user's; the early return avoids indexing an empty list.
  std::string SentUser() {
    auto reqs = fake_.ChatRequests();
    EXPECT_EQ(reqs.size(), 1u);
    if (reqs.empty()) return "";
    return reqs[0].json["messages"][1]["content"].get<std::string>();
  }

  // Members are destroyed in reverse order, so svc_ goes first, while the server it talks to still
  // exists.
  FakeProvider fake_;
  filestore::AIProvider provider_;
  std::unique_ptr<Services> svc_;
};

TEST_F(StyleTest, LearnsFromTheLatestThreeChaptersWithTextNewestFirst) {
  AddChapter("一", "第一章的正文");
  AddChapter("二", "第二章的正文");
  AddChapter("三", "第三章的正文");
  // The two newest chapters are empty and do not use up any of the three places, so chapters 3, 2
  // and 1 are sent.
  AddChapter("四", "");
  AddChapter("五", "");
  // The reply is streamed in two pieces, and the saved notes must hold them joined.
  fake_.Enqueue(ChatScript().Text("## 风格特征分析\n短句为主").Text("。"));
  ASSERT_TRUE(Learn());

  auto reqs = fake_.ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& body = reqs[0].json;
  // Compared as text to catch a float widened to double, which would print as 0.30000001192092896.
  EXPECT_EQ(body["temperature"].dump(), "0.3");
  EXPECT_EQ(body["max_tokens"], 8000);
  EXPECT_FALSE(body.contains("top_p"));
  EXPECT_EQ(body["messages"][0]["content"], "你是一位专业的文学分析专家，擅长分析作者的写作风格特征。");
  const std::string user = body["messages"][1]["content"];
  // The headings carry the chapter's number in the novel, not its place in the prompt, so the
  // newest comes first as 3.
  const size_t c3 = user.find("## 第3章《三》\n\n第三章的正文\n\n---\n\n");
  const size_t c2 = user.find("## 第2章《二》\n\n第二章的正文\n\n---\n\n");
  const size_t c1 = user.find("## 第1章《一》\n\n第一章的正文\n\n---\n\n");
  ASSERT_NE(c3, std::string::npos) << user;
  EXPECT_LT(c3, c2);
  EXPECT_LT(c2, c1);
  EXPECT_EQ(user.find("第4章"), std::string::npos);
  EXPECT_NE(user.find("### 章节内容："), std::string::npos);  // no notes yet: a fresh analysis
  EXPECT_EQ(user.find("### 已有风格分析："), std::string::npos);
  EXPECT_EQ(Notes(), "## 风格特征分析\n短句为主。");
}

TEST_F(StyleTest, ExistingNotesAreUpdatedNotReplacedFromScratch) {
  AddChapter("一", "甲");
  AddChapter("二", "乙");
  ASSERT_TRUE(fs().SaveStyleFeatures(novel_, "旧的分析"));
  fake_.Enqueue(ChatScript().Text("新的分析"));
  ASSERT_TRUE(Learn());
  const std::string user = SentUser();
  // The old notes come before the chapters, and the chapters again start with the newest.
  EXPECT_NE(user.find("### 已有风格分析：\n旧的分析\n\n### 最新章节内容：\n## 第2章"), std::string::npos)
      << user;
  EXPECT_NE(user.find("更新和完善"), std::string::npos);
  // The reply replaces the stored text whole; merging is left to the model, which was shown the
  // old notes.
  EXPECT_EQ(Notes(), "新的分析");
}

// Runs that end without touching the notes: no model call, or a reply that is empty or fails.
TEST_F(StyleTest, RunsThatKeepTheOldNotes) {
  struct Case {
    const char* name;
    int chapters_with_text;
    bool learn;
    std::optional<ChatScript> reply;  // none: no model call expected
    bool fails;
  };
  // One chapter with text is too few for a run, while two are enough to reach the model. An empty
  // reply counts as success and a 500 as failure, yet both leave the notes alone.
  const Case cases[] = {
      {"one chapter", 1, true, std::nullopt, false},
      {"switched off", 3, false, std::nullopt, false},
      {"empty reply", 2, true, ChatScript(), false},
      {"provider error", 2, true, ChatScript().Status(500, R"({"error":{"message":"down"}})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    filestore::Novel n;
    n.title = c.name;
    n.auto_learn_style = c.learn;
    ASSERT_TRUE(filestore::CreateNovel(fs(), n));
    // The helpers read novel_, so pointing it at the new novel gives each case its own chapters
    // and notes.
    novel_ = n.id;
    for (int i = 0; i < c.chapters_with_text; ++i) AddChapter("章", "正文");
    // The empty chapter must not count: with it the first case has two chapters and still makes no
    // call.
    AddChapter("空", "");
    ASSERT_TRUE(fs().SaveStyleFeatures(novel_, "旧的分析"));
    fake_.ClearRequests();
    if (c.reply) fake_.Enqueue(*c.reply);
    auto st = Learn();
    EXPECT_EQ(!st, c.fails) << (st ? "" : st.error().message);
    if (!st) {
      EXPECT_EQ(st.error().message.rfind("failed to analyze style: ", 0), 0u) << st.error().message;
    }
    // The provider error also shows one request, so a 500 is not tried again.
    EXPECT_EQ(fake_.ChatRequests().size(), c.reply ? 1u : 0u);
    EXPECT_EQ(Notes(), "旧的分析");
  }
}

TEST_F(StyleTest, AMissingNovelFails) {
  // No model source is passed: the run fails on reading the novel, before it would need one.
  StyleLearner learner(&fs());
  auto st = learner.LearnStyleFromChapters(CallContext::Background(), "missing", provider_, "M");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("failed to get novel: ", 0), 0u);
}

// A learner that records what it runs and holds each run until the test lets it go.
class Gate {
 public:
  // Blocks until there are as many releases as recorded runs: with two runs and one release, the
  // second waits for the next Release. Waiting gives up the mutex, so the test can call the other
  // methods meanwhile. The count suits a queue that runs one task at a time.
  util::Status Run(const StyleLearnTask& t) {
    std::unique_lock lk(mu_);
    runs_.push_back(t.NovelID + "/" + t.ModelName);
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_ >= runs_.size(); });
    return {};
  }
  // True once n runs have started, not ended; false after 60 s.
  bool WaitRuns(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return runs_.size() >= n; });
  }
  // Releases are counted, so one given before its run starts is not lost and that run passes
  // straight through.
  void Release() {
    std::lock_guard lk(mu_);
    ++released_;
    cv_.notify_all();
  }
  std::vector<std::string> Runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> runs_;
  size_t released_ = 0;
};

// Polls for about 30 s (3000 × 10 ms), then asks once more so that a queue going idle during the
// last sleep still counts.
bool WaitIdle(const StyleQueue& q) {
  for (int i = 0; i < 3000 && !q.Idle(); ++i) std::this_thread::sleep_for(10ms);
  return q.Idle();
}

TEST(StyleQueueTest, TasksWaitOnePerNovelInTheOrderTheyFirstArrived) {
  // Declared before the queue so that it is destroyed after it, since the run function holds a
  // reference to it.
  Gate gate;
  StyleQueue q(nullptr, [&](const CallContext&, const StyleLearnTask& t) { return gate.Run(t); });
  filestore::AIProvider p;
  p.name = "P";
  q.Enqueue("A", p, "m1");
  // Without this wait A/m1 might still be queued, and the later A/m2 would take its place instead
  // of waiting behind B.
  ASSERT_TRUE(gate.WaitRuns(1));  // A runs
  q.Enqueue("B", p, "m1");
  q.Enqueue("A", p, "m2");
  q.Enqueue("B", p, "m3");  // takes the place of B's waiting task, keeps its turn
  // The running task is not listed as pending, which is why A can wait again while A/m1 runs.
  EXPECT_EQ(q.Pending(), (std::vector<std::string>{"B", "A"}));
  EXPECT_FALSE(q.Idle());

  gate.Release();
  ASSERT_TRUE(gate.WaitRuns(2));
  gate.Release();
  ASSERT_TRUE(gate.WaitRuns(3));
  gate.Release();
  ASSERT_TRUE(WaitIdle(q));
  // Four tasks were filed but three ran: B/m1 was replaced before its turn.
  EXPECT_EQ(gate.Runs(), (std::vector<std::string>{"A/m1", "B/m3", "A/m2"}));

  q.Enqueue("C", p, "m1");  // idle again: runs at once
  ASSERT_TRUE(gate.WaitRuns(4));
  gate.Release();
  ASSERT_TRUE(WaitIdle(q));
}

TEST(StyleQueueTest, StopCancelsTheRunAndDropsWaitingTasks) {
  std::atomic<int> runs{0};
  // This run ends only when its context is cancelled, so Stop can return only if it cancels the
  // run.
  StyleQueue q(nullptr, [&](const CallContext& ctx, const StyleLearnTask&) {
    ++runs;
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);
    return util::Status(util::Fail(ctx.Err()));
  });
  filestore::AIProvider p;
  q.Enqueue("A", p, "m");
  // Stopping before A has started could drop it as a waiting task and leave the count at 0.
  for (int i = 0; i < 6000 && runs == 0; ++i) std::this_thread::sleep_for(5ms);
  q.Enqueue("B", p, "m");
  q.Stop();  // returns once the run has ended
  q.Enqueue("C", p, "m");
  // B was still waiting at the stop and C came after it, so neither adds to A's single run.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(q.Idle());
}

TEST_F(StyleTest, ProviderAndModelChoice) {
  // Each pair in models is a model name and its default flag. The id equals the name so that the
  // cases can tell which provider was picked.
  auto make = [](std::string name, bool active, bool def, std::vector<std::pair<std::string, bool>> models) {
    filestore::AIProvider p;
    p.id = name;
    p.name = name;
    p.isActive = active;
    p.isDefault = def;
    std::vector<filestore::AIModel> ms;
    for (auto& [n, d] : models) {
      filestore::AIModel m;
      m.name = n;
      m.is_default = d;
      ms.push_back(m);
    }
    p.models = ms;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<filestore::AIProvider> providers;
    std::string provider, model;  // "" provider: none
  };
  // Inactive providers are passed over even when marked default, as b is in the first case. Among
  // active defaults the last wins, but with no default it is the first active one. For models the
  // last default wins, so x, y, z with y and z marked gives z.
  const std::vector<Case> cases = {
      {"last active default wins",
       {make("a", true, true, {{"a1", false}}), make("b", false, true, {{"b1", false}}),
        make("c", true, true, {{"c1", false}})},
       "c",
       "c1"},
      {"first active without defaults",
       {make("a", false, false, {}), make("b", true, false, {{"b1", false}})},
       "b",
       "b1"},
      {"no active provider", {make("a", false, true, {{"a1", true}})}, "", ""},
      {"last default model", {make("a", true, false, {{"x", false}, {"y", true}, {"z", true}})}, "a", "z"},
      {"no models", {make("a", true, true, {})}, "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole provider list, the fixture's own included, so nothing carries over
    // between cases.
    ASSERT_TRUE(fs().UpdateConfig([&](filestore::AppConfig& cfg) {
      cfg.providers = c.providers;
      return util::Status();
    }));
    auto [p, m] = getDefaultProviderAndModel(&fs());
    EXPECT_EQ(p ? p->id : "", c.provider);
    EXPECT_EQ(m, c.model);
  }
}

// The trigger on the engine's services: a novel that does not learn its style, or an empty text,
// files nothing; a novel that learns files a task whose run writes the notes.
TEST_F(StyleTest, TriggerFilesATaskOnlyWhenTheNovelLearnsItsStyle) {
  Services svc(&fs());
  // The trigger takes a function that yields the queue; it must yield the same queue as q, where
  // the counts are read.
  auto queue = [&]() -> StyleQueue& { return svc.Styles(&fs()); };
  AddChapter("一", "甲");
  AddChapter("二", "乙");
  StyleQueue& q = svc.Styles(&fs());

  SetLearn(false);
  triggerStyleLearningIfEnabled(queue, &fs(), novel_, "新的正文", 2);
  SetLearn(true);
  triggerStyleLearningIfEnabled(queue, &fs(), novel_, "", 2);
  // Received counts filed tasks, so it would show one even if its run had already ended.
  EXPECT_EQ(q.Received(), 0u);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fake_.ChatRequests().empty());

  // The reply goes in first because an idle queue starts a task at once.
  fake_.Enqueue(ChatScript().Text("学到的风格"));
  // No provider or model is passed, so a request reaching fake_ shows that the stored one was
  // chosen.
  triggerStyleLearningIfEnabled(queue, &fs(), novel_, "新的正文", 2);
  ASSERT_TRUE(WaitIdle(q));
  EXPECT_EQ(q.Received(), 1u);
  EXPECT_EQ(fake_.ChatRequests().size(), 1u);
  EXPECT_EQ(Notes(), "学到的风格");
  svc.Stop();
}

}  // namespace
}  // namespace ai
