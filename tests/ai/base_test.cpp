// The engine's vocabulary: call contexts, the task runner, split streams and the JSON forms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "ai/base/agent_event.h"
#include "ai/base/call_context.h"
#include "ai/base/model.h"
#include "ai/base/queue.h"
#include "ai/base/task_runner.h"

namespace {

using namespace std::chrono_literals;
using ai::CallContext;

// Exercises the engine's basic types on their own, with no store and no provider. Contexts form a
// tree in which cancellation and deadlines pass downwards; the runner, the split stream and the
// bounded queue are each driven from a second thread, with promises, joins or polling fixing the
// order that a check relies on. The JSON tests compare exact text, so the order of the keys and
// the choice of which are written count as part of the format.
TEST(CallContextTest, CancelReachesChildrenButNotParents) {
  CallContext root = CallContext::Background();
  CallContext a = root.WithCancel();
  CallContext b = a.WithCancel();
  CallContext sibling = root.WithCancel();
  CallContext copy = a;  // copies share cancellation
  EXPECT_FALSE(b.Done());
  EXPECT_EQ(b.Err(), "");
  // Cancelled through the copy on purpose: a and its child b must both see it, while root above
  // and the sibling beside it go on.
  copy.Cancel();
  EXPECT_TRUE(a.Done());
  EXPECT_TRUE(b.Done());
  EXPECT_EQ(b.Err(), "context canceled");
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  // a child made after its parent ended is done at once
  EXPECT_TRUE(a.WithCancel().Done());
}

TEST(CallContextTest, DeadlinesTheEarlierWins) {
  CallContext root = CallContext::Background();
  EXPECT_FALSE(root.Deadline().has_value());
  CallContext near = root.WithTimeout(30ms);
  CallContext far_child = near.WithTimeout(1h);
  // A child cannot outlast its parent: the hour asked for is cut to the parent's 30ms, and the two
  // deadlines are equal.
  EXPECT_EQ(far_child.Deadline(), near.Deadline());
  CallContext nearer = root.WithTimeout(1h).WithTimeout(30ms);
  // The clock is read after the deadline was set and never runs backwards, so now plus 30ms cannot
  // be earlier than the deadline and no slack is needed.
  EXPECT_LE(*nearer.Deadline(), std::chrono::steady_clock::now() + 30ms);
  // Longer than the 30ms timeouts, so both have passed when Done() is asked.
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(far_child.Done());
  EXPECT_EQ(far_child.Err(), "context deadline exceeded");
  EXPECT_TRUE(nearer.Done());
  // cancelling after the deadline keeps the deadline as the reason
  near.Cancel();
  // The first reason stays; a later Cancel() does not overwrite it.
  EXPECT_EQ(near.Err(), "context deadline exceeded");
}

TEST(CallContextTest, OnCancelRunsOnceAndCanBeWithdrawn) {
  CallContext parent = CallContext::Background().WithCancel();
  CallContext child = parent.WithCancel();
  std::atomic<int> fired{0}, withdrawn{0};
  // The returned handle keeps the callback registered, so it has to be stored for as long as the
  // callback is wanted.
  auto reg = child.OnCancel([&] { ++fired; });
  {
    // Leaving the block destroys the handle, which withdraws the callback before the cancel below.
    auto gone = child.OnCancel([&] { ++withdrawn; });
  }
  parent.Cancel();
  // The second cancel must not run the callback again. The first one already reached it through
  // the parent, not through the child it was registered on.
  parent.Cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(withdrawn.load(), 0);
  // registering on a context that is already cancelled runs at once
  int late = 0;
  // The callback has run by the time OnCancel returns, which is why a plain int can be checked on
  // the next line.
  auto r2 = child.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CallContextTest, LogContextTravelsAndSharesCancellation) {
  CallContext base = CallContext::Background().WithCancel();
  EXPECT_EQ(base.Log(), nullptr);
  auto log = std::make_shared<ai::LogContext>();
  log->NovelID = "n1";
  CallContext with = ai::ContextWithLogContext(base, log);
  // The pointers are compared, since the context hands on the same log object rather than a copy
  // of its fields.
  EXPECT_EQ(ai::LogContextFromContext(with).get(), log.get());
  EXPECT_EQ(with.WithTimeout(1h).Log().get(), log.get());  // children keep it
  base.Cancel();
  EXPECT_TRUE(with.Done());
}

TEST(TaskRunnerTest, RunsInOrderSurvivesThrowsAndStops) {
  ai::TaskRunner r("test runner");
  std::vector<int> seen;
  std::mutex mu;
  for (int i = 0; i < 5; ++i) {
    // i is captured by value because the task may run after the loop has moved on.
    ASSERT_TRUE(r.Post([&, i] {
      // The exception must end only its own task: the runner's thread goes on with 3 and 4.
      if (i == 2) throw std::runtime_error("boom");
      std::lock_guard lk(mu);
      seen.push_back(i);
    }));
  }
  // Without drop_pending, Stop() refuses new tasks but lets the queued ones run. Join() waits for
  // them, so seen can be read afterwards without the lock.
  r.Stop();
  EXPECT_FALSE(r.Post([] {}));
  r.Join();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 3, 4}));
}

