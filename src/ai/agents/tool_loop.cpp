/*
 * Drives a chat model through rounds of streaming and tool execution; the growing message list is
 * the state one round passes to the next. RunToolCallingLoop binds the tools and hands
 * runToolCallingLoopOn either the bound model or null, which selects a plain reply. A round reads
 * the stream into text and call fragments, merges the fragments into whole calls, runs them on
 * worker threads and appends their results on the calling thread. The assistant message holding
 * the calls must come before the tool messages answering them. A failing tool becomes an error
 * text for the model, while a failing stream ends the turn.
 */
#include "ai/agents/tool_loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "ai/tools/common.h"
#include "util/json_depth.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/utf8.h"

namespace ai {

using util::json::Ordered;

namespace {

// An empty callback means nobody is listening, so callers may send without testing it first.
void Send(const AgentEventCallback& cb, const std::string& type, const std::string& content, const Ordered& data) {
  if (cb) cb(type, content, data);
}

// Usage is reported per piece and not summed: a stream that carries usage in two pieces produces
// two events.
void SendUsage(const AgentEventCallback& cb, const ModelMessage& piece) {
  if (!piece.Meta || !piece.Meta->Usage) return;
  const ModelUsage& u = *piece.Meta->Usage;
  TokenUsageEvent ev{u.PromptTokens, u.CompletionTokens, u.TotalTokens, u.CachedPromptTokens};
  Send(cb, "token_usage", "", ToJSON(ev));
}

ModelMessage AssistantMessage(const std::string& text, const std::vector<ModelToolCall>& calls) {
  ModelMessage m;
  m.Role = "assistant";
  m.Content = text;
  m.ToolCalls = calls;
  return m;
}

// The call id ties the answer to its call in the assistant message. Results are appended in the
// order they finish, so position alone would not tell which call an answer belongs to.
ModelMessage ToolMessage(const std::string& call_id, std::string result) {
  ModelMessage m;
  m.Role = "tool";
  m.Content = std::move(result);
  m.ToolCallID = call_id;
  return m;
}

// A text in double quotes for a log line: quotes, backslashes and control characters escaped,
// everything else as it is.
std::string QuoteForLog(const std::string& s) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those of multi-byte UTF-8 characters (0x80 and up) pass
  // through unchanged. As signed values they would be negative, fall below 0x20 and be escaped.
  // The control byte 0x1b comes out as \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string JoinNames(const std::vector<ModelToolCall>& calls) {
  std::string out;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) out += ", ";
    out += calls[i].FunctionName;
  }
  return out;
}

// Results of one iteration's tool tasks, in the order they arrive.
class ResultQueue {
 public:
  void Push(toolResult r) {
    {
      util::MutexLock g(mu_);
      items_.push_back(std::move(r));
    }
    // Notified after the lock is released, so the woken reader does not run straight into a mutex
    // still held here. Waking one thread is enough because RunCalls pops from a single thread.
    cv_.notify_one();
  }
  // Blocks until a result is there, with no timeout and no end marker. The caller must therefore
  // pop no more results than will be pushed.
  toolResult Pop() {
    util::UniqueLock g(mu_);
    // The predicate covers both a spurious wake-up and a result pushed before the wait began. It
    // runs with the lock held, which the assertion states for the GUARDED_BY check, as that looks
    // at a lambda apart from the function around it.
    cv_.wait(g.Native(), [&] {
      mu_.AssertHeld();
      return !items_.empty();
    });
    toolResult r = std::move(items_.front());
    items_.pop_front();
    return r;
  }

 private:
  util::Mutex mu_;
  std::condition_variable cv_;
  std::deque<toolResult> items_ GUARDED_BY(mu_);
};

