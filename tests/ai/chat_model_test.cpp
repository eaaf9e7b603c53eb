// Model access: the model cache, the single-turn calls, the provider test and the model list,
// and the call log every call lands in.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai/base/answer_limit.h"
#include "ai/model/chat_model.h"
#include "ai/model/logging_model.h"
#include "ai/services.h"
#include "filestore/ailog.h"
#include "filestore/novels.h"
#include "filestore/providers.h"
#include "filestore/tokens.h"
#include "support/fake_provider.h"
#include "support/store_fixture.h"
#include "support/wait.h"
#include "util/utf8.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChatScript;
using testing_support::FakeProvider;

// Builds messages from pairs of role and text. The other fields, tool calls among them, keep their
// defaults, so a test that needs tool calls fills a message by hand.
std::vector<ai::ModelMessage> Msgs(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<ai::ModelMessage> out;
  for (auto [role, text] : list) {
    ai::ModelMessage m;
    m.Role = role;
    m.Content = text;
    out.push_back(m);
  }
  return out;
}

// Pops until the queue gives nothing more, so it returns once the producer has ended the stream. A
// script that neither ends nor is cancelled would hold the test here.
std::vector<ai::StreamChunk> DrainQueue(ai::ChunkQueue& q) {
  std::vector<ai::StreamChunk> out;
  while (auto c = q.Pop()) out.push_back(*c);
  return out;
}

// Runs the services over the fixture's store and sends their calls to a local fake provider. Tests
// queue a script with Enqueue, make the call, then check what the caller got, what was sent and
// what was logged.
class ModelAccessTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    svc_ = std::make_unique<ai::Services>(&fs());
    // The novels whose calls are logged: a call for a novel that does not exist leaves no log.
    for (const char* id : {"nov1", "nov2"}) {
      filestore::Novel n;
      n.id = id;
      n.title = id;
      ASSERT_TRUE(filestore::CreateNovel(fs(), n));
    }
  }
  // Stops the services while the store and the fake provider still exist, since running calls use
  // both. A test that has called Stop itself runs it a second time here, so Stop must bear being
  // repeated.
  void TearDown() override { svc_->Stop(); }

  // The argument becomes the name and the tail of the API key. The record's id is not set from it,
  // which is why tests compare with p.id and not with the text they passed.
  filestore::AIProvider Provider(std::string id, std::vector<filestore::AIModel> models = {}, std::string type = "") {
    filestore::AIProvider p;
    p.name = id;
    p.type = std::move(type);
    p.baseUrl = fake_.BaseURL();
    p.apiKey = "sk-" + id;
    p.isActive = true;
    p.models = std::move(models);
    EXPECT_TRUE(filestore::CreateProvider(fs(), p));
    return p;
  }
  // Waits up to about 30 seconds (3000 rounds of 10 ms) for at least the wanted number of entries,
  // the newest first. An empty novel id reads the log of calls that belong to no novel.
  std::vector<filestore::AILogEntry> Logs(const std::string& novel_id, size_t want) {
    std::vector<filestore::AILogEntry> out;
    for (int i = 0; i < 3000; ++i) {  // the entry of a stream is written when its stream ends
      auto r = filestore::ReadAILogsReverse(fs(), novel_id, 100, 0);
      if (r && r->size() >= want) return *r;
      std::this_thread::sleep_for(10ms);
    }
    // After the wait, whatever is there is returned, so a missing entry shows up as a failed size
    // check in the test and not as a hang.
    auto r = filestore::ReadAILogsReverse(fs(), novel_id, 100, 0);
    return r ? *r : out;
  }
  // The context is what ties a call to a novel's log and names its source. A call made with a
  // plain background context is logged under the empty novel id.
  ai::CallContext WithLog(std::string novel, std::string source) {
    auto l = std::make_shared<ai::LogContext>();
    l->NovelID = std::move(novel);
    l->SourceType = std::move(source);
    return ai::CallContext::Background().WithLogContext(l);
  }

  // Declared before the services, so it is destroyed after them and no call can outlive the server
  // it talks to.
  FakeProvider fake_;
  std::unique_ptr<ai::Services> svc_;
};

// A window of 0 stands for tests that do not care about its size. The default flag decides which
// model an empty name resolves to.
filestore::AIModel WindowedModel(std::string name, int64_t window, bool is_default) {
  filestore::AIModel m;
  m.name = std::move(name);
  m.context_window = window;
  m.is_default = is_default;
  m.type = "chat";
  return m;
}

