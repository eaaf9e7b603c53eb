#pragma once
// The call-log wrapper around a chat model: every call made through it becomes one entry of the
// call log of its novel (the log of no novel when the call context carries no log context), with
// the request as it was when the call started, the reply or the error, token counts (estimated
// when the provider reports none), the cache-hit rate and the duration. The log-context values
// are copied when the call starts, so every entry carries those of its own call.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/base/model.h"
#include "ai/base/runtime.h"
#include "filestore/ailog.h"

namespace filestore {
class FileStore;
}

namespace ai {

class LoggingChatModel : public ChatModel {
 public:
  // A null store logs nothing; the call-log readers run on `runtime` (required).
  LoggingChatModel(std::shared_ptr<ChatModel> inner, std::string provider_id, std::string model_name,
                   filestore::FileStore* store, std::shared_ptr<Runtime> runtime);

  util::Result<ModelMessage> Generate(const CallContext&, const std::vector<ModelMessage>&,
                                      const std::vector<ModelCallOption>&) override;
  // The entry of a streamed call is written when the model's stream ends, read from a second
  // reader of the stream by a task of its own, whether or not the caller reads to the end.
  util::Result<std::unique_ptr<ModelStream>> Stream(const CallContext&, const std::vector<ModelMessage>&,
                                                    const std::vector<ModelCallOption>&) override;
  util::Result<std::shared_ptr<ChatModel>> WithTools(const std::vector<ToolDescription>&) override;

  const std::shared_ptr<ChatModel>& Inner() const { return inner_; }

 private:
  std::shared_ptr<ChatModel> inner_;
  std::string provider_id_, model_name_;
  filestore::FileStore* store_;
  std::shared_ptr<Runtime> rt_;
};

std::shared_ptr<LoggingChatModel> NewLoggingChatModel(std::shared_ptr<ChatModel> inner, std::string provider_id,
                                                      std::string model_name, filestore::FileStore* store,
                                                      std::shared_ptr<Runtime> runtime);

struct CallLogInput {
  std::string NovelID, ProviderID, ModelName, SourceType;
  std::vector<ModelMessage> Messages;  // the copy taken when the call started
  int64_t ChapterNum = 0;
  std::string AssetType;
  int64_t Iteration = 0;
};

struct CallLogOutcome {
  std::string Content, Error;
  std::chrono::duration<double, std::milli> Duration{0};
  int64_t PromptTokens = 0, CompletionTokens = 0, TotalTokens = 0, CachedPromptTokens = 0;
  std::string PromptText;  // for the estimate
};

// The entry as it is handed to the store's writer (its id and time left for the writer).
filestore::AILogEntry BuildAILogEntry(const CallLogInput&, const CallLogOutcome&);
// Hands the entry to the writer of its novel's log; failures are swallowed.
void LogAICall(filestore::FileStore* store, const CallLogInput&, const CallLogOutcome&);
// An independent copy of the messages through their JSON form.
std::vector<ModelMessage> deepCopyMessages(const std::vector<ModelMessage>&);
// {role, content} per message; an assistant message with tool calls is logged as
// "[工具调用] " + the JSON of its calls, with every non-empty "api_key" value (any letter case)
// inside the arguments written as "****". An empty list gives none.
std::optional<std::vector<filestore::AILogMessage>> SchemaMessagesToAILog(const std::vector<ModelMessage>&);
// The arguments text with the value of every "api_key" key (any letter case, at any depth)
// written as "****" when it is not empty; otherwise the text as it was written.
std::string MaskAPIKeys(std::string_view arguments);

}  // namespace ai
