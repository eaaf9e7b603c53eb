// The tool-calling loop on a scripted chat model, and its helpers.
#include "ai/agents/tool_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <set>
#include <mutex>
#include <stdexcept>

#include "ai/tools/common.h"
#include "scripted_model.h"
#include "util/json.h"

namespace ai {
namespace {

using testing::Call;
using testing::EventLog;
using testing::Fail;
using testing::Piece;
using testing::Script;
using testing::ScriptedModel;
using testing::Text;
using testing::Usage;

// ---- helpers ----

ModelToolCall Frag(std::optional<int> index, std::string id, std::string name, std::string args) {
  // Index stays empty when `std::nullopt` is passed, which is a different input from index 0: the
  // merge cases use it for fragments that arrive without a position.
  ModelToolCall c;
  c.Index = index;
  c.ID = std::move(id);
  c.FunctionName = std::move(name);
  c.Arguments = std::move(args);
  return c;
}

// Flattens the list to `index|id|name|arguments;` per call, with "-" for a missing index, so one
// string comparison checks the count, the order and each field. An empty list gives an empty
// string.
std::string Calls(const std::vector<ModelToolCall>& calls) {
  std::string out;
  for (const auto& c : calls) {
    out += (c.Index ? std::to_string(*c.Index) : std::string("-")) + "|" + c.ID + "|" + c.FunctionName + "|" +
           c.Arguments + ";";
  }
  return out;
}

// The fragments are given in arrival order. Indexed calls come out in ascending index, followed by
// those without one, and gaps are kept: 2 then 0 comes out as 0 and 2, not 0 and 1. In the
// interleaved case, index 1 collects "{" and "}" around the pieces of index 0, so both calls end
// with the arguments "{}".
TEST(MergeStreamToolCalls, JoinsFragmentsByIndex) {
  struct Case {
    const char* name;
    std::vector<ModelToolCall> frags;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"halves joined",
       {Frag(0, "c1", "query_assets", R"({"asset_)"), Frag(0, "", "", R"(type":"quest"})"),
        Frag(1, "c2", "query_volumes", "{}")},
       R"(0|c1|query_assets|{"asset_type":"quest"};1|c2|query_volumes|{};)"},
      {"ascending index, gap", {Frag(2, "b", "y", "{}"), Frag(0, "a", "x", "{}")}, "0|a|x|{};2|b|y|{};"},
      {"interleaved", {Frag(1, "b", "y", "{"), Frag(0, "a", "x", "{"), Frag(1, "", "", "}"), Frag(0, "", "", "}")},
       "0|a|x|{};1|b|y|{};"},
      {"later id and name replace", {Frag(0, "", "", "{"), Frag(0, "late", "n", "}")}, "0|late|n|{};"},
      {"no index continues the call before",
       {Frag(std::nullopt, "a", "x", "{\"k\":"), Frag(std::nullopt, "", "", "1}")}, "-|a|x|{\"k\":1};"},
      {"no index with another id starts a call",
       {Frag(std::nullopt, "a", "x", "{}"), Frag(std::nullopt, "b", "y", "{}")}, "-|a|x|{};-|b|y|{};"},
      {"unindexed after indexed",
       {Frag(std::nullopt, "z", "w", "{}"), Frag(0, "a", "x", "{}")}, "0|a|x|{};-|z|w|{};"},
  };
  for (const auto& c : cases) {
    auto got = mergeStreamToolCalls(c.frags);
    // The merge returns a result that may hold an error, so it is checked before being
    // dereferenced.
    ASSERT_TRUE(got);
    EXPECT_EQ(Calls(*got), c.want) << c.name;
  }
}

TEST(InjectNovelID, AddsTheIdOnlyWhenMissing) {
  struct Case {
    std::string args, want;
  } cases[] = {
      {"null", R"({"novel_id":"n1"})"},
      {"", R"({"novel_id":"n1"})"},
      {"[1,2]", R"({"novel_id":"n1"})"},
      {"\"text\"", R"({"novel_id":"n1"})"},
      {"{bad", R"({"novel_id":"n1"})"},
      {R"({"title":"<夜>","a":1})", R"({"a":1,"novel_id":"n1","title":"\u003c夜\u003e"})"},
      {R"({"novel_id":"other"})", R"({"novel_id":"other"})"},
      {R"({"novel_id":null})", R"({"novel_id":null})"},
      {R"({"novel_id":""})", R"({"novel_id":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(injectNovelID(c.args, "n1"), c.want) << c.args;
  // An empty id is still written, so the key is present in the arguments even when the loop has no
  // novel.
  EXPECT_EQ(injectNovelID("{}", ""), R"({"novel_id":""})");
}

// The whole result stays in "result" as a string, and selected keys are lifted out beside it. The
// novel id and title are lifted only together with "switch": the second case has both without it,
// and neither is copied. A novel_id of 5 is dropped because it is not a string, while "switch"
// itself still goes through. "message" is not lifted.
TEST(BuildToolResultData, CopiesTheKeysTheFrontEndActsOn) {
  struct Case {
    std::string result, want;
  } cases[] = {
      {"plain text", R"({"name":"t","result":"plain text"})"},
      {R"({"novel_id":"n","title":"x"})", R"({"name":"t","result":"{\"novel_id\":\"n\",\"title\":\"x\"}"})"},
      {R"({"switch":"novel","novel_id":"n","title":"书","message":"m"})",
       R"({"name":"t","novel_id":"n","result":"{\"switch\":\"novel\",\"novel_id\":\"n\",\"title\":\"书\",\"message\":\"m\"}","switch":"novel","title":"书"})"},
      {R"({"switch":"novel","novel_id":5})", R"({"name":"t","result":"{\"switch\":\"novel\",\"novel_id\":5}","switch":"novel"})"},
      {R"({"navigate":{"path":"/p","description":"d"},"refresh":"chapters"})",
       R"({"name":"t","navigate":{"path":"/p","description":"d"},"refresh":"chapters","result":"{\"navigate\":{\"path\":\"/p\",\"description\":\"d\"},\"refresh\":\"chapters\"}"})"},
      // An object after a byte-order mark and blanks is still read; a list never is.
      {"\xEF\xBB\xBF \r\n\t{\"refresh\":\"assets\"}",
       "{\"name\":\"t\",\"refresh\":\"assets\",\"result\":\"\xEF\xBB\xBF \\r\\n\\t{\\\"refresh\\\":\\\"assets\\\"}\"}"},
      {R"([{"refresh":"assets"}])", R"({"name":"t","result":"[{\"refresh\":\"assets\"}]"})"},
      {"", R"({"name":"t","result":""})"},
  };
  // Comparing the dumped text rather than the values also fixes the key order and the escaping.
  for (const auto& c : cases) EXPECT_EQ(util::json::Dump(buildToolResultData("t", c.result)), c.want) << c.result;
}

// Two rules are exercised. A separator line cuts everything before it if that part is short, and
// an acknowledgement on the first line is cut if a line feed follows it. Five lines before the
// separator still count as a preamble; six are taken for story text and stay.
TEST(CleanThinkingPrefix, CutsOnlyAShortPreamble) {
  // 400 characters on a single line make the part before the separator too long by size alone,
  // whatever its line count. In the last case the separator therefore cuts nothing, and only the
  // acknowledgement line "好的" goes.
  std::string long_part;
  for (int i = 0; i < 400; ++i) long_part += "字";
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"planning line and separator", "我先构思一下情节。\n---\n正文", "正文"},
      {"separator with blank and CRLF", "计划\r\n--- \r\n\r\n  正文", "正文"},
      {"order of separators decides", "计划\n--- \n中段\n---\n尾段", "尾段"},
      {"acknowledgement line", "好的，我来续写。\n夜色渐深", "夜色渐深"},
      {"acknowledgement without line feed", "好的，我来续写。", "好的，我来续写。"},
      {"leading blanks before acknowledgement", "  让我想想\n\n正文", "正文"},
      {"nothing to cut", "夜色渐深\n雨落", "夜色渐深\n雨落"},
      {"scene break deep in a chapter", long_part + "\n---\n后半", long_part + "\n---\n后半"},
      {"scene break after six lines", "一\n二\n三\n四\n五\n六\n---\n后", "一\n二\n三\n四\n五\n六\n---\n后"},
      {"five lines still a preamble", "一\n二\n三\n四\n五\n---\n后", "后"},
      {"long part, then acknowledgement rule", "好的\n" + long_part + "\n---\n后", long_part + "\n---\n后"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanThinkingPrefix(c.in), c.want) << c.name;
}

TEST(ToolErrorObject, EscapesTheMessage) {
  EXPECT_EQ(toolErrorObject("未知工具: foo"), R"({"error": "未知工具: foo"})");
  // The message holds a quote, a backslash and a line feed, the characters that would break a
  // hand-built JSON string. Parsing it back to the same text shows that they were escaped.
  auto v = util::json::Parse(toolErrorObject("say \"hi\"\\\n"));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["error"], "say \"hi\"\\\n");
}

// ---- the loop ----

// A tool that answers with its name and arguments, after an optional wait.
class EchoTool : public AgentTool {
 public:
  // The hook runs at the start of each Invoke, on the thread that makes the call, so a test can
  // use it to block a call or count calls.
  explicit EchoTool(std::string name, std::function<void()> before = {}) : name_(std::move(name)), before_(std::move(before)) {}
  util::Result<ToolDescription> Describe(const CallContext&) const override {
    return tools::MakeDescription(name_, "echo", {{"novel_id", "string", "小说ID", true}});
  }
  util::Result<std::string> Invoke(const CallContext&, const std::string& args) const override {
    // The hook runs before the mutex is taken. If it ran under the lock, a blocked call would keep
    // out the other calls to this tool, and the concurrency test could never see several at once.
    if (before_) before_();
    std::lock_guard<std::mutex> g(mu_);
    seen_.push_back(args);
    // The arguments are pasted in unquoted, so the answer is valid JSON only when they are. The
    // loop's id injection ensures this by turning "" or "null" into an object first.
    return "{\"tool\":\"" + name_ + "\",\"args\":" + args + "}";
  }
  // Returns a copy made under the lock, because calls may be appending from other threads.
  std::vector<std::string> Seen() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  std::string name_;
  std::function<void()> before_;
  // Mutable, like the list below it, because Invoke is const and still has to record its
  // arguments.
  mutable std::mutex mu_;
  mutable std::vector<std::string> seen_;
};

// Covers the two ways a tool can fail: mode 0 returns an error result, any other mode throws. The
// described name follows the mode, so both can be registered in one test.
class FailingTool : public AgentTool {
 public:
  explicit FailingTool(int mode) : mode_(mode) {}
  util::Result<ToolDescription> Describe(const CallContext&) const override {
    return tools::MakeDescription(mode_ == 0 ? "bad_args" : "throws", "x", {});
  }
  util::Result<std::string> Invoke(const CallContext&, const std::string&) const override {
    if (mode_ == 0) return util::Fail("json: cannot unmarshal \"x\" into field");
    throw std::runtime_error("disk on fire");
  }

 private:
  int mode_;
};

class LoopTest : public ::testing::Test {
 protected:
  // Registers the tool twice over: its description goes to the list offered to the model, and the
  // tool itself into the map under the described name. Both come from one Describe call, so the
  // name the model uses is the one the loop looks up.
  void AddTool(std::shared_ptr<AgentTool> t) {
    auto d = t->Describe(CallContext::Background());
    descriptions_.push_back(*d);
    tools_[d->Name] = std::move(t);
  }
  // Starts the loop on a single user message, so expected message counts begin at 1. The novel id
  // is passed twice, once for the tool arguments and once in the log record. Replies must be
  // queued before this is called.
  util::Result<ToolLoopResult> Run(int max_iterations, bool only_final, const std::string& novel_id = "n1") {
    std::vector<ModelMessage> messages(1);
    messages[0].Role = "user";
    messages[0].Content = "问";
    LogContext log;
    log.NovelID = novel_id;
    log.SourceType = "chat_agent";
    return RunToolCallingLoop(CallContext::Background(), model_, messages, descriptions_, tools_, novel_id, &options_,
                              max_iterations, events_.Callback(), only_final, log);
  }
  // One list of pieces answers one model call, and the lists are used in the order they were
  // queued.
  void Reply(std::vector<Piece> pieces) { script_->replies.push_back(std::move(pieces)); }

  // Must stay declared before the model, which is built from it: members are initialised in
  // declaration order. It is shared so that a test can queue replies and read the recorded
  // requests after the model exists.
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  ScriptedModel model_{script_};
  std::vector<ToolDescription> descriptions_;
  AgentToolMap tools_;
  // Only the temperature is set, which is why the model is expected to receive exactly one call
  // option.
  GenerationOptions options_ = [] {
    GenerationOptions o;
    o.Temperature = 0.5;
    return o;
  }();
  EventLog events_;
};

TEST_F(LoopTest, ToolRoundThenFinalAnswer) {
  auto echo = std::make_shared<EchoTool>("query_volumes");
  AddTool(echo);
  // The arguments arrive in two halves, and the second fragment repeats neither id nor name.
  // Merged by index 0 they read {"a":1}. The usage of 10 and 2 tokens is reported with a total of
  // 12, and the 4 is the cached part of the prompt.
  Reply({Text("先查"), Call(0, "c1", "query_volumes", "{\"a\":"), Call(0, "", "", "1}"), Usage(10, 2, 4)});
  Reply({Text("答"), Text("案"), Usage(20, 3)});
  auto r = Run(10, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->StoppedAtLimit);
  EXPECT_EQ(r->Iterations, 2);
  // The usage of a round is reported after its text and before its tool calls. The result shows
  // the novel id that was added to the arguments before the tool ran.
  EXPECT_EQ(events_.Briefs(),
            (std::vector<std::string>{
                "content:先查",
                R"(token_usage {"prompt_tokens":10,"completion_tokens":2,"total_tokens":12,"prompt_tokens_cached":4})",
                R"(tool_call {"desc":"正在查询卷结构...","name":"query_volumes"})",
                R"(tool_result {"name":"query_volumes","result":"{\"tool\":\"query_volumes\",\"args\":{\"a\":1,\"novel_id\":\"n1\"}}"})",
                "content:答", "content:案",
                R"(token_usage {"prompt_tokens":20,"completion_tokens":3,"total_tokens":23,"prompt_tokens_cached":0})"}));
  // The conversation: the question, the assistant's call, the tool's answer, the final answer.
  ASSERT_EQ(r->Messages.size(), 4u);
  EXPECT_EQ(r->Messages[1].Role, "assistant");
  EXPECT_EQ(r->Messages[1].Content, "先查");
  ASSERT_EQ(r->Messages[1].ToolCalls.size(), 1u);
  // The conversation keeps the arguments as the model wrote them; the injected novel id reaches
  // only the tool.
  EXPECT_EQ(r->Messages[1].ToolCalls[0].Arguments, "{\"a\":1}");
  EXPECT_EQ(r->Messages[2].Role, "tool");
  EXPECT_EQ(r->Messages[2].ToolCallID, "c1");
  EXPECT_EQ(r->Messages[2].ToolName, "");
  EXPECT_EQ(r->Messages[3].Content, "答案");
  // The second call saw the tool's answer; both carried the options and the bound tools.
  ASSERT_EQ(script_->requests.size(), 2u);
  // Three messages: the question, the assistant's call and the tool's answer.
  EXPECT_EQ(script_->requests[1].size(), 3u);
  // Tools are bound once for the whole run, not once per model call.
  ASSERT_EQ(script_->bound.size(), 1u);
  EXPECT_EQ(script_->bound[0][0].Name, "query_volumes");
  ASSERT_EQ(script_->options[0].size(), 1u);
  EXPECT_EQ(script_->options[0][0].kind, ModelCallOption::Kind::Temperature);
}

// Two tool rounds and a final answer make three model calls, and each must see a record of its
// own. A single shared record would show the same iteration number in all three.
TEST_F(LoopTest, EachIterationCarriesItsOwnLogRecord) {
  AddTool(std::make_shared<EchoTool>("t"));
  Reply({Call(0, "c1", "t", "{}")});
  Reply({Call(0, "c2", "t", "{}")});
  Reply({Text("完")});
  ASSERT_TRUE(Run(10, false));
  ASSERT_EQ(script_->logs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(script_->logs[i]);
    // Iterations are counted from 1, while the recorded logs are indexed from 0.
    EXPECT_EQ(script_->logs[i]->Iteration, i + 1);
    EXPECT_EQ(script_->logs[i]->SourceType, "chat_agent");
    EXPECT_EQ(script_->logs[i]->NovelID, "n1");
  }
}

TEST_F(LoopTest, ResultsArriveInCompletionOrder) {
  // The first call finishes only after the second call's result has been reported.
  std::promise<void> second_reported;
  // A shared future is needed because the lambda that captures it goes into a `std::function`,
  // which requires a copyable target; a plain future can only be moved.
  auto reported = second_reported.get_future().share();
  AddTool(std::make_shared<EchoTool>("slow", [reported] { reported.wait(); }));
  AddTool(std::make_shared<EchoTool>("fast"));
  std::once_flag once;
  auto base = events_.Callback();
  auto callback = [&](const std::string& type, const std::string& content, const util::json::Ordered& data) {
    base(type, content, data);
    // Releases the slow tool only after the fast result has been passed to the event log.
    // `set_value` throws if it is called twice, hence the once flag.
    if (type == "tool_result" && data["name"] == "fast") std::call_once(once, [&] { second_reported.set_value(); });
  };
  // The slow call has the lower index, so a loop that ran calls one by one, or reported results in
  // index order, would never release it and would hang here.
  Reply({Call(0, "a", "slow", "{}"), Call(1, "b", "fast", "{}")});
  Reply({Text("完")});
  std::vector<ModelMessage> messages(1);
  messages[0].Role = "user";
  // Calls the loop directly because Run always passes the plain event callback, and this test
  // needs its own. The null options show that they may be left out.
  auto r = RunToolCallingLoop(CallContext::Background(), model_, messages, descriptions_, tools_, "n1", nullptr, 5,
                              callback, false, LogContext{});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Messages.size(), 5u);
  // Tool messages follow completion order too: "b" finished first, so it stands before "a"
  // although the model asked for "a" first.
  EXPECT_EQ(r->Messages[2].ToolCallID, "b");
  EXPECT_EQ(r->Messages[3].ToolCallID, "a");
  // Each call's notice comes before its result.
  std::vector<std::string> order;
  for (const auto& e : events_.Events()) {
    if (e.type == "tool_call" || e.type == "tool_result") order.push_back(e.type + ":" + e.data["name"].get<std::string>());
  }
  auto pos = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  EXPECT_LT(pos("tool_call:slow"), pos("tool_result:slow"));
  EXPECT_LT(pos("tool_call:fast"), pos("tool_result:fast"));
  EXPECT_LT(pos("tool_result:fast"), pos("tool_result:slow"));
}

