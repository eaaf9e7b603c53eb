// The conversation context manager: the threshold rule shared by the gauge and the compression,
// loading a stored session, the history as model messages, compression against the fake
// provider with the stored session rewritten, and the summary cut.
#include "ai/agents/conversation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/services.h"
#include "ai/tokenizer/tokenizer.h"
#include "filestore/chat_sessions.h"
#include "filestore/providers.h"
#include "filestore/tokens.h"
#include "support/fake_provider.h"
#include "support/store_fixture.h"
#include "util/utf8.h"

namespace ai {
namespace {

using testing_support::ChatScript;
using testing_support::FakeProvider;

// Usable is 80% of the window and the threshold is 70% of usable, each rounded down. For 8192,
// 6553.6 becomes 6553, and 70% of that, 4587.1, becomes 4587. A window of 0, meaning none is
// known, gives 0 for both.
TEST(ContextThreshold, TableOfWindows) {
  struct Row {
    int64_t window, usable, threshold;
  };
  for (const Row& r : std::vector<Row>{{32000, 25600, 17920},
                                       {100000, 80000, 56000},
                                       {128000, 102400, 71680},
                                       {8192, 6553, 4587},
                                       {0, 0, 0}}) {
    SCOPED_TRACE(r.window);
    EXPECT_EQ(UsableContextTokens(r.window), r.usable);
    EXPECT_EQ(CompressionThreshold(r.window), r.threshold);
  }
}

// Reaching the threshold exactly already counts: 17919 of 32000 does not compress, 17920 does. A
// window of 0 has a threshold of 0 as well, yet 999999 used tokens must not trigger anything, so
// that case has to be handled apart from the plain comparison.
TEST(ContextThreshold, GaugeBelowAtAndAboveTheThreshold) {
  struct Row {
    int64_t used, window;
    bool will;
  };
  for (const Row& r : std::vector<Row>{{17919, 32000, false},
                                       {17920, 32000, true},
                                       {17921, 32000, true},
                                       {4586, 8192, false},
                                       {4587, 8192, true},
                                       {999999, 0, false}}) {
    SCOPED_TRACE(std::to_string(r.used) + "/" + std::to_string(r.window));
    auto e = MakeContextUsage(r.used, r.window);
    EXPECT_EQ(e.UsedTokens, r.used);
    EXPECT_EQ(e.TotalTokens, r.window);
    EXPECT_EQ(e.MaxTokens, UsableContextTokens(r.window));
    EXPECT_EQ(e.WillCompress, r.will);
    EXPECT_EQ(ReachesCompressionThreshold(r.used, r.window), r.will);
  }
  // The dump is compared as text, so key names and their order are both fixed. max_tokens carries
  // the usable 25600, while total_tokens carries the whole window of 32000.
  EXPECT_EQ(util::json::Dump(ToJSON(MakeContextUsage(17920, 32000))),
            R"({"used_tokens":17920,"total_tokens":32000,"max_tokens":25600,"will_compress":true})");
}

// Each test gets a store with novel "n1" and a provider that points at the fake server. provider_
// is handed straight to CompressContext and is not written to the store here.
class ConversationTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    filestore::Novel n;
    n.id = "n1";  // the sessions' novel
    ASSERT_TRUE(filestore::CreateNovel(fs(), n));
    svc_ = std::make_unique<Services>(&fs());
    provider_.id = "p1";
    provider_.name = "fake";
    provider_.baseUrl = fake_.BaseURL();
    provider_.apiKey = "sk-conv";
    provider_.isActive = true;
  }
  void TearDown() override { svc_->Stop(); }
  // A stored session with messages m1..mn, each stored with the given token count.
  filestore::ChatSession MakeSession(int n, int64_t tokens, const std::string& summary = "") {
    filestore::ChatSession s;
    s.novel_id = "n1";
    s.title = "t";
    EXPECT_TRUE(filestore::CreateChatSession(fs(), s));
    for (int i = 1; i <= n; ++i) {
      filestore::ChatMsg m;
      m.role = i % 2 ? "user" : "assistant";
      m.content = "m" + std::to_string(i);
      // The stored count has nothing to do with the short text. That lets a test reach a threshold
      // of thousands of tokens with contents such as "m1", and shows whether stored counts are
      // used.
      m.tokens = tokens;
      EXPECT_TRUE(filestore::AppendChatMessage(fs(), "n1", s.id, m));
    }
    if (!summary.empty()) {
      filestore::ChatSessionChanges c;
      c.context_summary = summary;
      EXPECT_TRUE(filestore::UpdateChatSession(fs(), "n1", s.id, c));
    }
    // The session is read back after the writes, so the returned copy holds the ids and creation
    // times that later checks compare with.
    auto got = filestore::GetChatSession(fs(), "n1", s.id);
    EXPECT_TRUE(got);
    return *got;
  }
  // The manager is bound to the stored session but takes its messages from the copy passed in. A
  // test can therefore edit that copy first, and the manager sees the edit while the store does
  // not.
  ConversationManager Loaded(const filestore::ChatSession& s, int64_t window) {
    auto m = NewConversationManager(&fs(), s.novel_id, s.id, &svc_->Models());
    m.LoadFromChatSession(&s);
    m.SetContextWindow(window);
    return m;
  }
  filestore::ChatSession Stored(const std::string& id) {
    auto got = filestore::GetChatSession(fs(), "n1", id);
    EXPECT_TRUE(got);
    return got ? *got : filestore::ChatSession{};
  }
  // Entry 0 of the request is the system prompt of the summariser; entry 1 is the text with the
  // conversation to be summarised.
  std::string SummaryRequestText(size_t i) {
    return fake_.ChatRequests().at(i).json["messages"][1]["content"];
  }