TEST_F(ModelAccessTest, ModelNameContextWindowAndProxyProviders) {
  auto bg = ai::CallContext::Background();
  auto p = Provider("p1", {WindowedModel("A", 8000, false), WindowedModel("B", 32000, true)});
  // The empty name resolves to the model marked as default, so B and its window of 32000 are
  // expected although A comes first in the list.
  auto def = svc_->GetChatModel(bg, p, "", &fs());
  ASSERT_TRUE(def) << def.error().message;
  EXPECT_EQ((*def)->ModelName(), "B");
  EXPECT_EQ((*def)->ContextWindow(), 32000);
  EXPECT_EQ((*def)->ProviderID(), p.id);
  auto other = svc_->GetChatModel(bg, p, "A", &fs());
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->ContextWindow(), 0);  // not the default model

  // With no models there is no default to fall back on, so an empty name is an error, except for
  // the proxy type tested next.
  auto none = Provider("p2");
  auto missing = svc_->GetChatModel(bg, none, "", &fs());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "model name is required");
  auto proxy = Provider("p3", {}, "proxy");
  EXPECT_TRUE(svc_->GetChatModel(bg, proxy, "", &fs()));
  // With an empty name and no time-out, nothing stands between the colon and the bar, so the key
  // begins with the provider id followed by ":|".
  EXPECT_EQ(ai::ModelCache::Key(proxy, "", std::nullopt).rfind(proxy.id + ":|", 0), 0u);
  // The type is compared exactly. "Proxy" with a capital is an ordinary provider and still needs a
  // model name.
  auto capital = Provider("p4", {}, "Proxy");
  EXPECT_FALSE(svc_->GetChatModel(bg, capital, "", &fs()));
}

TEST_F(ModelAccessTest, CacheHitsMissesAndKeyRotation) {
  auto bg = ai::CallContext::Background();
  auto p = Provider("p1", {WindowedModel("M", 0, true)});
  auto a = svc_->GetChatModel(bg, p, "M", &fs());
  auto b = svc_->GetChatModel(bg, p, "", &fs());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());  // the default name gives the same key
  auto t120 = svc_->GetChatModel(bg, p, "M", &fs(), 120s);
  ASSERT_TRUE(t120);
  EXPECT_NE(t120->get(), a->get());  // a given time-out is an entry of its own
  // Three lookups gave two entries: the first two share one, and the 120 second time-out has the
  // other.
  EXPECT_EQ(svc_->Models().Size(), 2u);

  // the key keeps the known prefix and never holds the API key
  std::string key = ai::ModelCache::Key(p, "M", 300s);
  // The readable part is provider id, model name and time-out, so 300 seconds appear as 5m0s. What
  // follows the bar is left unchecked apart from the API key not being in it.
  EXPECT_EQ(key.rfind(p.id + ":M:5m0s|", 0), 0u);
  EXPECT_EQ(key.find(p.apiKey), std::string::npos);

  // a rotated key takes effect at once
  auto rotated = p;
  // The copy is changed in memory and not written to the store: the model is made from the record
  // passed in, and a different key or base URL must lead to a different cache entry.
  rotated.apiKey = "sk-new";
  auto c = svc_->GetChatModel(bg, rotated, "M", &fs());
  ASSERT_TRUE(c);
  // The old model is still held by a, so its address cannot be reused and different pointers prove
  // a different object.
  EXPECT_NE(c->get(), a->get());
  ASSERT_TRUE((*c)->Generate(bg, Msgs({{"user", "hi"}}), nullptr));
  EXPECT_EQ(fake_.ChatRequests().back().Header("Authorization").value_or(""), "Bearer sk-new");
  // so does a moved provider
  FakeProvider other;
  auto moved = rotated;
  moved.baseUrl = other.BaseURL();
  auto d = svc_->GetChatModel(bg, moved, "M", &fs());
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Generate(bg, Msgs({{"user", "hi"}}), nullptr));
  // The second server saw exactly one request, so the call went to the new address and the earlier
  // calls did not.
  EXPECT_EQ(other.ChatRequests().size(), 1u);
}