// An unknown name, an error result and an exception all turn into an error object that goes back
// to the model as the tool's answer. None of them ends the loop, so the second reply is still
// read.
TEST_F(LoopTest, UnknownAndFailingToolsBecomeResults) {
  AddTool(std::make_shared<FailingTool>(0));
  AddTool(std::make_shared<FailingTool>(1));
  Reply({Call(0, "a", "foo", "{}"), Call(1, "b", "bad_args", "{}"), Call(2, "c", "throws", "{}")});
  Reply({Text("完")});
  auto r = Run(5, false);
  ASSERT_TRUE(r) << r.error().message;
  // Keyed by call id because the calls run side by side and their messages may come in any order.
  std::map<std::string, std::string> results;
  for (const auto& m : r->Messages) {
    if (m.Role == "tool") results[m.ToolCallID] = m.Content;
  }
  EXPECT_EQ(results["a"], R"({"error": "未知工具: foo"})");
  EXPECT_EQ(results["b"], R"({"error": "json: cannot unmarshal \"x\" into field"})");
  EXPECT_TRUE(util::json::Parse(results["b"]));
  EXPECT_EQ(results["c"], R"({"error": "工具执行异常: disk on fire"})");
  int calls = 0, results_sent = 0;
  for (const auto& e : events_.Events()) {
    if (e.type == "tool_call") {
      ++calls;
      // An unknown tool is not announced, but its result is still sent. That explains the 2
      // notices against 3 results below.
      EXPECT_NE(e.data["name"], "foo");
    }
    if (e.type == "tool_result") ++results_sent;
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(results_sent, 3);
  EXPECT_EQ(r->Messages.back().Content, "完");
}