// Joins the workers on every way out, so no task outlives the iteration.
struct Workers {
  std::vector<std::thread> threads;
  ~Workers() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

// One tool call, start to result. Never throws: whatever goes wrong becomes the call's result.
toolResult RunOneCall(const CallContext& ctx, const ModelToolCall& call, const AgentToolMap& tools,
                      const std::string& novel_id, const AgentEventCallback& callback) {
  toolResult out;
  out.toolCall = call;
  auto it = tools.find(call.FunctionName);
  // A name mapped to a null tool counts as unknown too. This return comes before the notice, so an
  // unknown tool gives no tool_call event, though its result still reaches the model and the
  // listener.
  if (it == tools.end() || !it->second) {
    out.result = toolErrorObject("未知工具: " + call.FunctionName);
    return out;
  }
  out.invTool = it->second;
  // The call's notice is made only for someone listening.
  if (callback) {
    // This runs on a worker thread, so the callback can be entered by several calls at once, and
    // while the calling thread sends a tool_result. A failure in here is logged and swallowed: the
    // notice is for display, and the tool must still run.
    try {
      std::string notice = tools::FormatToolCallForSSE(call.FunctionName, call.Arguments);
      auto ev = util::json::ParseOrdered(notice);
      if (ev && ev->is_object() && ev->contains("type") && (*ev)["type"].is_string()) {
        std::string content;
        if (ev->contains("content") && (*ev)["content"].is_string()) content = (*ev)["content"].get<std::string>();
        Ordered data = ev->contains("data") ? (*ev)["data"] : Ordered();
        Send(callback, (*ev)["type"].get<std::string>(), content, data);
      }
    } catch (const std::exception& e) {
      util::Logf("[AgentLoop] tool_call event for {} failed: {}", call.FunctionName, e.what());
    } catch (...) {
      util::Logf("[AgentLoop] tool_call event for {} failed", call.FunctionName);
    }
  }
  if (util::json::TooDeep(call.Arguments)) {
    // Arguments nested past the reader's bound are no arguments of any tool: the call fails
    // instead of running on the novel id alone.
    auto parsed = util::json::Parse(call.Arguments);
    out.error = util::Error("工具参数无效: " + (parsed ? std::string("too deep") : parsed.error().message));
    out.result = toolErrorObject(out.error->message);
    return out;
  }
  const std::string args = injectNovelID(call.Arguments, novel_id);
  // The catch blocks matter beyond the message they build: an exception leaving a worker thread
  // would terminate the process, and RunCalls waits for one result per call. Each failure path
  // fills both error and result, so the model is told what went wrong.
  try {
    auto r = it->second->Invoke(ctx, args);
    if (r) {
      out.result = std::move(*r);
    } else {
      out.error = r.error();
      out.result = toolErrorObject(r.error().message);
    }
  } catch (const std::exception& e) {
    util::Logf("[AgentLoop] tool {} failed abnormally: {}", call.FunctionName, e.what());
    out.error = util::Error(std::string("工具执行异常: ") + e.what());
    out.result = toolErrorObject(out.error->message);
  } catch (...) {
    util::Logf("[AgentLoop] tool {} failed abnormally", call.FunctionName);
    out.error = util::Error("工具执行异常");
    out.result = toolErrorObject(out.error->message);
  }
  return out;
}

// Runs the calls side by side (at most kMaxConcurrentToolCalls at once) and hands each result to
// `take` on the caller's thread as it arrives.
void RunCalls(const CallContext& ctx, const std::vector<ModelToolCall>& calls, const AgentToolMap& tools,
              const std::string& novel_id, const AgentEventCallback& callback,
              const std::function<void(toolResult&)>& take) {
  // The queue and the counter stand outside the inner scope because the workers use them by
  // reference. Workers joins at the end of that scope, before either is destroyed, even when
  // `take` throws or a thread cannot be started.
  ResultQueue queue;
  std::atomic<size_t> next{0};
  {
    Workers workers;
    // With 10 calls 8 threads start, and calls 9 and 10 go to whichever threads finish first. With
    // 3 calls there are 3 threads.
    const size_t n = std::min(calls.size(), static_cast<size_t>(kMaxConcurrentToolCalls));
    workers.threads.reserve(n);
    for (size_t w = 0; w < n; ++w) {
      workers.threads.emplace_back([&] {
        for (;;) {
          // The atomic increment gives each index to exactly one worker. A worker leaves when its
          // number is past the end, so the counter may finish above calls.size().
          size_t i = next.fetch_add(1);
          if (i >= calls.size()) return;
          queue.Push(RunOneCall(ctx, calls[i], tools, novel_id, callback));
        }
      });
    }
    // Exactly one result is pushed per call, so popping calls.size() times takes them all without
    // blocking for good. They come in order of completion, not in the order of `calls`.
    for (size_t k = 0; k < calls.size(); ++k) {
      toolResult r = queue.Pop();
      take(r);
    }
  }
}

// Reads one stream to its end. Gives the iteration's text, whether any piece had text, and the
// tool-call fragments.
struct IterationRead {
  std::string text;
  bool has_content = false;
  std::vector<ModelToolCall> fragments;
};

util::Result<IterationRead> ReadStream(ModelStream& stream, const AgentEventCallback& callback,
                                       bool onlyFinalContent) {
  IterationRead it;
  for (;;) {
    auto piece = stream.Recv();
    // Recv has three outcomes here: an error, a success holding nothing, which is the end of the
    // stream, and a piece. The stream is closed on the error path as well as after a normal end.
    if (!piece) {
      stream.Close();
      return util::Fail(piece.error().Wrap("stream recv error"));
    }
    if (!*piece) break;
    const ModelMessage& m = **piece;
    SendUsage(callback, m);
    if (!m.Content.empty()) {
      it.text += m.Content;
      it.has_content = true;
      // With onlyFinalContent, text is forwarded until a tool-call fragment has been seen. This
      // piece's own fragments are recorded further down, so text arriving together with the first
      // fragment is still sent. Suppressed text is kept in it.text and so reaches the message
      // history.
      if (!onlyFinalContent || it.fragments.empty()) {
        Send(callback, "content", m.Content, Ordered());
      } else {
        util::Logf("[AgentLoop] suppressed content (onlyFinalContent && hasToolCalls): {}",
                   QuoteForLog(m.Content));
      }
    }
    for (const auto& f : m.ToolCalls) it.fragments.push_back(f);
  }
  stream.Close();
  return it;
}

}  // namespace