// Requests may name any model: the cache keeps a bounded number, and a model that held on is
// still served after it went.
TEST_F(ModelAccessTest, TheCacheKeepsABoundedNumberOfModels) {
  auto bg = ai::CallContext::Background();
  auto p = Provider("p1", {WindowedModel("M", 0, true)});
  auto first = svc_->GetChatModel(bg, p, "model-0", &fs());
  ASSERT_TRUE(first);
  // Together with model-0 this asks for kMaxModels + 20 different names, so at least 20 entries
  // have to leave. The size is checked after each step because the bound must hold throughout, not
  // just at the end.
  for (size_t i = 1; i < ai::ModelCache::kMaxModels + 20; ++i) {
    ASSERT_TRUE(svc_->GetChatModel(bg, p, "model-" + std::to_string(i), &fs()));
    EXPECT_LE(svc_->Models().Size(), ai::ModelCache::kMaxModels);
  }
  // The cache has dropped this model by now, but the shared pointer held here keeps it usable.
  // Eviction must not tear down a model that a caller still holds.
  ASSERT_TRUE((*first)->Generate(bg, Msgs({{"user", "hi"}}), nullptr));
  auto again = svc_->GetChatModel(bg, p, "model-0", &fs());
  ASSERT_TRUE(again);
  EXPECT_NE(again->get(), first->get()) << "made again";
}

// Units start at the largest that is not zero, and the smaller ones are then written even when
// zero: 3600 seconds give 1h0m0s, while 45 seconds have no minutes part. Cache keys contain this
// form, so a change here changes them too.
TEST(FormatDurationTest, UnitsWithoutLeadingZeros) {
  EXPECT_EQ(ai::FormatDuration(300s), "5m0s");
  EXPECT_EQ(ai::FormatDuration(90s), "1m30s");
  EXPECT_EQ(ai::FormatDuration(45s), "45s");
  EXPECT_EQ(ai::FormatDuration(3600s), "1h0m0s");
  EXPECT_EQ(ai::FormatDuration(120s), "2m0s");
}

// A stream that opened gives its text pieces and then one closing piece with Done set and no text.
// An error in mid-stream arrives in that closing piece, after the text that came before it.
TEST_F(ModelAccessTest, StreamChatPiecesAndTheirEnd) {
  struct Case {
    const char* name;
    ChatScript script;
    std::vector<std::string> texts;  // contents of the pieces before the last
    std::string error_part;          // of the last piece, "" for none
  };
  std::vector<Case> cases = {
      {"no text", ChatScript().Usage(5, 0, 5), {}, ""},
      {"three then failure", ChatScript().Texts({"a", "b", "c"}).ErrorEvent("overloaded"), {"a", "b", "c"},
       "overloaded"},
      {"empty pieces skipped", ChatScript().Text("").Text("x").Text(""), {"x"}, ""},
  };
  auto p = Provider("p1", {WindowedModel("M", 0, true)});
  for (auto& c : cases) {
    fake_.Enqueue(c.script);
    auto q = svc_->StreamChat(ai::CallContext::Background(), p, "M", Msgs({{"user", "hi"}}), nullptr);
    ASSERT_TRUE(q) << c.name;
    auto chunks = DrainQueue(**q);
    // One more than the texts, for the closing piece. The script of three pieces with two empty
    // ones gives two chunks: "x" and the end.
    ASSERT_EQ(chunks.size(), c.texts.size() + 1) << c.name;
    for (size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(chunks[i].Content, c.texts[i]) << c.name;
      EXPECT_FALSE(chunks[i].Done) << c.name;
    }
    const auto& last = chunks.back();
    EXPECT_TRUE(last.Done) << c.name;
    EXPECT_EQ(last.Content, "") << c.name;
    EXPECT_EQ(last.PromptTokens, 0) << c.name;  // usage on a piece without text is not relayed
    if (c.error_part.empty())
      EXPECT_EQ(last.Error, "") << c.name;
    else
      EXPECT_NE(last.Error.find(c.error_part), std::string::npos) << c.name << ": " << last.Error;
  }
}

TEST_F(ModelAccessTest, StreamChatRelaysUsageOnTextPiecesAndDefaultSettings) {
  auto p = Provider("p1", {WindowedModel("M", 0, true)});
  // The usage numbers are prompt 10, completion 2, total 12 and cached 4. They ride on a piece
  // that has text, so they reach the caller, unlike usage that comes alone.
  fake_.Enqueue(ChatScript().Text("a").TextWithUsage("b", 10, 2, 12, 4));
  auto q = svc_->StreamChat(ai::CallContext::Background(), p, "M", Msgs({{"user", "hi"}}), nullptr);
  ASSERT_TRUE(q);
  auto chunks = DrainQueue(**q);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].PromptTokens, 10);
  EXPECT_EQ(chunks[1].PromptTokensCached, 4);
  auto body = fake_.ChatRequests().back().json;
  EXPECT_EQ(body["temperature"].dump(), "0.7");  // no record: the defaults
  EXPECT_EQ(body["max_tokens"], 4096);

  // A null pointer and a record of zeros differ: null means the defaults of 0.7 and 4096, while
  // zeros leave both fields out of the request, so the provider's own settings apply.
  ai::GenerationOptions zero;  // a record of zeros sends nothing
  q = svc_->StreamChat(ai::CallContext::Background(), p, "M", Msgs({{"user", "hi"}}), &zero);
  ASSERT_TRUE(q);
  DrainQueue(**q);
  body = fake_.ChatRequests().back().json;
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("max_tokens"));
}