TEST(TaskRunnerTest, StopCanDropPendingTasks) {
  ai::TaskRunner r;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> ran{0};
  // Holds the runner's thread at the gate so that the three tasks posted next are certain to be
  // still waiting when Stop() is called.
  r.Post([gate, &ran, &started] {
    started.set_value();
    gate.wait();
    ++ran;
  });
  for (int i = 0; i < 3; ++i) r.Post([&] { ++ran; });
  // Without this wait the first task could itself still be pending and be dropped, leaving ran at
  // 0.
  started.get_future().wait();
  r.Stop(/*drop_pending=*/true);
  // Opened only after Stop(), or the waiting tasks could run before they are dropped. It also
  // means that Stop() must return while a task is still running.
  release.set_value();
  r.Join();
  EXPECT_EQ(ran.load(), 1);
}

// A stream of scripted pieces.
class ListStream : public ai::ModelStream {
 public:
  explicit ListStream(std::vector<std::string> texts, bool fail_at_end = false)
      : texts_(texts.begin(), texts.end()), fail_(fail_at_end) {}
  // There are three outcomes: an error, a message, or an empty optional for the regular end.
  // Closing comes first, so pieces still queued are not delivered after it.
  util::Result<std::optional<ai::ModelMessage>> Recv() override {
    std::lock_guard lk(mu_);
    if (closed_) return util::Fail("closed");
    if (texts_.empty()) {
      if (fail_) return util::Fail("broken");
      return std::optional<ai::ModelMessage>();
    }
    ai::ModelMessage m;
    m.Role = "assistant";
    m.Content = texts_.front();
    texts_.pop_front();
    return std::optional<ai::ModelMessage>(m);
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Counts each call, even on a stream already closed, so that a test can notice a second close.
    ++*closes;
  }
  // Shared so that a test can keep the counter after the stream itself has been moved away.
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);

 private:
  std::mutex mu_;
  std::deque<std::string> texts_;
  bool fail_;
  bool closed_ = false;
};

// Joins the pieces until the stream ends or fails. On failure the text read so far is still
// returned and err is filled; after a regular end err is left as it was.
std::string ReadAll(ai::ModelStream& s, std::string* err = nullptr) {
  std::string out;
  for (;;) {
    auto p = s.Recv();
    if (!p) {
      if (err) *err = p.error().message;
      return out;
    }
    if (!*p) return out;
    out += (*p)->Content;
  }
}

TEST(SplitStreamTest, EveryReaderSeesEveryPieceAndTheEnd) {
  auto src = std::make_unique<ListStream>(std::vector<std::string>{"a", "b", "c"}, /*fail_at_end=*/true);
  // Taken before the move, after which src is null.
  auto closes = src->closes;
  auto readers = ai::SplitStream(std::move(src), 2);
  ASSERT_EQ(readers.size(), 2u);
  std::string err0, err1;
  std::string got1;
  // The second reader runs on its own thread, so both pull from the one source at the same time.
  // Its results are read only after the join.
  std::thread t([&] { got1 = ReadAll(*readers[1], &err1); });
  EXPECT_EQ(ReadAll(*readers[0], &err0), "abc");
  t.join();
  EXPECT_EQ(got1, "abc");
  EXPECT_EQ(err0, "broken");
  EXPECT_EQ(err1, "broken");
  readers[0]->Close();
  EXPECT_EQ(closes->load(), 0);  // the source closes with its last reader
  readers[1]->Close();
  EXPECT_EQ(closes->load(), 1);
}