TEST_F(LoopTest, NovelIdIsInjectedUnlessGiven) {
  auto echo = std::make_shared<EchoTool>("t");
  AddTool(echo);
  Reply({Call(0, "a", "t", "null"), Call(1, "b", "t", ""), Call(2, "c", "t", R"({"novel_id":"mine"})")});
  // A reply without text or calls ends the loop just as a final answer would.
  Reply({});
  ASSERT_TRUE(Run(5, false, "n9"));
  auto seen = echo->Seen();
  // The three calls may reach the tool in any order, so the arguments are sorted before comparing;
  // "mine" sorts before "n9".
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"novel_id":"mine"})", R"({"novel_id":"n9"})", R"({"novel_id":"n9"})"}));
}

TEST_F(LoopTest, StopsAtTheIterationLimitAndSaysSo) {
  auto echo = std::make_shared<EchoTool>("t");
  AddTool(echo);
  // Six rounds are queued against a limit of five, so it is the limit that stops the loop and not
  // a lack of replies.
  for (int i = 0; i < 6; ++i) Reply({Call(0, "c" + std::to_string(i), "t", "{}")});
  auto r = Run(5, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->StoppedAtLimit);
  EXPECT_EQ(r->Iterations, 5);
  EXPECT_EQ(script_->requests.size(), 5u);
  EXPECT_EQ(echo->Seen().size(), 5u);
  // At the limit no closing answer is requested: the conversation ends on the last tool's result.
  // Each round adds an assistant and a tool message, so 1 + 5 * 2 = 11.
  EXPECT_EQ(r->Messages.back().Role, "tool");
  EXPECT_EQ(r->Messages.size(), 1u + 5 * 2);
}