// Nobody reads the queue here, so the reader fills it and has to wait for room. Cancelling must
// wake it from that wait, or its thread would stay for good.
TEST_F(ModelAccessTest, StreamChatReaderEndsWhenACallerStopsReadingAndCancels) {
  auto p = Provider("p1", {WindowedModel("M", 0, true)});
  // The script must hold more pieces than the queue's capacity. With fewer, the reader would
  // finish without waiting and the test would prove nothing.
  ChatScript many;
  for (int i = 0; i < 300; ++i) many.Text("x");
  fake_.Enqueue(many);
  auto ctx = ai::CallContext::Background().WithCancel();
  auto q = svc_->StreamChat(ctx, p, "M", Msgs({{"user", "hi"}}), nullptr);
  ASSERT_TRUE(q);
  testing_support::Eventually([&] { return (*q)->Size() >= ai::ChunkQueue::kCapacity; });
  // The size stops exactly at the capacity: the queue holds the reader back and does not grow or
  // drop pieces.
  EXPECT_EQ((*q)->Size(), ai::ChunkQueue::kCapacity);
  ctx.Cancel();
  testing_support::Eventually([&] { return svc_->GetRuntime()->Active() == 0; });
  EXPECT_EQ(svc_->GetRuntime()->Active(), 0u);  // reader, transfer and log task all ended
  EXPECT_TRUE((*q)->Closed());
}

// When the provider refuses the request, StreamChat returns the error itself and there is no queue
// to drain. Callers therefore have two places to look for failures: this result and the last
// piece.
TEST_F(ModelAccessTest, StreamChatFailuresBeforeTheStream) {
  auto p = Provider("p1", {WindowedModel("M", 0, true)});
  fake_.Enqueue(ChatScript().Status(401, R"({"error":{"message":"invalid key"}})"));
  auto q = svc_->StreamChat(ai::CallContext::Background(), p, "M", Msgs({{"user", "hi"}}), nullptr);
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().message.find("401"), std::string::npos);
  auto logs = Logs("", 1);
  ASSERT_EQ(logs.size(), 1u);  // the failed opening is logged at once
  EXPECT_NE(logs[0].response.error.find("401"), std::string::npos);
}

TEST_F(ModelAccessTest, SyncChatEstimatesWhenNoUsageIsReported) {
  auto p = Provider("p1", {WindowedModel("M", 0, true)});
  fake_.Enqueue(ChatScript().Text("你好 world"));
  auto msgs = Msgs({{"system", "写作助手"}, {"user", "hello there"}});
  auto r = svc_->SyncChat(ai::CallContext::Background(), p, "M", msgs, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Content, "你好 world");
  // The estimate is taken over the content of the messages, each followed by a line break, without
  // the roles. The total is the sum of the two estimates.
  EXPECT_EQ(r->PromptTokens, filestore::estimateTokens("写作助手\nhello there\n"));
  EXPECT_EQ(r->CompletionTokens, filestore::estimateTokens("你好 world"));
  EXPECT_EQ(r->TotalTokens, r->PromptTokens + r->CompletionTokens);

  // As soon as the provider reports usage, its numbers replace the estimate, including the cached
  // part.
  fake_.Enqueue(ChatScript().Text("ok").Usage(30, 5, 35, 10));
  r = svc_->SyncChat(ai::CallContext::Background(), p, "M", msgs, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PromptTokens, 30);
  EXPECT_EQ(r->PromptTokensCached, 10);
}