// The message goes through the JSON quoting, so one that itself contains quotes or line breaks
// still yields a parseable object.
std::string toolErrorObject(const std::string& message) {
  std::string out = "{\"error\": ";
  util::json::AppendQuoted(out, message);
  out += "}";
  return out;
}

// Fragments are first grouped by call, then the groups are ordered and joined. Say index 1 brings
// {"a", index 0 brings {} and index 1 then brings :1}. The result is call 0 with {} and call 1
// with {"a":1}.
util::Result<std::vector<ModelToolCall>> mergeStreamToolCalls(const std::vector<ModelToolCall>& fragments) {
  struct Group {
    bool indexed = false;
    int key = 0;
    std::string id;
    std::vector<const ModelToolCall*> parts;
  };
  std::vector<Group> groups;
  // Groups are remembered by position and not by pointer, since `groups` may reallocate while it
  // grows.
  std::map<int, size_t> by_index;
  std::optional<size_t> cur;
  for (const auto& f : fragments) {
    if (f.Index) {
      auto found = by_index.find(*f.Index);
      if (found == by_index.end()) {
        groups.push_back(Group{true, *f.Index, "", {}});
        found = by_index.emplace(*f.Index, groups.size() - 1).first;
      }
      cur = found->second;
    } else if (!cur || (!f.ID.empty() && !groups[*cur].id.empty() && f.ID != groups[*cur].id)) {
      // No index: a fragment continues the call before it unless it names another call.
      groups.push_back(Group{false, static_cast<int>(groups.size()), "", {}});
      cur = groups.size() - 1;
    }
    Group& g = groups[*cur];
    // Recording the id lets a later fragment without an index be compared with it. If the current
    // group has no id yet, a fragment bringing one joins that group and names it; a different id
    // afterwards starts a new call.
    if (!f.ID.empty()) g.id = f.ID;
    g.parts.push_back(&f);
  }
  // Pointers into `groups` are fine from here on, because nothing is added to it any more.
  std::vector<const Group*> order;
  for (const auto& g : groups) order.push_back(&g);
  // Indexed groups come first by ascending index. Groups without an index compare equal to one
  // another, so the stable sort is what keeps them in order of arrival.
  std::stable_sort(order.begin(), order.end(), [](const Group* a, const Group* b) {
    if (a->indexed != b->indexed) return a->indexed;
    return a->indexed && a->key < b->key;
  });
  std::vector<ModelToolCall> out;
  out.reserve(order.size());
  for (const Group* g : order) {
    // Copying the first fragment keeps whatever other fields it carries. The four streamed fields
    // are then cleared because the loop below visits that fragment again; without this its
    // arguments would appear twice. ID, type and name take the last non-empty value, while
    // arguments are concatenated.
    ModelToolCall call = *g->parts.front();
    call.ID.clear();
    call.Type.clear();
    call.FunctionName.clear();
    call.Arguments.clear();
    for (const ModelToolCall* p : g->parts) {
      if (!p->ID.empty()) call.ID = p->ID;
      if (!p->Type.empty()) call.Type = p->Type;
      if (!p->FunctionName.empty()) call.FunctionName = p->FunctionName;
      if (!p->Arguments.empty()) call.Arguments += p->Arguments;
    }
    // The first fragment's values stand when no fragment of the group replaced them.
    if (call.ID.empty()) call.ID = g->parts.front()->ID;
    if (g->indexed) call.Index = g->key;
    out.push_back(std::move(call));
  }
  return out;
}

