// The assistant agent: the context window, the system prompt, attachments within their budget,
// and whole turns against the fake provider (compression notices, the gauge, the tool sets).
#include "ai/agents/assistant.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ai/prompts/manager.h"
#include "ai/services.h"
#include "ai/tokenizer/tokenizer.h"
#include "filestore/chat_sessions.h"
#include "filestore/novels.h"
#include "scripted_model.h"
#include "support/fake_provider.h"
#include "support/store_fixture.h"
#include "util/utf8.h"

namespace ai {
namespace {

using testing_support::ChatScript;
using testing_support::FakeProvider;

// Checks how the chat agent builds a request, first with the pure parts and then with whole turns.
// The window lookup and the attachment folding are called directly, with no store behind the
// agent. The fixture then stores a session, queues scripted replies in a fake provider and runs
// one turn; the test reads back the events, the requests the fake received and the stored session.
// Scripts answer requests in the order they were queued, so a turn that compresses needs the
// summary's script before the answer's.
filestore::AIModel Model(const std::string& name, int64_t window, bool vision = false) {
  filestore::AIModel m;
  m.name = name;
  m.context_window = window;
  m.supports_vision = vision;
  m.type = "chat";
  return m;
}

TEST(ResolveContextWindow, Table) {
  filestore::AIProvider p;
  // The order of the entries matters. "b" is listed twice so that the lookup has to pass over the
  // entry with a window of 0 and reach 64000, and "B" differs from it only in case.
  p.models = std::vector<filestore::AIModel>{Model("a", 0), Model("b", 0),     Model("b", 64000),
                                             Model("B", 9), Model("glm-4", 0), Model("gpt-4", 65536)};
  struct Row {
    const filestore::AIProvider* provider;
    std::string model;
    int64_t want;
  };
  // No provider or no model name gives 32000, while a name that is found nowhere gives 100000. A
  // configured window above 0 wins even when it is tiny: "B" gives 9, with no lower limit applied.
  for (const Row& r : std::vector<Row>{{nullptr, "b", 32000},
                                       {&p, "", 32000},
                                       {&p, "zzz", 100000},
                                       {&p, "a", 100000},  // only a window of 0
                                       {&p, "b", 64000},   // the first with a window above 0
                                       {&p, "B", 9},       // letter case counts
                                       {&p, "glm-4", 128000},            // a window of 0: the model table's
                                       {&p, "gpt-4", 65536},             // configured, over the table's 8192
                                       {&p, "qwen-max-latest", 32768}}) {  // not listed: the table's row
    SCOPED_TRACE(r.model);
    EXPECT_EQ(ResolveContextWindow(r.provider, r.model), r.want);
  }
}

// One user message of `text`, the attachments folded in under `window`.
std::vector<ModelMessage> Fold(const std::string& text, const std::vector<Attachment>& atts, int64_t window) {
  // The user's message has to come last, since attachments are folded only into a closing user
  // message. The system message before it puts the result at index 1.
  std::vector<ModelMessage> msgs(2);
  msgs[0].Role = "system";
  msgs[1].Role = "user";
  msgs[1].Content = text;
  return ChatAgent(nullptr).processAttachments(msgs, atts, window);
}

// A text of about n tokens (one Han character is one token).
std::string Han(size_t n) {
  // Each character takes three bytes in UTF-8, so Han(n) is 3n bytes long. The cuts checked below
  // are counted in bytes, not in characters.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "字";
  return s;
}

TEST(ProcessAttachments, ImageAndShortMessageAreNotShortened) {
  // The fields of an attachment are given by position: id, name, type, MIME type and content. Of a
  // data URL only what follows the comma reaches the part.
  auto out = Fold("看图", {{"1", "p.png", "image", "image/png", "data:image/png;base64,QUJD"}}, 32000);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].Role, "user");
  // Once there are parts the text moves into the first of them, and the plain content is left
  // empty so that it is not sent twice.
  EXPECT_EQ(out[1].Content, "");
  ASSERT_EQ(out[1].UserInputMultiContent.size(), 2u);
  EXPECT_EQ(out[1].UserInputMultiContent[0].Type, "text");
  EXPECT_EQ(out[1].UserInputMultiContent[0].Text, "看图");
  const auto& img = out[1].UserInputMultiContent[1];
  EXPECT_EQ(img.Type, "image_url");
  EXPECT_EQ(img.ImageBase64, "QUJD");
  EXPECT_EQ(img.MimeType, "image/png");
  EXPECT_EQ(img.Detail, "auto");
  // without "," the whole content is the data
  out = Fold("", {{"1", "p.png", "image", "image/png", "QUJD"}}, 32000);
  ASSERT_EQ(out[1].UserInputMultiContent.size(), 1u);  // an empty message gives no text part
  EXPECT_EQ(out[1].UserInputMultiContent[0].ImageBase64, "QUJD");
}