TEST(SplitStreamTest, AReaderThatStopsNeverBlocksTheOther) {
  auto readers = ai::SplitStream(std::make_unique<ListStream>(std::vector<std::string>{"x", "y"}), 2);
  readers[0]->Close();
  // A closed reader reports an error and not the regular end, which would be a value holding an
  // empty optional.
  EXPECT_FALSE(readers[0]->Recv().has_value());
  EXPECT_EQ(ReadAll(*readers[1]), "xy");
}

TEST(GenerationOptionsTest, ReadsFieldNamesWithoutRegardToCase) {
  struct Case {
    const char* json;
    double temperature;
    double top_p;
    int64_t max_tokens;
    bool ok;
  };
  // Case is ignored but underscores are not: MAXTOKENS sets the field, while max_tokens and top_p
  // are passed over without an error and leave 0. A known name with a value of the wrong type
  // fails the read.
  const Case cases[] = {
      {R"({"Temperature":0.9,"max_tokens":100})", 0.9, 0, 0, true},
      {R"({"temperature":0.5,"topP":0.8,"maxTokens":50})", 0.5, 0.8, 50, true},
      {R"({"TEMPERATURE":1,"top_p":0.3,"MAXTOKENS":7})", 1, 0, 7, true},
      {R"({"temperature":"hot"})", 0, 0, 0, false},
      {R"({})", 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    ai::GenerationOptions o;
    auto st = ai::ReadGenerationOptions(*util::json::Parse(c.json), o);
    EXPECT_EQ(st.has_value(), c.ok) << c.json;
    // After a failed read the fields are not checked, so nothing is promised about their contents.
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(o.Temperature, c.temperature) << c.json;
    EXPECT_DOUBLE_EQ(o.TopP, c.top_p) << c.json;
    EXPECT_EQ(o.MaxTokens, c.max_tokens) << c.json;
  }
}

TEST(GenerationOptionsTest, OnlyPositiveSettingsReachTheModelInOrder) {
  using K = ai::ModelCallOption::Kind;
  EXPECT_TRUE(ai::generationOptionsToModelOptions(nullptr).empty());
  ai::GenerationOptions o;
  o.Temperature = 0;
  o.TopP = -1;
  o.MaxTokens = 0;
  // Positive, yet it yields no option: of these settings only the temperature, top P and the token
  // limit are passed on.
  o.PresencePenalty = 1;
  EXPECT_TRUE(ai::generationOptionsToModelOptions(&o).empty());
  o.Temperature = 0.7;
  o.TopP = 0.9;
  o.MaxTokens = 4096;
  auto opts = ai::generationOptionsToModelOptions(&o);
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(opts[0].kind, K::Temperature);
  // The value goes through float, and 0.7f widened to double is not equal to 0.7, so the check has
  // to repeat the cast.
  EXPECT_EQ(opts[0].value, static_cast<double>(0.7f));  // a 32-bit setting
  EXPECT_EQ(opts[1].kind, K::TopP);
  EXPECT_EQ(opts[2].kind, K::MaxTokens);
  EXPECT_EQ(opts[2].value, 4096);
}

TEST(ModelMessageJSONTest, WritesSetKeysOnlyAndReadsThemBack) {
  ai::ModelMessage plain;
  plain.Role = "user";
  EXPECT_EQ(util::json::Dump(ai::ToJSON(plain)), R"({"role":"user","content":""})");

  ai::ModelMessage m;
  m.Role = "assistant";
  m.Content = "看看";
  ai::ModelToolCall c;
  // An index of 0 is still written, as the expected text shows.
  c.Index = 0;
  c.ID = "c1";
  c.Type = "function";
  c.FunctionName = "query_assets";
  c.Arguments = R"({"q":"x"})";
  m.ToolCalls.push_back(c);
  m.ReasoningContent = "think";
  // The usage is given as prompt, completion, total and cached. In the JSON the cached count moves
  // into prompt_token_details, ahead of the completion count.
  m.Meta = ai::ResponseMeta{"stop", ai::ModelUsage{10, 2, 12, 4}};
  m.Extra = util::json::Value{{"k", 1}};
  std::string text = util::json::Dump(ai::ToJSON(m));
  EXPECT_EQ(text,
            R"({"role":"assistant","content":"看看","tool_calls":[{"index":0,"id":"c1","type":"function",)"
            R"("function":{"name":"query_assets","arguments":"{\"q\":\"x\"}"}}],"reasoning_content":"think",)"
            R"("response_meta":{"finish_reason":"stop","usage":{"prompt_tokens":10,"prompt_token_details":)"
            R"({"cached_tokens":4},"completion_tokens":2,"total_tokens":12}},"extra":{"k":1}})");
  auto back = ai::ModelMessageFromJSON(*util::json::Parse(text));
  ASSERT_TRUE(back) << back.error().message;
  // Writing the parsed message again and comparing the text covers each key above without a check
  // per field.
  EXPECT_EQ(util::json::Dump(ai::ToJSON(*back)), text);

  ai::ModelMessage img;
  img.Role = "user";
  // Parts are given by position: type, text, base64 data, MIME type and detail.
  img.UserInputMultiContent = {{"text", "看图", "", "", ""}, {"image_url", "", "QUJD", "image/png", "auto"}};
  auto img_back = ai::ModelMessageFromJSON(*util::json::Parse(util::json::Dump(ai::ToJSON(img))));
  ASSERT_TRUE(img_back);
  ASSERT_EQ(img_back->UserInputMultiContent.size(), 2u);
  EXPECT_EQ(img_back->UserInputMultiContent[1].ImageBase64, "QUJD");
  EXPECT_EQ(img_back->UserInputMultiContent[1].MimeType, "image/png");

  // A role that is not a string and a value that is not an object are both refused, not read as an
  // empty message.
  EXPECT_FALSE(ai::ModelMessageFromJSON(*util::json::Parse(R"({"role":1})")));
  EXPECT_FALSE(ai::ModelMessageFromJSON(*util::json::Parse(R"("text")")));
}