// With the id n1, {"chapter":3} becomes an object holding both chapter and novel_id. Empty or
// unparseable arguments give an object with novel_id alone, and a novel_id already present is kept
// whatever its value.
std::string injectNovelID(const std::string& arguments, const std::string& novel_id) {
  util::json::Value obj = util::json::Value::object();
  if (auto v = util::json::Parse(arguments); v && v->is_object()) obj = std::move(*v);
  if (!obj.contains("novel_id")) obj["novel_id"] = novel_id;
  return util::json::Dump(obj);
}

namespace {

// False when the text cannot be a JSON object: after a byte-order mark and blanks, the parser
// would meet something other than "{". Saves parsing long lists (chapter listings) for nothing.
bool MayBeObject(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && text[i] == '{';
}

}  // namespace

Ordered buildToolResultData(const std::string& name, const std::string& result) {
  Ordered data = Ordered::object();
  data["name"] = name;
  data["result"] = result;
  // The early returns skip the sorting at the end, but "name" and "result" were inserted in
  // alphabetical order, so the key order is the same on every path.
  if (!MayBeObject(result)) return data;
  auto parsed = util::json::ParseOrdered(result);
  if (!parsed || !parsed->is_object()) return data;
  const Ordered& r = *parsed;
  if (r.contains("navigate")) data["navigate"] = r["navigate"];
  if (r.contains("refresh")) data["refresh"] = r["refresh"];
  // novel_id and title describe the target of a switch, so they are copied only alongside that key
  // and only when they are strings. A result with a title but no switch does not pass it on.
  if (r.contains("switch")) {
    data["switch"] = r["switch"];
    if (r.contains("novel_id") && r["novel_id"].is_string()) data["novel_id"] = r["novel_id"];
    if (r.contains("title") && r["title"].is_string()) data["title"] = r["title"];
  }
  return tools::SortedKeys(std::move(data));
}

namespace {

// Spaces count as well as line breaks, so an indent on the first remaining line is lost too; tabs
// stay.
std::string TrimLeadingBreaks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == '\n' || s[i] == '\r' || s[i] == ' ')) ++i;
  return std::string(s.substr(i));
}