TEST_F(ModelAccessTest, CallLogEntriesCountsRatesAndMetadata) {
  auto p = Provider("p1", {WindowedModel("M", 0, true)});
  auto novel = fs().GetDataPath();  // any novel id that is a plain path component
  (void)novel;
  // a stream with usage on its last text piece
  fake_.Enqueue(ChatScript().Texts({"甲", "乙"}).TextWithUsage("丙", 100, 3, 103, 40));
  auto q = svc_->StreamChat(WithLog("nov1", "chat_agent"), p, "M", Msgs({{"user", "hi"}}), nullptr);
  ASSERT_TRUE(q);
  DrainQueue(**q);
  auto logs = Logs("nov1", 1);
  ASSERT_EQ(logs.size(), 1u);
  // This refers into logs, which is assigned again further down, so the checks on e have to stay
  // before that second read.
  const auto& e = logs[0];
  EXPECT_EQ(e.novel_id, "nov1");
  EXPECT_EQ(e.provider_id, p.id);
  EXPECT_EQ(e.model, "M");
  EXPECT_EQ(e.response.content, "甲乙丙");
  EXPECT_TRUE(e.response.done);
  EXPECT_EQ(e.response.prompt_tokens, 100);
  EXPECT_EQ(e.response.total_tokens, 103);
  EXPECT_EQ(e.response.prompt_tokens_cached, 40);
  // The rate is a percentage of the prompt: 40 cached of 100 prompt tokens give 40.
  EXPECT_DOUBLE_EQ(e.response.cache_hit_rate, 40);
  EXPECT_EQ(e.metadata.source_type, "chat_agent");
  ASSERT_TRUE(e.request.messages);
  EXPECT_EQ((*e.request.messages)[0].content, "hi");

  // prompt 0 and completion 5 reported: taken as they are, no rate
  fake_.Enqueue(ChatScript().Text("x").Usage(0, 5, 5));
  ASSERT_TRUE(svc_->SyncChat(WithLog("nov1", "chapter_assets_analyze"), p, "M", Msgs({{"user", "q"}}), nullptr));
  logs = Logs("nov1", 2);
  ASSERT_EQ(logs.size(), 2u);
  // Entries come newest first, so index 0 is now the second call. Its prompt count stays at the
  // reported 0 and is not estimated, because the provider did report usage.
  EXPECT_EQ(logs[0].response.completion_tokens, 5);
  EXPECT_EQ(logs[0].response.prompt_tokens, 0);
  EXPECT_EQ(logs[0].response.cache_hit_rate, 0);

  // a stream that fails after text: the error and no content; no log context: the log of no novel
  fake_.Enqueue(ChatScript().Texts({"a", "b"}).ErrorEvent("overloaded"));
  q = svc_->StreamChat(ai::CallContext::Background(), p, "M", Msgs({{"user", "hi"}}), nullptr);
  ASSERT_TRUE(q);
  DrainQueue(**q);
  auto global = Logs("", 1);
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0].response.content, "");
  EXPECT_NE(global[0].response.error.find("overloaded"), std::string::npos);
  // Done means that the call is over, not that it went well; a failed stream sets it too, and the
  // error field tells the two apart.
  EXPECT_TRUE(global[0].response.done);
  // No estimate is made for a failed call, unlike a successful one that reports no usage.
  EXPECT_EQ(global[0].response.prompt_tokens, 0);
  EXPECT_EQ(global[0].metadata.source_type, "");
}

TEST_F(ModelAccessTest, EachEntryKeepsTheLogContextOfItsOwnCall) {
  auto p = Provider("p1", {WindowedModel("M", 0, true)});
  // The log context is shared and changes between calls, as in an agent loop. The stream has to
  // copy it when it opens; reading it when the entry is written would give iteration 2.
  auto log = std::make_shared<ai::LogContext>();
  log->NovelID = "nov2";
  log->SourceType = "chapter_generation";
  log->Iteration = 1;
  auto ctx = ai::CallContext::Background().WithLogContext(log);
  fake_.Enqueue(ChatScript().Text("a").Delay(150ms).Text("b"));
  auto m = svc_->GetChatModel(ctx, p, "M", &fs());
  ASSERT_TRUE(m);
  auto s = (*m)->Stream(ctx, Msgs({{"user", "hi"}}), nullptr);
  ASSERT_TRUE(s);
  log->Iteration = 2;  // the loop moves on while the first stream is still running
  // Recv has two ways to stop: a failed result, or a good result without a piece at the normal
  // end. Reading to the end lets the entry be written.
  while (true) {
    auto piece = (*s)->Recv();
    if (!piece || !*piece) break;
  }
  auto logs = Logs("nov2", 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].metadata.iteration, 1);
}

