#pragma once
// The chat-model vocabulary: messages, tool calls, usage, per-call settings, the streamed reader
// and the interface every chat model offers.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/base/call_context.h"
#include "util/error.h"
#include "util/json.h"

namespace ai {

// The generation settings of one request.
struct GenerationOptions {
  double Temperature = 0;
  double TopP = 0;
  int64_t MaxTokens = 0;
  double PresencePenalty = 0;   // carried, never sent
  double FrequencyPenalty = 0;  // carried, never sent
  std::vector<std::string> StopSequences;  // carried, never sent
};

// Reads a request body's "options" object: keys match the field names without regard to letter
// case, other keys are ignored, a value of the wrong kind fails.
util::Status ReadGenerationOptions(const util::json::Value& v, GenerationOptions& out);

// One setting of a single model call; later settings of the same kind win.
struct ModelCallOption {
  enum class Kind { Temperature, TopP, MaxTokens } kind;
  double value;
};

// null -> {}; else temperature (as a 32-bit float) when > 0, top-p (likewise) when > 0, maximum
// output tokens when > 0, in this order.
std::vector<ModelCallOption> generationOptionsToModelOptions(const GenerationOptions* opts);

struct ModelUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CachedPromptTokens = 0;
};
// prompt_tokens, prompt_token_details {cached_tokens}, completion_tokens, total_tokens
util::json::Ordered ToJSON(const ModelUsage&);

struct ModelToolCall {
  std::optional<int> Index;  // position of a streamed fragment
  std::string ID;
  std::string Type;  // "function"
  std::string FunctionName;
  std::string Arguments;  // one JSON object text
  util::json::Value Extra;
};
// index (when set), id, type, function {name, arguments (each when non-empty)}, extra (when non-empty)
util::json::Ordered ToJSON(const ModelToolCall&);

struct MessagePart {
  std::string Type;  // "text" | "image_url"
  std::string Text;
  std::string ImageBase64;
  std::string MimeType;
  std::string Detail;  // of an image: "auto", "low", "high" or "" (none sent)
};
// {"type":"text","text":...} or {"type":"image_url","image_url":{"base64_data","mime_type","detail"}}
util::json::Ordered ToJSON(const MessagePart&);

struct ResponseMeta {
  std::string FinishReason;
  std::optional<ModelUsage> Usage;
};

struct ModelMessage {
  std::string Role;  // "system" | "user" | "assistant" | "tool"
  std::string Content;
  std::vector<MessagePart> UserInputMultiContent;
  std::vector<ModelToolCall> ToolCalls;
  std::string ToolCallID, ToolName;
  std::optional<ResponseMeta> Meta;
  // passed through unchanged in the JSON form: name, multi_content, assistant_output_multi_content,
  // reasoning_content, extra
  std::string Name, ReasoningContent;
  util::json::Value MultiContent, AssistantOutputMultiContent, Extra;
};

// role, content always; the rest only when set.
util::json::Ordered ToJSON(const ModelMessage&);
util::Result<ModelMessage> ModelMessageFromJSON(const util::json::Value&);
// Each message's content followed by "\n", concatenated.
std::string buildPromptText(const std::vector<ModelMessage>&);

struct ToolParam {
  std::string Type;
  std::string Description;
  bool Required = false;
};
struct ToolDescription {
  std::string Name;
  std::string Description;
  std::map<std::string, ToolParam> Params;
};

// The reader of a streamed call. Recv blocks for the next piece: a value holding a message is a
// piece, a value holding nullopt is the end-of-stream mark, an error is the stream's failure (the
// call context ending is an error too). Close may be called from any thread and makes a waiting
// Recv return.
class ModelStream {
 public:
  virtual ~ModelStream() = default;
  virtual util::Result<std::optional<ModelMessage>> Recv() = 0;
  virtual void Close() = 0;
};

// n independent readers that each see every piece; one reader that stops (closes or is
// destroyed) never blocks the others. The source is closed when every reader has closed.
std::vector<std::unique_ptr<ModelStream>> SplitStream(std::unique_ptr<ModelStream> s, int n);

// The chat-model interface.
class ChatModel {
 public:
  virtual ~ChatModel() = default;
  virtual util::Result<ModelMessage> Generate(const CallContext&, const std::vector<ModelMessage>&,
                                              const std::vector<ModelCallOption>&) = 0;
  virtual util::Result<std::unique_ptr<ModelStream>> Stream(const CallContext&, const std::vector<ModelMessage>&,
                                                            const std::vector<ModelCallOption>&) = 0;
  // A new model with these tools bound; this one stays unchanged.
  virtual util::Result<std::shared_ptr<ChatModel>> WithTools(const std::vector<ToolDescription>&) = 0;
};

}  // namespace ai