TEST_F(LoopTest, ZeroIterationsBindsButCallsNothing) {
  AddTool(std::make_shared<EchoTool>("t"));
  auto r = Run(0, true);
  ASSERT_TRUE(r);
  // The limit flag stays false here: it tells of a loop that ran out of rounds while still calling
  // tools, not of one that never started.
  EXPECT_FALSE(r->StoppedAtLimit);
  EXPECT_EQ(script_->bound.size(), 1u);
  EXPECT_TRUE(script_->requests.empty());
  EXPECT_EQ(r->Messages.size(), 1u);
  EXPECT_TRUE(events_.Events().empty());
}

// With only_final set, text before the call is streamed at once, but text after it in the same
// reply is held back. The first reset has no text and withdraws what was shown. After the final
// answer a second reset carries the cleaned text: the acknowledgement line is dropped and "夜色渐深"
// remains.
TEST_F(LoopTest, OnlyFinalContentHoldsBackTextAfterACallAndResets) {
  AddTool(std::make_shared<EchoTool>("t"));
  Reply({Text("让我查一下"), Call(0, "a", "t", "{}"), Text("资料")});
  Reply({Text("好的，我来续写。\n"), Text("夜色渐深")});
  auto r = Run(5, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(events_.Briefs(),
            (std::vector<std::string>{"content:让我查一下", R"(content_reset)",
                                      R"(tool_call {"desc":"正在调用 t...","name":"t"})",
                                      R"(tool_result {"name":"t","result":"{\"tool\":\"t\",\"args\":{\"novel_id\":\"n1\"}}"})",
                                      "content:好的，我来续写。\n", "content:夜色渐深", R"(content_reset "夜色渐深")"}));
  // Held-back text is missing only from the events; the message keeps both parts joined.
  EXPECT_EQ(r->Messages[1].Content, "让我查一下资料");
  EXPECT_EQ(r->Messages[1].ToolCalls.size(), 1u);
  EXPECT_EQ(r->Messages.back().Content, "好的，我来续写。\n夜色渐深");  // kept uncleaned
}

