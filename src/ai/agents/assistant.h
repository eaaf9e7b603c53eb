#pragma once
// The assistant: the conversational agent of the chat sessions. One turn answers the last
// message of a stored session: it works out the model's context window, compresses a long
// conversation, reports the context gauge, builds the system prompt, lays out the history, folds
// attachments into the new message within a token budget, and runs the tool-calling loop with
// the tools that fit the conversation (25 in a novel's conversation, 16 in the general one) for
// at most ten iterations. Everything the model writes reaches the caller as agent events; the
// caller stores the answer.
#include <cstdint>
#include <string>
#include <vector>

#include "ai/base/agent_event.h"
#include "ai/base/call_context.h"
#include "ai/base/model.h"
#include "ai/agents/conversation.h"
#include "ai/agents/tool_loop.h"
#include "filestore/chat_sessions.h"
#include "filestore/config.h"
#include "util/error.h"

namespace filestore {
class FileStore;
}

namespace ai {

namespace vectorstore {
class Manager;
}

// One file attached to the new message.
struct Attachment {
  std::string ID;        // "id"
  std::string Name;      // "name": shown to the model
  std::string Type;      // "type": "text" or "image"
  std::string MimeType;  // "mime_type": sent with an image
  // "content": a text file's text, or an image's base64 data (possibly behind a data-URL prefix
  // that ends at the first ",")
  std::string Content;
};

inline constexpr int kAssistantMaxIterations = 10;
// The context window without a provider or a model name, and for a model whose window is unknown.
inline constexpr int64_t kDefaultContextWindowNoModel = 32000;
inline constexpr int64_t kDefaultContextWindowUnknownModel = 100000;

// No provider or an empty model name: 32000; else the context_window of the first of the
// provider's models with exactly that name and a window above 0; else the model table's window
// for the name; else 100000.
int64_t ResolveContextWindow(const filestore::AIProvider* provider, const std::string& model);

class ChatAgent {
 public:
  // `models`: where the agent's model calls go (none: they fail); `vectors`: the semantic indexes
  // its search tool reads (none: the tool finds no index).
  explicit ChatAgent(filestore::FileStore* store, ModelCache* models = nullptr,
                     vectorstore::Manager* vectors = nullptr)
      : store_(store), models_(models), vectors_(vectors) {}

  // Answers the session's last message (stored before the turn). The options go with every
  // model call of the loop; the call context's cancellation ends the model calls. Events sent
  // before a failure stay sent. A turn whose tenth iteration still asks for tools fails with
  // kToolRoundsExhausted.
  util::Result<ToolLoopResult> ChatWithTools(const CallContext& ctx, const filestore::ChatSession& session,
                                             const filestore::AIProvider& provider, const std::string& model,
                                             const GenerationOptions& options,
                                             const std::vector<Attachment>& attachments,
                                             const AgentEventCallback& callback);

  // The assistant templates ("agent/with_novel" with a novel id, else "agent/no_novel"), or the
  // hand-built text when rendering fails.
  std::string BuildSystemPrompt(const std::string& novel_id, const std::string& context_summary) const;
  // The system prompt (from the session's stored summary) and the manager's messages.
  std::vector<ModelMessage> PrepareMessages(const ConversationManager& manager,
                                            const filestore::ChatSession& session) const;
  // The last message, when it is the user's, carries the attachments as multi-part content, the
  // text attachments shortened to fit int(window × 0.8 × 0.3) tokens.
  std::vector<ModelMessage> processAttachments(std::vector<ModelMessage> messages,
                                               const std::vector<Attachment>& attachments,
                                               int64_t window) const;

 private:
  filestore::FileStore* store_;
  ModelCache* models_;
  vectorstore::Manager* vectors_;
};

inline ChatAgent NewChatAgent(filestore::FileStore* store, ModelCache* models = nullptr,
                              vectorstore::Manager* vectors = nullptr) {
  return ChatAgent(store, models, vectors);
}

}  // namespace ai