  FakeProvider fake_;
  std::unique_ptr<Services> svc_;
  filestore::AIProvider provider_;
};

// The total is the estimate for the summary plus 7 + 0 + 7 = 14. A manager made with empty ids
// ignores the session handed to it, yet still counts what AddMessage puts in.
TEST_F(ConversationTest, LoadKeepsStoredCountsAndUnboundManagersIgnoreSessions) {
  auto s = MakeSession(3, 7, "旧的摘要");
  s.messages[1].tokens = 0;  // a message stored with 0 counts 0, it is not counted again
  auto m = Loaded(s, 32000);
  EXPECT_EQ(m.TotalTokens(), filestore::estimateTokens("旧的摘要") + 14);
  ASSERT_EQ(m.Messages().size(), 3u);
  EXPECT_EQ(m.Messages()[2].Content, "m3");

  auto unbound = NewConversationManager(&fs(), "", "");
  unbound.LoadFromChatSession(&s);
  EXPECT_TRUE(unbound.Messages().empty());
  EXPECT_EQ(unbound.TotalTokens(), 0);
  unbound.AddMessage("system", "导演说");
  EXPECT_EQ(unbound.TotalTokens(), tokenizer::EstimateTokens("导演说"));
}

// On a bound manager AddMessage also writes to the stored session, where the message receives an
// id. The new text is estimated and added to the stored count of 5.
TEST_F(ConversationTest, BoundAddMessageStoresTheMessage) {
  auto s = MakeSession(1, 5);
  auto m = Loaded(s, 32000);
  m.AddMessage("assistant", "好的");
  auto stored = Stored(s.id);
  ASSERT_EQ(stored.messages.size(), 2u);
  EXPECT_EQ(stored.messages[1].content, "好的");
  EXPECT_FALSE(stored.messages[1].id.empty());
  EXPECT_EQ(m.TotalTokens(), 5 + tokenizer::EstimateTokens("好的"));
}

// No store is needed to build messages. The prompt comes first, and only "assistant" keeps its
// role: "system" and "tool" entries of the history both go out as "user".
TEST_F(ConversationTest, BuildMessagesLaysOutSummaryAndRoles) {
  auto m = NewConversationManager(nullptr, "", "");
  m.AddMessage("system", "a");
  m.AddMessage("assistant", "b");
  m.AddMessage("tool", "c");
  auto msgs = m.BuildMessages("提示");
  ASSERT_EQ(msgs.size(), 4u);  // no summary message for an empty summary
  EXPECT_EQ(msgs[0].Role, "system");
  EXPECT_EQ(msgs[0].Content, "提示");
  EXPECT_EQ(msgs[1].Role, "user");
  EXPECT_EQ(msgs[2].Role, "assistant");
  EXPECT_EQ(msgs[3].Role, "user");

  // A summary takes a second system message between the prompt and the history, so one stored
  // message gives three in all. The window of 0 has no influence on this.
  auto s = MakeSession(1, 1, "S");
  msgs = Loaded(s, 0).BuildMessages("p");
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].Role, "system");
  EXPECT_EQ(msgs[1].Content, "以下是之前对话的摘要：\nS");
}