TEST(ModelMessageJSONTest, PromptTextEndsEveryMessageWithALineFeed) {
  std::vector<ai::ModelMessage> msgs(2);
  msgs[0].Content = "a";
  msgs[1].Content = "b";
  EXPECT_EQ(ai::buildPromptText(msgs), "a\nb\n");
  EXPECT_EQ(ai::buildPromptText({}), "");
}

TEST(TokenUsageEventTest, JSONKeys) {
  // Four different numbers, so that two swapped fields would show.
  EXPECT_EQ(util::json::Dump(ai::ToJSON(ai::TokenUsageEvent{1, 2, 3, 4})),
            R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens_cached":4})");
}

// A run pushed at once arrives whole and in order through a queue smaller than the run (the
// pusher waits for room as it goes); a queue closed while the pusher waits drops the rest.
TEST(BoundedQueueTest, PushAllWaitsForRoomAndKeepsTheOrder) {
  ai::BoundedQueue<int> q(3);
  std::vector<int> run(10);
  for (int i = 0; i < 10; ++i) run[i] = i;
  // PushAll waits when the queue is full, so it needs its own thread: the last of the ten values
  // fits only after seven have been popped.
  std::thread pusher([&] { EXPECT_TRUE(q.PushAll(run)); });
  std::vector<int> got;
  while (got.size() < 10) {
    auto v = q.Pop();
    ASSERT_TRUE(v);
    got.push_back(*v);
  }
  pusher.join();
  // PushAll takes the values out of the caller's vector. It is looked at only after the join, when
  // the pusher no longer touches it.
  EXPECT_TRUE(run.empty());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], i);

  ai::BoundedQueue<int> closing(2);
  std::vector<int> more = {1, 2, 3, 4};
  std::thread blocked([&] { EXPECT_FALSE(closing.PushAll(more)); });
  while (closing.Size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // By now 1 and 2 fill the queue and the pusher is waiting with 3. Closing makes it return false,
  // but what was queued can still be popped before the queue reports its end.
  closing.Close();
  blocked.join();
  EXPECT_EQ(closing.Pop(), 1);
  EXPECT_EQ(closing.Pop(), 2);
  EXPECT_EQ(closing.Pop(), std::nullopt);

  // Despite the name it holds one value, which must never enter the queue that one has filled.
  std::vector<int> none = {5};
  std::atomic<bool> gave_up{false};
  ai::BoundedQueue<int> full(1);
  std::vector<int> one = {0};
  ASSERT_TRUE(full.PushAll(one));
  std::thread giver([&] { EXPECT_FALSE(full.PushAll(none, [&] { return gave_up.load(); })); });
  // Setting the flag notifies nobody, so PushAll has to look at the condition again by itself
  // while it waits; otherwise the join would hang.
  gave_up = true;
  giver.join();
  EXPECT_EQ(full.Size(), 1u);
}

}  // namespace