// Without a line feed the acknowledgement rule does not apply, so cleaning cannot empty a one-line
// answer. The closing reset is sent even though the text is unchanged.
TEST_F(LoopTest, OnlyFinalContentOnOneLineKeepsTheWholeText) {
  Reply({Text("好的，我来续写。")});
  ASSERT_TRUE(Run(5, true));
  EXPECT_EQ(events_.Briefs(), (std::vector<std::string>{"content:好的，我来续写。", R"(content_reset "好的，我来续写。")"}));
}

TEST_F(LoopTest, WithoutOnlyFinalContentNothingIsHeldBackOrReset) {
  AddTool(std::make_shared<EchoTool>("t"));
  Reply({Text("a"), Call(0, "x", "t", "{}"), Text("b")});
  Reply({Text("好的\n正文")});
  ASSERT_TRUE(Run(5, false));
  auto types = events_.Types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "content_reset"), 0);
  // The three are "a", "b" and the final answer, so text after a tool call is streamed as well.
  EXPECT_EQ(std::count(types.begin(), types.end(), "content"), 3);
}

TEST_F(LoopTest, AnEmptyReplyAddsNoMessage) {
  Reply({Usage(1, 0)});
  auto r = Run(5, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Messages.size(), 1u);
  // With no text there is nothing to replace, so not even the closing reset is sent despite
  // only_final.
  EXPECT_EQ(events_.Types(), (std::vector<std::string>{"token_usage"}));
}

