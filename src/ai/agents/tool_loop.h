#pragma once
// The tool-calling loop that drives both agents: stream a reply, run the tools
// the model asks for (side by side), hand their results back and stream again,
// until the model answers without tools or the iterations are used up. Every
// step is reported to the caller as agent events.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/base/agent_event.h"
#include "ai/base/call_context.h"
#include "ai/base/model.h"
#include "ai/base/tool.h"
#include "ai/model/chat_model.h"
#include "util/error.h"
#include "util/json.h"

namespace ai {

// At most this many tool calls of one reply run at once; the others wait their turn.
inline constexpr int kMaxConcurrentToolCalls = 8;

using AgentToolMap = std::map<std::string, std::shared_ptr<AgentTool>>;

// How a loop ended without error.
struct ToolLoopResult {
  // The given messages followed by the assistant and tool messages of every iteration.
  std::vector<ModelMessage> Messages;
  // The last allowed iteration asked for tools: their results were added, but the model gave
  // no final answer. Callers report this rather than a finished turn.
  bool StoppedAtLimit = false;
  // Model calls made.
  int Iterations = 0;
};

// The failure of a turn whose last allowed iteration still asked for tools: the model wrote no
// answer, and a turn that ended so must not read as a finished one.
inline constexpr const char* kToolRoundsExhausted = "模型用完了全部工具调用轮次，仍未写出正文，请重试";

// A loop's outcome as the agents report it: one that stopped at its limit fails with
// kToolRoundsExhausted (the events it sent stay sent), any other passes unchanged.
util::Result<ToolLoopResult> RequireAnswer(util::Result<ToolLoopResult> result);

// What one tool task hands back.
struct toolResult {
  ModelToolCall toolCall;
  std::string result;                   // what the model receives as the tool's answer
  std::optional<util::Error> error;     // the tool's own error; none for an unknown tool
  std::shared_ptr<AgentTool> invTool;   // null for an unknown tool
};

// Binds the descriptions to the model (in the order given) and runs the loop on the bound
// model. `tools` holds every tool under the name its description carries. Each iteration's
// model call carries a log context of its own: a copy of `log` with that iteration's number.
// A failure to bind sends a "warning" and the turn goes on as one plain streamed reply.
util::Result<ToolLoopResult> RunToolCallingLoop(const CallContext& ctx, ChatModel& model,
                                                std::vector<ModelMessage> messages,
                                                const std::vector<ToolDescription>& descriptions,
                                                const AgentToolMap& tools, const std::string& novel_id,
                                                const GenerationOptions* options, int maxIterations,
                                                const AgentEventCallback& callback, bool onlyFinalContent,
                                                const LogContext& log);

// The same on the process's cached, logged model: every call lands in the call log.
util::Result<ToolLoopResult> RunToolCallingLoop(const CallContext& ctx, ProviderChatModel& model,
                                                std::vector<ModelMessage> messages,
                                                const std::vector<ToolDescription>& descriptions,
                                                const AgentToolMap& tools, const std::string& novel_id,
                                                const GenerationOptions* options, int maxIterations,
                                                const AgentEventCallback& callback, bool onlyFinalContent,
                                                const LogContext& log);

// The loop on a model that already has its tools bound; `unbound` is streamed instead when
// binding failed (bound is null then, and bind_error names why).
util::Result<ToolLoopResult> runToolCallingLoopOn(const CallContext& ctx, std::shared_ptr<ChatModel> bound,
                                                  ChatModel& unbound, const std::string& bind_error,
                                                  std::vector<ModelMessage> messages, const AgentToolMap& tools,
                                                  const std::string& novel_id, const GenerationOptions* options,
                                                  int maxIterations, const AgentEventCallback& callback,
                                                  bool onlyFinalContent, const LogContext& log);

// One streamed reply without tools: "token_usage" and "content" events; the messages come back
// unchanged.
util::Result<std::vector<ModelMessage>> ChatWithoutTools(const CallContext& ctx, ChatModel& model,
                                                         std::vector<ModelMessage> messages,
                                                         const GenerationOptions* options,
                                                         const AgentEventCallback& callback);

util::Result<std::vector<ModelMessage>> ChatWithoutTools(const CallContext& ctx, ProviderChatModel& model,
                                                         std::vector<ModelMessage> messages,
                                                         const GenerationOptions* options,
                                                         const AgentEventCallback& callback);

// The streamed fragments of one reply merged into whole calls, by index in ascending order. A
// fragment without an index continues the call of the fragment before it (or, when it carries
// an id of its own or comes first, starts a call after the indexed ones).
util::Result<std::vector<ModelToolCall>> mergeStreamToolCalls(const std::vector<ModelToolCall>& fragments);

// The arguments with "novel_id" added when they lack the key (arguments that are no object
// become an object holding only it).
std::string injectNovelID(const std::string& arguments, const std::string& novel_id);

// The data of a "tool_result" event: name and result, and the keys the front end acts on.
util::json::Ordered buildToolResultData(const std::string& name, const std::string& result);

// Removes a short preamble a model writes ahead of its answer: the text up to a separator line
// ("---") when what stands before it is at most 300 characters on at most 5 lines, or a first
// line that begins with an acknowledgement ("好的", "我来", ...).
std::string cleanThinkingPrefix(const std::string& text);

// {"error": "<message>"} with the message escaped as JSON.
std::string toolErrorObject(const std::string& message);

}  // namespace ai