// A caller that closes its stream before the end still leaves the whole answer in the call log:
// the rest is read for the entry, also when the close comes while a read waits for a piece.
TEST_F(ModelAccessTest, AStreamClosedEarlyIsLoggedWhole) {
  auto p = Provider("p1", {WindowedModel("M", 0, true)});
  auto m = svc_->GetChatModel(ai::CallContext::Background(), p, "M", &fs());
  ASSERT_TRUE(m);
  struct Case {
    const char* novel;
    bool while_waiting;
  };
  for (const Case& tc : {Case{"nov1", false}, Case{"nov2", true}}) {
    SCOPED_TRACE(tc.novel);
    // The 200 ms delay leaves time to close the stream after the first piece, while the other two
    // are still to come.
    fake_.Enqueue(ChatScript().Text("甲").Delay(200ms).Texts({"乙", "丙"}));
    auto s = (*m)->Stream(WithLog(tc.novel, "chat_agent"), Msgs({{"user", "hi"}}), nullptr);
    ASSERT_TRUE(s);
    auto first = (*s)->Recv();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((**first).Content, "甲");
    if (tc.while_waiting) {
      std::thread closer([&] {
        // Aims the close at the read below while it waits; a close that comes first ends that read
        // as closed too, so a slow machine weakens the case but cannot fail it.
        std::this_thread::sleep_for(50ms);
        (*s)->Close();
      });
      auto next = (*s)->Recv();  // comes back with the next piece, as closed
      closer.join();
      // A read that is closed comes back as a failure, not as the normal end of a stream, and
      // every later read below does the same.
      EXPECT_FALSE(next);
    } else {
      (*s)->Close();
    }
    EXPECT_FALSE((*s)->Recv());
    auto logs = Logs(tc.novel, 1);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].response.content, "甲乙丙");
    // Closing early is the caller's choice and does not count as an error of the call, so the
    // error field stays empty.
    EXPECT_EQ(logs[0].response.error, "");
  }
}