TEST_F(ConversationTest, NothingHappensWithoutAWindowBelowTheThresholdOrWithTenMessages) {
  struct Row {
    int messages;
    int64_t tokens_each, window;
  };
  // 32000: threshold 17920
  for (const Row& r : std::vector<Row>{{12, 100000, 0}, {11, 1629, 32000}, {10, 1792, 32000}}) {
    SCOPED_TRACE(r.messages);
    auto s = MakeSession(r.messages, r.tokens_each);
    auto m = Loaded(s, r.window);
    EXPECT_TRUE(m.CompressContext(CallContext::Background(), provider_, "M"));
    EXPECT_EQ(m.Messages().size(), static_cast<size_t>(r.messages));
    EXPECT_EQ(Stored(s.id).messages.size(), static_cast<size_t>(r.messages));
  }
  EXPECT_TRUE(fake_.ChatRequests().empty());
}

// Of m1 to m12 the last five, m8 to m12, stay as they are, and m1 to m7 go to the model for the
// summary. Manager and stored session must agree afterwards.
TEST_F(ConversationTest, CompressionSummarisesAllButTheLastFiveAndRewritesTheSession) {
  auto s = MakeSession(12, 1500);  // 18000 >= 17920
  auto m = Loaded(s, 32000);
  ASSERT_TRUE(m.ShouldCompress());
  fake_.Enqueue(ChatScript().Text("第一次摘要"));
  ASSERT_TRUE(m.CompressContext(CallContext::Background(), provider_, "M"));

  auto req = fake_.ChatRequests().at(0).json;
  EXPECT_EQ(req["temperature"], 0.3);
  EXPECT_EQ(req["max_tokens"], 1200);
  EXPECT_FALSE(req.contains("top_p"));
  EXPECT_EQ(req["messages"][0]["content"], "你是一个摘要助手，负责将对话历史压缩为简洁的摘要。");
  std::string text = SummaryRequestText(0);
  EXPECT_NE(text.find("摘要应控制在1000字以内。"), std::string::npos);
  EXPECT_NE(text.find("对话历史：\n用户：m1\n助手：m2\n"), std::string::npos);
  EXPECT_NE(text.find("用户：m7\n"), std::string::npos);
  EXPECT_EQ(text.find("m8"), std::string::npos);

  EXPECT_EQ(m.Summary(), "第一次摘要");
  ASSERT_EQ(m.Messages().size(), 5u);
  EXPECT_EQ(m.Messages()[0].Content, "m8");
  // The new total replaces the seven summarised counts by the estimate of the summary, while the
  // five kept messages retain their stored 1500.
  EXPECT_EQ(m.TotalTokens(), tokenizer::EstimateTokens("第一次摘要") + 5 * 1500);

  auto stored = Stored(s.id);
  EXPECT_EQ(stored.context_summary, "第一次摘要");
  ASSERT_EQ(stored.messages.size(), 5u);
  // Index 7 of the old session is m8, the first one kept. Equal ids and times down to the
  // nanosecond show that the rewrite carries the messages over and does not create them anew.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(stored.messages[i].id, s.messages[7 + i].id);
    EXPECT_EQ(stored.messages[i].content, s.messages[7 + i].content);
    EXPECT_EQ(stored.messages[i].tokens, 1500);
    EXPECT_EQ(stored.messages[i].created_at.FormatNano(), s.messages[7 + i].created_at.FormatNano());
  }

  // a second compression keeps the first summary ahead of the new one
  for (int i = 0; i < 6; ++i) m.AddMessage("user", "追加" + std::to_string(i));
  // Five kept and six added messages make 11, enough to compress. A window of 1000 has a threshold
  // of 560, which the kept 5 * 1500 tokens pass by far. Loading from the store also proves that
  // the first compression was saved in usable form.
  auto again = Loaded(Stored(s.id), 1000);
  ASSERT_TRUE(again.ShouldCompress());
  fake_.Enqueue(ChatScript().Text("第二次"));
  ASSERT_TRUE(again.CompressContext(CallContext::Background(), provider_, "M"));
  EXPECT_EQ(Stored(s.id).context_summary, "之前的摘要：\n第一次摘要\n\n新的摘要：\n第二次");
  EXPECT_EQ(Stored(s.id).messages.size(), 5u);
}