// What stands before a separator is a short preamble: at most 300 characters on at most 5 lines.
bool ShortPreamble(std::string_view before) {
  if (util::utf8::Count(before) > 300) return false;
  size_t lines = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  // Counting line breaks misses a last line without one, so it is added here. "a\nb" and "a\nb\n"
  // both count as 2 lines, and an empty text as 0.
  if (!before.empty() && before.back() != '\n') ++lines;
  return lines <= 5;
}

}  // namespace

// "思考\n---\n\n正文" becomes "正文": the text before the separator is one short line, and the blank
// line after it is trimmed. The separator forms are tried in the listed order, and for each one
// just its first occurrence is examined. When the text before it is too long, the next form gets
// its turn.
std::string cleanThinkingPrefix(const std::string& text) {
  for (const char* sep : {"---\n", "--- \n", "---\r\n", "--- \r\n"}) {
    size_t pos = text.find(sep);
    if (pos == std::string::npos) continue;
    if (!ShortPreamble(std::string_view(text).substr(0, pos))) continue;
    return TrimLeadingBreaks(std::string_view(text).substr(pos + std::string_view(sep).size()));
  }
  std::string_view trimmed = util::utf8::TrimSpace(text);
  for (const char* lead : {"现在", "我来", "接下来", "好的", "首先", "我将", "让我"}) {
    if (trimmed.starts_with(lead)) {
      size_t nl = text.find('\n');
      // Without a line break the whole reply is one line, and dropping it would leave nothing, so
      // the text is returned unchanged.
      if (nl == std::string::npos) break;
      return TrimLeadingBreaks(std::string_view(text).substr(nl + 1));
    }
  }
  return text;
}

namespace {

// Takes the outcome of opening the stream, so both ChatWithoutTools overloads share the error
// handling and the reading. The reply's text goes out as events and is not added to the messages.
util::Result<std::vector<ModelMessage>> StreamWithoutTools(util::Result<std::unique_ptr<ModelStream>> stream,
                                                           std::vector<ModelMessage> messages,
                                                           const AgentEventCallback& callback) {
  if (!stream) return util::Fail(stream.error().Wrap("stream error"));
  for (;;) {
    auto piece = (*stream)->Recv();
    if (!piece) {
      (*stream)->Close();
      return util::Fail(piece.error().Wrap("stream recv error"));
    }
    if (!*piece) break;
    SendUsage(callback, **piece);
    if (!(*piece)->Content.empty()) Send(callback, "content", (*piece)->Content, Ordered());
  }
  (*stream)->Close();
  return messages;
}

}  // namespace

util::Result<std::vector<ModelMessage>> ChatWithoutTools(const CallContext& ctx, ChatModel& model,
                                                         std::vector<ModelMessage> messages,
                                                         const GenerationOptions* options,
                                                         const AgentEventCallback& callback) {
  // The stream is opened in a statement of its own because it reads `messages`, which the next
  // line moves away.
  auto stream = model.Stream(ctx, messages, generationOptionsToModelOptions(options));
  return StreamWithoutTools(std::move(stream), std::move(messages), callback);
}

util::Result<std::vector<ModelMessage>> ChatWithoutTools(const CallContext& ctx, ProviderChatModel& model,
                                                         std::vector<ModelMessage> messages,
                                                         const GenerationOptions* options,
                                                         const AgentEventCallback& callback) {
  auto stream = model.Stream(ctx, messages, options);
  return StreamWithoutTools(std::move(stream), std::move(messages), callback);
}