TEST(ProcessAttachments, TextsOverTheBudgetAreCutInOrder) {
  // 32000: budget 7680; the message counts 10, so 7670 remain for the texts
  std::string first = Han(20000), second = Han(5000);
  auto out = Fold(Han(10),
                  {{"1", "a.txt", "text", "text/plain", first}, {"2", "b.txt", "text", "text/plain", second}},
                  32000);
  const auto& parts = out[1].UserInputMultiContent;
  ASSERT_EQ(parts.size(), 3u);
  // The cut allows two bytes for each remaining token: 7670 * 2 = 15340 of the 60000 bytes. The
  // notice gives the original length in characters, 20000.
  EXPECT_EQ(parts[1].Text, "--- 附件: a.txt ---\n" + first.substr(0, 15340) +
                               "\n\n> （内容已截断，原文共 20000 字）" + "\n--- 附件结束 ---");
  // The first text has used up the budget, yet the second still gets its first 200 bytes. Being
  // late in the order shortens a text but does not remove it.
  EXPECT_EQ(parts[2].Text, "--- 附件: b.txt ---\n" + second.substr(0, 200) +
                               "\n\n> （内容已截断，原文共 5000 字）\n--- 附件结束 ---");
}

TEST(ProcessAttachments, SmallTextsKeepWholeAndOtherTypesAreLeftOut) {
  std::string small(150, 'x');  // 150 bytes: never noted, however little budget is left
  // Han(9000) alone is more than the 7670 tokens left after the message, so nothing remains for
  // s.txt. Its 150 bytes are under the 200 that a text gets in any case, so it stays whole and
  // carries no notice.
  auto out = Fold(Han(10),
                  {{"1", "big.txt", "text", "", Han(9000)},
                   {"2", "s.txt", "text", "", small},
                   {"3", "f.pdf", "pdf", "", "zzz"}},
                  32000);
  const auto& parts = out[1].UserInputMultiContent;
  // The three parts are the message, big.txt and s.txt; the pdf leaves no part and no note.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].Text, "--- 附件: s.txt ---\n" + small + "\n--- 附件结束 ---");
  // the last message is not the user's: nothing changes
  std::vector<ModelMessage> msgs(1);
  msgs[0].Role = "assistant";
  msgs[0].Content = "x";
  auto same = ChatAgent(nullptr).processAttachments(msgs, {{"1", "a", "text", "", "t"}}, 32000);
  EXPECT_TRUE(same[0].UserInputMultiContent.empty());
  EXPECT_EQ(same[0].Content, "x");
  // only unsupported attachments: the message stays plain
  out = Fold("hi", {{"1", "f.pdf", "pdf", "", "zzz"}}, 32000);
  EXPECT_EQ(out[1].Content, "hi");
  EXPECT_TRUE(out[1].UserInputMultiContent.empty());
}