// The manager knows m1 to m11 and summarises m1 to m6. The extra message exists only in the store,
// so the rewrite must start from the session as stored at that moment; writing back the manager's
// own list would lose it. Five kept plus one gives 6.
TEST_F(ConversationTest, CompressionKeepsMessagesStoredAfterTheManagerLoaded) {
  auto s = MakeSession(11, 2000);
  auto m = Loaded(s, 32000);
  // another turn stores its message while this one waits for the summary
  filestore::ChatMsg other;
  other.role = "user";
  other.content = "另一轮的消息";
  ASSERT_TRUE(filestore::AppendChatMessage(fs(), "n1", s.id, other));
  fake_.Enqueue(ChatScript().Text("摘要"));
  ASSERT_TRUE(m.CompressContext(CallContext::Background(), provider_, "M"));
  auto stored = Stored(s.id);
  ASSERT_EQ(stored.messages.size(), 6u);
  EXPECT_EQ(stored.messages[0].content, "m7");
  EXPECT_EQ(stored.messages[5].content, "另一轮的消息");
}

// The summary has to succeed before anything is changed. Comparing the whole encoded session, not
// just its message count, catches a partial write of any field.
TEST_F(ConversationTest, FailedSummaryLeavesManagerAndSessionAlone) {
  auto s = MakeSession(11, 2000, "旧");
  auto m = Loaded(s, 32000);
  auto before = filestore::EncodeChatSession(Stored(s.id));
  fake_.Enqueue(ChatScript().Status(500, R"({"error":{"message":"boom"}})"));
  auto st = m.CompressContext(CallContext::Background(), provider_, "M");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("failed to generate summary: ", 0), 0u) << st.error().message;
  EXPECT_EQ(m.Messages().size(), 11u);
  EXPECT_EQ(m.Summary(), "旧");
  EXPECT_EQ(filestore::EncodeChatSession(Stored(s.id)), before);
}

TEST(TruncateTextToTokens, KeepsTheEndBehindANote) {
  std::string text;
  for (int i = 0; text.size() < 12000; ++i) text += "第" + std::to_string(i) + "段 the story goes on。";
  // The text must be clearly over the limit of 1000 tokens, or nothing would be cut and the checks
  // below would have no note to find.
  auto count = tokenizer::CountTokens("gpt-3.5-turbo", text);
  ASSERT_TRUE(count);
  ASSERT_GT(*count, 1500);
  std::string out = TruncateTextToTokens(text, 1000);
  const std::string head = "\n> （前";
  ASSERT_EQ(out.rfind(head, 0), 0u);
  size_t end = out.find("字已省略以适应上下文窗口限制）\n");
  ASSERT_NE(end, std::string::npos);
  std::string tail = out.substr(end + std::string("字已省略以适应上下文窗口限制）\n").size());
  // What follows the note must be the exact end of the text, and the number inside the note must
  // equal the characters dropped, counted as UTF-8 characters and not bytes.
  EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0);
  EXPECT_EQ(std::stoll(out.substr(head.size(), end - head.size())),
            static_cast<int64_t>(util::utf8::Count(text) - util::utf8::Count(tail)));
  auto kept = tokenizer::CountTokens("gpt-3.5-turbo", tail);
  ASSERT_TRUE(kept);
  // One token of slack is allowed, since a tail counted by itself can be split into tokens
  // differently at its cut edge.
  EXPECT_LE(*kept, 1001);

  // A text within the limit comes back untouched and without a note, even when this byte offset
  // falls inside a character. A limit of 0 means no limit.
  EXPECT_EQ(TruncateTextToTokens(tail.substr(tail.size() / 2), 1000), tail.substr(tail.size() / 2));
  EXPECT_EQ(TruncateTextToTokens(text, 0), text);
}

}  // namespace
}  // namespace ai