util::Result<ToolLoopResult> runToolCallingLoopOn(const CallContext& ctx, std::shared_ptr<ChatModel> bound,
                                                  ChatModel& unbound, const std::string& bind_error,
                                                  std::vector<ModelMessage> messages, const AgentToolMap& tools,
                                                  const std::string& novel_id, const GenerationOptions* options,
                                                  int maxIterations, const AgentEventCallback& callback,
                                                  bool onlyFinalContent, const LogContext& log) {
  ToolLoopResult out;
  if (!bound) {
    // A limit of zero or less means no model call and no warning; the messages come back as given.
    // With a bound model the loop below is not entered, which gives the same result.
    if (maxIterations <= 0) {
      out.Messages = std::move(messages);
      return out;
    }
    // The tools cannot be bound: the turn goes on as one plain reply, as the warning says.
    Send(callback, "warning", "", Ordered(fmt::format("工具绑定失败，使用纯对话模式: {}", bind_error)));
    auto logged = std::make_shared<LogContext>(log);
    logged->Iteration = 1;
    auto stream = unbound.Stream(ContextWithLogContext(ctx, logged), messages, generationOptionsToModelOptions(options));
    if (!stream) return util::Fail(stream.error().Wrap("stream error"));
    // False lets all text through as it arrives, since no content_reset follows on this path.
    // Tool-call fragments in the reply are ignored, and the assistant message is stored without
    // calls.
    auto read = ReadStream(**stream, callback, false);
    if (!read) return util::Fail(read.error());
    out.Iterations = 1;
    if (!read->text.empty()) messages.push_back(AssistantMessage(read->text, {}));
    out.Messages = std::move(messages);
    return out;
  }
  const auto model_options = generationOptionsToModelOptions(options);
  for (int iteration = 1; iteration <= maxIterations; ++iteration) {
    util::Logf("[AgentLoop] iteration {}/{}, onlyFinalContent={}", iteration, maxIterations, onlyFinalContent);
    // Each iteration's call carries a record of its own, so the call log's entry of an earlier
    // iteration keeps its number while the next one runs.
    auto logged = std::make_shared<LogContext>(log);
    logged->Iteration = iteration;
    auto stream = bound->Stream(ContextWithLogContext(ctx, logged), messages, model_options);
    out.Iterations = iteration;
    if (!stream) {
      util::Logf("[AgentLoop] stream error on iteration {}: {}", iteration, stream.error().message);
      return util::Fail(stream.error().Wrap("stream error"));
    }
    auto read = ReadStream(**stream, callback, onlyFinalContent);
    if (!read) return util::Fail(read.error());
    // Taken without a check because mergeStreamToolCalls returns a value on every path.
    auto calls = *mergeStreamToolCalls(read->fragments);
    if (!calls.empty()) {
      util::Logf("[AgentLoop] iteration {} done: hasContent={}, toolCalls={}, contentLen={}, tools=[{}]", iteration,
                 read->has_content, calls.size(), read->text.size(), JoinNames(calls));
    } else {
      util::Logf("[AgentLoop] iteration {} done: hasContent={}, toolCalls={}, contentLen={}", iteration,
                 read->has_content, calls.size(), read->text.size());
    }
    // A reply without calls is the final answer and the one way out of the loop as a finished
    // turn.
    if (calls.empty()) {
      if (!read->text.empty()) {
        messages.push_back(AssistantMessage(read->text, {}));
      } else {
        util::Logf("[AgentLoop] iteration {}: empty response (no content, no tool calls), skipping assistant message",
                   iteration);
      }
      if (onlyFinalContent && read->has_content) {
        // The cleaned text goes to the listener, to replace what was streamed. The message stored
        // above keeps the text as the model wrote it, preamble included.
        std::string cleaned = cleanThinkingPrefix(read->text);
        util::Logf("[AgentLoop] sending content_reset with cleaned content, len={}", cleaned.size());
        Send(callback, "content_reset", "", Ordered(cleaned));
      }
      out.Messages = std::move(messages);
      return out;
    }
    // Text sent before the first fragment turned out to belong to a tool round. This reset carries
    // no text, so it clears the display instead of replacing its content.
    if (onlyFinalContent && read->has_content) {
      util::Logf("[AgentLoop] sending content_reset (tool_call round, clearing thinking content)");
      Send(callback, "content_reset", "", Ordered());
    }
    messages.push_back(AssistantMessage(read->text, calls));
    // The lambda runs on this thread while the workers are busy, so `messages` needs no lock. For
    // calls A and B where B finishes first, the history reads assistant, B's answer, A's answer. A
    // tool's error does not stop the loop: its text is appended like any other result.
    RunCalls(ctx, calls, tools, novel_id, callback, [&](toolResult& r) {
      // The event's data is made before the result moves into the message; nobody listening, none.
      Ordered data = callback ? buildToolResultData(r.toolCall.FunctionName, r.result) : Ordered();
      messages.push_back(ToolMessage(r.toolCall.ID, std::move(r.result)));
      Send(callback, "tool_result", "", data);
    });
    // With a limit of 3, a third reply that asks for tools still has them run and their results
    // appended, but no fourth model call follows to use them.
    if (iteration == maxIterations) out.StoppedAtLimit = true;
  }
  out.Messages = std::move(messages);
  return out;
}