class AssistantTest : public testing_support::NovelTest {
 protected:
  // The base fixture goes first because the services are built on its store. The provider points
  // at the fake's address, so the turns make real requests to it.
  void SetUp() override {
    NovelTest::SetUp();
    ASSERT_TRUE(prompts::InitDefaultManagerFromEmbed());
    svc_ = std::make_unique<Services>(&fs());
    provider_.id = "p1";
    provider_.name = "fake";
    provider_.baseUrl = fake_.BaseURL();
    provider_.apiKey = "sk-asst";
    provider_.isActive = true;
    // The 1000-token window of "small" puts the compression threshold at 560, which a few short
    // messages can reach. "M" has room enough to stay clear of it.
    provider_.models = std::vector<filestore::AIModel>{Model("small", 1000), Model("M", 32000)};
  }
  void TearDown() override { svc_->Stop(); }
  // Stores a session of n messages, m1 to mn, that begins with the user and alternates, so an odd
  // n ends with the user's message. Each one carries the given token count whatever its text,
  // which lets a test set the total exactly.
  filestore::ChatSession Session(const std::string& novel_id, int n, int64_t tokens) {
    filestore::ChatSession s;
    s.novel_id = novel_id;
    s.title = "t";
    EXPECT_TRUE(filestore::CreateChatSession(fs(), s));
    for (int i = 1; i <= n; ++i) {
      filestore::ChatMsg m;
      m.role = i % 2 ? "user" : "assistant";
      m.content = "m" + std::to_string(i);
      m.tokens = tokens;
      EXPECT_TRUE(filestore::AppendChatMessage(fs(), novel_id, s.id, m));
    }
    // Read back from the store because the local s never receives the appended messages.
    return *filestore::GetChatSession(fs(), novel_id, s.id);
  }
  // Builds a new agent for each turn, so nothing carries over between turns except what the store,
  // the services and the event log hold.
  util::Result<ToolLoopResult> Turn(const filestore::ChatSession& s, const std::string& model,
                                    const std::vector<Attachment>& atts = {}) {
    return ChatAgent(&fs(), &svc_->Models()).ChatWithTools(CallContext::Background(), s, provider_, model, GenerationOptions{},
                                          atts, events_.Callback());
  }
  std::set<std::string> ToolNames(size_t request) {
    std::set<std::string> out;
    // Held in a local so that the JSON the loop walks outlives the range expression. at() throws
    // when the turn made fewer requests than expected.
    auto requests = fake_.ChatRequests();
    for (const auto& t : requests.at(request).json["tools"]) out.insert(t["function"]["name"]);
    return out;
  }

  FakeProvider fake_;
  std::unique_ptr<Services> svc_;
  filestore::AIProvider provider_;
  testing::EventLog events_;
};

TEST_F(AssistantTest, SystemPromptForTheGeneralChatADeletedNovelAndALongDescription) {
  ChatAgent agent(&fs());
  // An empty novel id selects the general chat. Tool names tell the templates apart:
  // list_providers appears here, while query_assets belongs to the novel's prompt.
  std::string general = agent.BuildSystemPrompt("", "");
  EXPECT_NE(general.find("list_providers"), std::string::npos);
  EXPECT_EQ(general.find("query_assets"), std::string::npos);

  // An id with no novel behind it still selects the novel template; only the line about the linked
  // novel drops out, and the summary is kept.
  std::string gone = agent.BuildSystemPrompt("no-such-novel", "之前谈过第三章");
  EXPECT_NE(gone.find("query_assets"), std::string::npos);  // the novel template
  EXPECT_EQ(gone.find("当前关联的小说"), std::string::npos);
  EXPECT_NE(gone.find("以下是之前对话的摘要：\n之前谈过第三章"), std::string::npos);

  auto n = filestore::GetNovel(fs(), novel_);
  ASSERT_TRUE(n);
  n->genre = "玄幻";
  n->description = std::string(299, 'd') + "字";  // 302 bytes: the cut falls inside the character
  // The agent looks the novel up by id, so the change has to be stored before the prompt is built.
  ASSERT_TRUE(filestore::UpdateNovel(fs(), *n));
  std::string with = agent.BuildSystemPrompt(novel_, "");
  EXPECT_NE(with.find("当前关联的小说：《书》（ID：" + novel_ + "），类型：玄幻"), std::string::npos);
  // The description is cut at 300 bytes: the 299 letters and the first byte of the three-byte
  // character, then the dots.
  EXPECT_NE(with.find("简介：" + std::string(299, 'd') + std::string("字").substr(0, 1) + "..."),
            std::string::npos);
}

TEST_F(AssistantTest, SystemPromptFallsBackWhenNoTemplateCanBeRendered) {
  // The manager is shared by the whole process, so the old one is put back at the end. The checks
  // between are EXPECT, which do not return on failure, so the restore is still reached.
  auto old = prompts::SwapDefaultManagerForTesting(nullptr);
  ChatAgent agent(&fs());
  EXPECT_EQ(agent.BuildSystemPrompt(novel_, "S"),
            "你是「Quillory」的 AI "
            "创作助手。\n\n\n以下是之前对话的摘要：\nS\n你可以使用工具来查询和管理小说数据。");
  EXPECT_EQ(agent.BuildSystemPrompt("", ""),
            "你是「Quillory」的 AI 助手。你可以帮助用户管理小说项目、配置 AI 模型、查询系统信息等。\n\n"
            "你可以使用工具来执行操作，包括管理小说、配置AI模型和查询系统信息。");
  prompts::SwapDefaultManagerForTesting(old);
}