TEST(CallLogEntryTest, EstimatesDurationAndMaskedKeys) {
  ai::CallLogInput in;
  in.ProviderID = "p";
  in.ModelName = "m";
  ai::ModelMessage asst;
  asst.Role = "assistant";
  ai::ModelToolCall tc;
  tc.ID = "c1";
  tc.Type = "function";
  tc.FunctionName = "create_provider";
  // The names differ in case and one key is nested; both secrets must go from the log. "api_key2"
  // merely starts like the key, so its value must stay.
  tc.Arguments = R"({"name":"x", "API_KEY": "sk-secret", "nested":{"Api_Key":"sk-2"},"api_key2":"keep"})";
  asst.ToolCalls = {tc};
  ai::ModelMessage user;
  user.Role = "user";
  user.Content = "你好 world";
  in.Messages = {user, asst};
  ai::CallLogOutcome out;
  out.Content = "回答";
  // The fraction is cut off and not rounded: 1999.9 ms are logged as 1999.
  out.Duration = std::chrono::duration<double, std::milli>(1999.9);
  out.PromptText = ai::buildPromptText(in.Messages);
  auto e = ai::BuildAILogEntry(in, out);
  EXPECT_EQ(e.response.duration_ms, 1999);
  // The assistant message has no content and adds just its line break, hence the two at the end.
  // The arguments of its tool call are not counted in the estimate.
  EXPECT_EQ(e.response.prompt_tokens, filestore::estimateTokens("你好 world\n\n"));
  EXPECT_EQ(e.response.completion_tokens, filestore::estimateTokens("回答"));
  EXPECT_EQ(e.response.total_tokens, e.response.prompt_tokens + e.response.completion_tokens);
  ASSERT_TRUE(e.request.messages);
  const std::string& logged = (*e.request.messages)[1].content;
  // A message that carries tool calls is logged as text, with a marker followed by the calls as a
  // JSON array.
  EXPECT_EQ(logged.rfind("[工具调用] [{", 0), 0u) << logged;
  EXPECT_EQ(logged.find("sk-secret"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("sk-2"), std::string::npos) << logged;
  EXPECT_NE(logged.find("keep"), std::string::npos) << logged;

  // No messages give an absent list, not an empty one.
  EXPECT_FALSE(ai::SchemaMessagesToAILog({}).has_value());
}

// One call's line keeps at most the answer bound of text: the answer first, then the request's
// messages in order, each cut between characters.
TEST(BuildAILogEntryTest, OneCallKeepsAtMostTheAnswerBound) {
  const size_t bound = ai::kMaxAnswerBytes;
  // Grown in steps of one 3-byte character, so it ends at half the bound or just past it. Two of
  // them cannot both fit in full.
  std::string big;
  while (big.size() < bound / 2) big += "字";
  // In the second case "ok" takes 2 bytes, the first prompt fits whole, the second gets the rest
  // rounded down to a multiple of 3 and the third gets nothing. In the third case the answer fills
  // the bound up to a whole character and "pp" takes the 2 bytes left over. That expects a bound
  // with remainder 2 when divided by 3, so another bound may need new numbers.
  struct Case {
    const char* name;
    std::vector<std::string> prompts;
    std::string answer;
    std::string error;
    std::vector<size_t> kept;  // bytes kept of each prompt
    size_t answer_kept;
  } cases[] = {
      {"small call", {"a", "b"}, "c", "", {1, 1}, 1},
      {"prompts past what the answer leaves", {big, big, "x"}, "ok", "", {big.size(), (bound - 2 - big.size()) / 3 * 3, 0}, 2},
      {"an answer past the bound", {"pp", "q"}, big + big + big, "", {2, 0}, bound / 3 * 3},
      {"a long error", {"p"}, "", std::string(bound + 10, 'e'), {0}, bound},
  };
  for (const auto& c : cases) {
    ai::CallLogInput in;
    for (const auto& p : c.prompts) {
      ai::ModelMessage m;
      m.Role = "user";
      m.Content = p;
      in.Messages.push_back(m);
    }
    ai::CallLogOutcome out;
    out.Content = c.answer;
    out.Error = c.error;
    auto e = ai::BuildAILogEntry(in, out);
    size_t total = 0;
    ASSERT_TRUE(e.request.messages) << c.name;
    // A message that got no room keeps its place with empty content, so the positions still match
    // those of the request.
    for (size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_EQ((*e.request.messages)[i].content.size(), c.kept[i]) << c.name << " " << i;
      EXPECT_TRUE(util::utf8::Valid((*e.request.messages)[i].content)) << c.name;
      total += (*e.request.messages)[i].content.size();
    }
    // A failed call has its text in the error field, which counts against the same bound as an
    // answer would.
    const std::string& kept = c.error.empty() ? e.response.content : e.response.error;
    EXPECT_EQ(kept.size(), c.answer_kept) << c.name;
    EXPECT_LE(total + kept.size(), bound) << c.name;
  }
}

TEST(MaskAPIKeysTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Matching ignores case and looks at key names, so the same word inside a value changes nothing.
  // An empty string and null stay as they are, a number becomes the quoted mask, and the spacing
  // around the colon is kept. Input that is not JSON comes back unchanged.
  const Case cases[] = {
      {R"({"api_key":"sk-1","name":"a"})", R"({"api_key":"****","name":"a"})"},
      {R"({"Api_Key" : "sk-1"})", R"({"Api_Key" : "****"})"},
      {R"({"API_KEY":""})", R"({"API_KEY":""})"},
      {R"({"api_key":null})", R"({"api_key":null})"},
      {R"({"a":{"api_key":12345}})", R"({"a":{"api_key":"****"}})"},
      {R"({"note":"api_key","x":"api_key: sk"})", R"({"note":"api_key","x":"api_key: sk"})"},
      {R"({"k":"\"api_key\"","api_key":"s\"k"})", R"({"k":"\"api_key\"","api_key":"****"})"},
      {"not json", "not json"},
  };
  for (const auto& c : cases) EXPECT_EQ(ai::MaskAPIKeys(c.in), c.out) << c.in;
}