TEST_F(LoopTest, StreamFailures) {
  Reply({Text("半"), Fail("connection reset")});
  auto r = Run(5, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stream recv error: connection reset");
  // Text streamed before the break has already gone out and is not withdrawn. This is checked
  // before the second run because the event log keeps adding up.
  EXPECT_EQ(events_.Types(), (std::vector<std::string>{"content"}));

  // Now the stream cannot be opened at all, which gives the prefix "stream error" instead of
  // "stream recv error".
  script_->open_error = "401 unauthorized";
  auto opened = Run(5, false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "stream error: 401 unauthorized");
}

TEST_F(LoopTest, ABindingFailureWarnsAndAnswersWithoutTools) {
  AddTool(std::make_shared<EchoTool>("t"));
  // A failed binding is not an error of the run: it is reported as a warning event and the model
  // is asked without tools.
  script_->bind_error = "tools not supported";
  Reply({Text("普通回答")});
  auto r = Run(5, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(events_.Briefs(), (std::vector<std::string>{R"(warning "工具绑定失败，使用纯对话模式: tools not supported")",
                                                        "content:普通回答"}));
  EXPECT_EQ(r->Messages.back().Content, "普通回答");
}

// Many calls in one reply run side by side, never more than eight at once, and every one delivers.
TEST_F(LoopTest, ConcurrentCallsAreBoundedAndAllDeliver) {
  // Guards the counters below, which the gate changes from several tool threads. They are captured
  // by reference and must outlive the run, which holds because Run returns only after its calls
  // are done.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, started = 0;
  bool full_seen = false;
  auto gate = [&] {
    std::unique_lock<std::mutex> g(mu);
    ++running;
    // Unlike `running`, this never falls, so calls nine to twenty skip the wait and pass straight
    // through.
    ++started;
    most = std::max(most, running);
    // Stays true once set. A thread that wakes after others have already left still sees that the
    // full number was reached, which a test on `running` could miss.
    if (running == kMaxConcurrentToolCalls) full_seen = true;
    cv.notify_all();
    // The first eight wait until eight run at once (bounded wait, so a fault fails rather than hangs).
    if (started <= kMaxConcurrentToolCalls) cv.wait_for(g, std::chrono::seconds(10), [&] { return full_seen; });
    --running;
  };
  auto echo = std::make_shared<EchoTool>("t", gate);
  AddTool(echo);
  std::vector<Piece> reply;
  // Each call has its own index and id, so the merge keeps twenty separate calls, with arguments
  // from {"i":0} to {"i":19}.
  for (int i = 0; i < 20; ++i) reply.push_back(Call(i, "c" + std::to_string(i), "t", R"({"i":)" + std::to_string(i) + "}"));
  Reply(reply);
  Reply({Text("完")});
  auto r = Run(3, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(full_seen);
  EXPECT_EQ(most, kMaxConcurrentToolCalls);
  EXPECT_EQ(echo->Seen().size(), 20u);
  // A set, so an id answered twice counts once: twenty entries mean that each call got its own
  // answer.
  std::set<std::string> ids;
  for (const auto& m : r->Messages) {
    if (m.Role == "tool") ids.insert(m.ToolCallID);
  }
  EXPECT_EQ(ids.size(), 20u);
  auto types = events_.Types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_call"), 20);
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_result"), 20);
}

TEST(ChatWithoutTools, StreamsAndKeepsTheMessages) {
  auto script = std::make_shared<Script>();
  ScriptedModel model(script);
  EventLog events;
  // The empty piece in the middle must produce no event, which leaves two content events for three
  // text pieces.
  script->replies.push_back({Text("一"), Text(""), Text("二"), Usage(3, 2)});
  std::vector<ModelMessage> msgs(2);
  msgs[0].Role = "system";
  msgs[1].Role = "user";
  auto r = ChatWithoutTools(CallContext::Background(), model, msgs, nullptr, events.Callback());
  ASSERT_TRUE(r);
  // The messages come back as they were given; the streamed answer is not appended, unlike in the
  // tool loop.
  EXPECT_EQ(r->size(), 2u);
  EXPECT_TRUE(script->bound.empty());
  EXPECT_TRUE(script->options[0].empty());
  EXPECT_EQ(events.Types(), (std::vector<std::string>{"content", "content", "token_usage"}));

  // The failures carry the same prefixes as in the loop: one for a stream that breaks off, one for
  // a stream that never opens.
  script->replies.push_back({Fail("gone")});
  auto failed = ChatWithoutTools(CallContext::Background(), model, msgs, nullptr, events.Callback());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "stream recv error: gone");
  script->open_error = "refused";
  auto refused = ChatWithoutTools(CallContext::Background(), model, msgs, nullptr, events.Callback());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "stream error: refused");
}

}  // namespace
}  // namespace ai