TEST_F(AssistantTest, LongSessionIsCompressedBeforeTheGaugeAndTheAnswer) {
  auto s = Session(novel_, 11, 60);  // 660 >= 560, the threshold of a 1000-token window
  // The first script answers the summary request and the second the turn itself; swapped, the
  // answer would be stored as the summary.
  fake_.Enqueue(ChatScript().Text("摘要"));
  fake_.Enqueue(ChatScript().Text("答").Usage(5, 1, 6));
  auto r = Turn(s, "small");
  ASSERT_TRUE(r) << r.error().message;
  auto events = events_.Events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].type, "compressing");
  EXPECT_EQ(events[1].type, "compressed");
  EXPECT_EQ(events[2].type, "context_usage");
  // The gauge is taken after compression: the summary's estimate plus five kept messages of 60, so
  // about 302 of 1000 instead of 660.
  EXPECT_EQ(util::json::Dump(events[2].data),
            util::json::Dump(ToJSON(MakeContextUsage(tokenizer::EstimateTokens("摘要") + 5 * 60, 1000))));
  // the answer's request: the system prompt, the new summary, the five kept messages
  auto msgs = fake_.ChatRequests().at(1).json["messages"];
  ASSERT_EQ(msgs.size(), 7u);
  EXPECT_EQ(msgs[1]["content"], "以下是之前对话的摘要：\n摘要");
  // With eleven messages and five kept, m1 to m6 went into the summary and m7 is the oldest left.
  EXPECT_EQ(msgs[2]["content"], "m7");
  // The shortening is stored too, not just applied to this request. The count is five and not six
  // because the turn itself does not append its answer.
  EXPECT_EQ(filestore::GetChatSession(fs(), novel_, s.id)->messages.size(), 5u);
  EXPECT_EQ(ToolNames(1).size(), 25u);
  EXPECT_TRUE(ToolNames(1).count("query_semantic_content"));
}

TEST_F(AssistantTest, TenMessagesAtTheThresholdAreNotCompressed) {
  // Ten messages are too few to compress even with the tokens at the threshold; the test above has
  // eleven.
  auto s = Session(novel_, 10, 56);  // exactly 560
  fake_.Enqueue(ChatScript().Text("答"));
  ASSERT_TRUE(Turn(s, "small"));
  auto events = events_.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].type, "context_usage");
  // The gauge's flag looks at the tokens alone, so it reads true although this turn did not
  // compress.
  EXPECT_EQ(events[0].data["will_compress"], true);
  EXPECT_EQ(fake_.ChatRequests().size(), 1u);
}

TEST_F(AssistantTest, FailedCompressionWarnsAndTheTurnGoesOn) {
  auto s = Session(novel_, 11, 60);
  fake_.Enqueue(ChatScript().Status(500, R"({"error":{"message":"busy"}})"));
  fake_.Enqueue(ChatScript().Text("答"));
  ASSERT_TRUE(Turn(s, "small"));
  auto types = events_.Types();
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], "compressing");
  EXPECT_EQ(types[1], "warning");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // provider's own wording open.
  EXPECT_EQ(
      events_.Events()[1].data.get<std::string>().rfind("上下文压缩失败: failed to generate summary: ", 0),
      0u);
  EXPECT_EQ(types[2], "context_usage");
  // The failed summary is not tried again: the second request is already the answer's, with the
  // history uncut.
  EXPECT_EQ(fake_.ChatRequests().at(1).json["messages"].size(), 12u);  // system + all eleven
}

TEST_F(AssistantTest, GeneralChatHasSixteenToolsAndCountsAttachmentsInTheGauge) {
  auto s = Session("", 1, 3);
  fake_.Enqueue(ChatScript().Text("好"));
  std::string doc = Han(40);
  ASSERT_TRUE(Turn(s, "M", {{"1", "a.txt", "text", "text/plain", doc}}));
  auto names = ToolNames(0);
  EXPECT_EQ(names.size(), 16u);
  EXPECT_FALSE(names.count("query_chapters"));
  EXPECT_TRUE(names.count("list_novels"));
  auto events = events_.Events();
  ASSERT_FALSE(events.empty());
  // The stored message counts its recorded 3 tokens and the document 40, one for each character.
  EXPECT_EQ(events[0].data["used_tokens"], 3 + 40);
  EXPECT_EQ(events[0].data["total_tokens"], 32000);
  auto last = fake_.ChatRequests().at(0).json["messages"].back();
  // Content with attachments is a list of parts, so the whole message is dumped and searched for
  // the header.
  EXPECT_NE(util::json::Dump(last).find("--- 附件: a.txt ---"), std::string::npos);
}

}  // namespace
}  // namespace ai