TEST(ModelListTest, PathsStatusAndOrder) {
  FakeProvider fake;
  fake.SetModels({"b-model", "a-model"});
  ai::ModelCache models(std::make_shared<ai::Runtime>());
  // One slash at the end of the base URL is taken off before the path is added. With two, as tried
  // below, one remains and the path becomes /v1//models.
  auto r = models.GetAvailableModels(fake.BaseURL() + "/", "sk-list");
  ASSERT_TRUE(r) << r.error().message;
  // The provider's order is kept; the names are not sorted.
  EXPECT_EQ(*r, (std::vector<std::string>{"b-model", "a-model"}));
  auto req = fake.Requests("/models").back();
  EXPECT_EQ(req.path, "/v1/models");
  EXPECT_EQ(req.Header("Authorization").value_or(""), "Bearer sk-list");

  ASSERT_TRUE(models.GetAvailableModels(fake.BaseURL() + "//", ""));
  EXPECT_EQ(fake.Requests("/models").back().path, "/v1//models");
  // sent also with an empty key (the server's reader trims the trailing space)
  EXPECT_EQ(fake.Requests("/models").back().Header("Authorization").value_or("").rfind("Bearer", 0), 0u);

  // A good status without a data field means no models and is not an error, while a body that
  // cannot be parsed is one, as checked further down.
  fake.SetModelsReply(200, R"({"object":"list"})");
  auto empty = models.GetAvailableModels(fake.BaseURL(), "k");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A refusal carries the provider's words after the status, as the provider test shows them.
  struct Refusal {
    int status;
    std::string body, want;
  };
  // The wording depends on the body: a message inside an error object is used alone, an error text
  // and a message are joined with a colon, other text is shown as the body, and an empty body
  // leaves just the status. If the reply repeats the API key that was sent, the key is masked.
  const Refusal refusals[] = {
      {401, R"({"error":{"message":"Incorrect API key provided: sk-lis****"}})",
       "failed to get models: status 401, message: Incorrect API key provided: sk-lis****"},
      {413, R"({"error":"PayloadTooLargeError","message":"request entity too large"})",
       "failed to get models: status 413, message: PayloadTooLargeError: request entity too large"},
      {404, "404 page not found", "failed to get models: status 404, body: 404 page not found"},
      {401, "", "failed to get models: status 401"},
      {403, R"({"error":"key sk-list-key is not allowed"})",
       "failed to get models: status 403, message: key **** is not allowed"},
  };
  for (const auto& r : refusals) {
    fake.SetModelsReply(r.status, r.body);
    auto denied = models.GetAvailableModels(fake.BaseURL(), "sk-list-key");
    ASSERT_FALSE(denied) << r.body;
    EXPECT_EQ(denied.error().message, r.want);
  }

  // a lone surrogate escape in a model id reads as U+FFFD
  fake.SetModelsReply(200, R"({"data":[{"id":"m\ud83d"},{"id":"\ud83d\ude00"}]})");
  // The second id is a full surrogate pair and becomes one character. The broken first id must not
  // make the whole list fail.
  auto odd = models.GetAvailableModels(fake.BaseURL(), "k");
  ASSERT_TRUE(odd) << odd.error().message;
  EXPECT_EQ(*odd, (std::vector<std::string>{"m\xEF\xBF\xBD", "😀"}));

  fake.SetModelsReply(200, "{broken");
  EXPECT_FALSE(models.GetAvailableModels(fake.BaseURL(), "k"));

  // An empty base URL lists at the engine's default endpoint.
  fake.SetModels({"m"});
  ai::ModelCache at_default(std::make_shared<ai::Runtime>(), nullptr, fake.BaseURL());
  auto listed = at_default.GetAvailableModels("", "k");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, std::vector<std::string>{"m"});
  EXPECT_EQ(fake.Requests("/models").back().path, "/v1/models");
}

TEST_F(ModelAccessTest, ProviderTestSendsTwoMessagesAndReportsFailure) {
  auto p = Provider("p1", {WindowedModel("M", 0, true)});
  // Nothing is queued for this call, so the fake provider's standard reply counts as a working
  // connection.
  EXPECT_TRUE(svc_->Models().TestProviderConnection(ai::CallContext::Background(), p, "M"));
  auto body = fake_.ChatRequests().back().json;
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], "You are a helpful assistant.");
  EXPECT_EQ(body["messages"][1]["content"], "Hi");
  EXPECT_FALSE(body.contains("temperature"));
  fake_.Enqueue(ChatScript().Status(403, R"({"error":{"message":"forbidden"}})"));
  EXPECT_FALSE(svc_->Models().TestProviderConnection(ai::CallContext::Background(), p, "M"));
}

// The script pauses for 120 seconds and Stop must return within 60, so passing shows that the wait
// was cut short and not sat out.
TEST_F(ModelAccessTest, StopCancelsRunningCallsAndJoinsThreads) {
  auto p = Provider("p1", {WindowedModel("M", 0, true)});
  fake_.Enqueue(ChatScript().Text("a").Delay(120s).Text("b"));
  auto q = svc_->StreamChat(ai::CallContext::Background(), p, "M", Msgs({{"user", "hi"}}), nullptr);
  ASSERT_TRUE(q);
  // Taking the first piece makes sure that the stream is running and inside its pause before Stop
  // is called.
  ASSERT_EQ((*q)->Pop()->Content, "a");
  auto start = std::chrono::steady_clock::now();
  svc_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(svc_->GetRuntime()->Active(), 0u);
  // The queue can still be read after Stop: a waiting reader gets a closing piece with the reason
  // and does not hang.
  auto last = (*q)->Pop();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Done);
  EXPECT_EQ(last->Error, "context canceled");
  // later calls fail at once
  EXPECT_FALSE(svc_->StreamChat(ai::CallContext::Background(), p, "M", Msgs({{"user", "hi"}}), nullptr));
}

}  // namespace