// A result that already failed passes through with its own error. On a stop at the limit the
// messages gathered so far are dropped along with the result.
util::Result<ToolLoopResult> RequireAnswer(util::Result<ToolLoopResult> result) {
  if (result && result->StoppedAtLimit) return util::Fail(kToolRoundsExhausted);
  return result;
}

util::Result<ToolLoopResult> RunToolCallingLoop(const CallContext& ctx, ChatModel& model,
                                                std::vector<ModelMessage> messages,
                                                const std::vector<ToolDescription>& descriptions,
                                                const AgentToolMap& tools, const std::string& novel_id,
                                                const GenerationOptions* options, int maxIterations,
                                                const AgentEventCallback& callback, bool onlyFinalContent,
                                                const LogContext& log) {
  auto bound = model.WithTools(descriptions);
  // A success that holds a null model is treated like a failed bind, so the loop is handed a null
  // model just when it is meant to give the plain reply.
  if (!bound || !*bound) {
    std::string why = bound ? std::string("model gave no bound model") : bound.error().message;
    return runToolCallingLoopOn(ctx, nullptr, model, why, std::move(messages), tools, novel_id, options,
                                maxIterations, callback, onlyFinalContent, log);
  }
  return runToolCallingLoopOn(ctx, std::move(*bound), model, "", std::move(messages), tools, novel_id, options,
                              maxIterations, callback, onlyFinalContent, log);
}

util::Result<ToolLoopResult> RunToolCallingLoop(const CallContext& ctx, ProviderChatModel& model,
                                                std::vector<ModelMessage> messages,
                                                const std::vector<ToolDescription>& descriptions,
                                                const AgentToolMap& tools, const std::string& novel_id,
                                                const GenerationOptions* options, int maxIterations,
                                                const AgentEventCallback& callback, bool onlyFinalContent,
                                                const LogContext& log) {
  auto inner = model.Inner();
  auto bound = model.WithTools(descriptions);
  if (!bound || !*bound) {
    std::string why = bound ? std::string("model gave no bound model") : bound.error().message;
    // The plain reply needs the inner model to stream from. Without one there is nothing to fall
    // back on, so the failed bind ends the turn.
    if (!inner) return util::Fail(util::Error("工具绑定失败: " + why));
    return runToolCallingLoopOn(ctx, nullptr, *inner, why, std::move(messages), tools, novel_id, options,
                                maxIterations, callback, onlyFinalContent, log);
  }
  // With a bound model the loop does not stream from `unbound`, but the reference must still refer
  // to an object, so the bound model stands in when there is no inner one. Moving the pointer on
  // the next line leaves that object where it is, and the loop's parameter keeps it alive.
  ChatModel& unbound = inner ? *inner : **bound;
  return runToolCallingLoopOn(ctx, std::move(*bound), unbound, "", std::move(messages), tools, novel_id, options,
                              maxIterations, callback, onlyFinalContent, log);
}

}  // namespace ai
