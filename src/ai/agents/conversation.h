#pragma once
// The conversation context manager: one assistant conversation held in memory for one turn (or
// a plain in-memory history, bound to no stored session, for the dialogue director), the gauge
// of how full the model's context window is, the compression of a long conversation into a
// model-written summary, and the history laid out as model messages.
//
// Public API (namespace ai):
//
//   struct ContextUsageEvent { UsedTokens, TotalTokens, MaxTokens, WillCompress };
//   util::json::Ordered ToJSON(const ContextUsageEvent&);   // used_tokens, total_tokens, max_tokens,
//                                                            // will_compress
//   int64_t UsableContextTokens(int64_t window);     // int(window × 0.8)
//   int64_t CompressionThreshold(int64_t window);    // int(window × 0.8 × 0.7)
//   bool ReachesCompressionThreshold(int64_t used, int64_t window);  // window > 0 && used >= threshold
//   ContextUsageEvent MakeContextUsage(int64_t used, int64_t window); // the gauge for these numbers
//
//   struct ConversationMessage { Role, Content, Tokens };
//
//   ConversationManager NewConversationManager(store, novel_id, session_id);
//       // session_id empty: unbound (nothing is read or written; store may be null)
//   m.SetContextWindow(window);                 // 0 = unknown: nothing is ever compressed
//   m.LoadFromChatSession(&session);            // bound managers only; stored token counts kept
//   m.AddMessage(role, content);                // counted once; bound: also appended to the session
//   m.ShouldCompress();                         // ReachesCompressionThreshold(total, window)
//   m.GetContextUsage();                        // MakeContextUsage(total, window)
//   m.BuildMessages(system_prompt);             // system, summary (when any), then the history with
//                                               // "assistant" kept and every other role as "user"
//   m.CompressContext(ctx, provider, model);    // more than ten messages at the threshold: all but the
//                                               // last five summarised by the model
//   TruncateTextToTokens(text, max_tokens);     // keeps the end, with a note of what was left out
//
// A manager is used by one task at a time. Its writes to a bound session each go through the
// store's read-modify-write under the session's lock, so nothing another writer added to the
// session meanwhile is lost.
#include <cstdint>
#include <string>
#include <vector>

#include "ai/base/call_context.h"
#include "ai/base/model.h"
#include "filestore/chat_sessions.h"
#include "filestore/config.h"
#include "util/error.h"
#include "util/json.h"

namespace filestore {
class FileStore;
}

namespace ai {

class ModelCache;

// The gauge of a conversation's context use, in tokens.
struct ContextUsageEvent {
  int64_t UsedTokens = 0;     // "used_tokens": tokens in use
  int64_t TotalTokens = 0;    // "total_tokens": the context window
  int64_t MaxTokens = 0;      // "max_tokens": the usable part of the window
  bool WillCompress = false;  // "will_compress": the compression threshold is reached
};
util::json::Ordered ToJSON(const ContextUsageEvent& e);

// int(window × 0.8), in 64-bit floating point, cut towards zero.
int64_t UsableContextTokens(int64_t window);
// int(window × 0.8 × 0.7), the product taken from the uncut window × 0.8.
int64_t CompressionThreshold(int64_t window);
// The one threshold rule of the gauge and of the compression: a known window and a use at or
// above the threshold.
bool ReachesCompressionThreshold(int64_t used, int64_t window);
ContextUsageEvent MakeContextUsage(int64_t used, int64_t window);

// One held message.
struct ConversationMessage {
  std::string Role;  // "user", "assistant", or any other role a caller gives
  std::string Content;
  int64_t Tokens = 0;
};

// Compression needs more than this many held messages, and keeps this many of the latest.
inline constexpr size_t kCompressMinMessages = 10;
inline constexpr size_t kCompressKeepMessages = 5;
// The summary's budget in tokens (and in characters, in the request to the model).
inline constexpr int kSummaryMaxTokens = 1000;

class ConversationManager {
 public:
  // `models`: where the compression's model call goes (none: it fails).
  ConversationManager(filestore::FileStore* store, std::string novel_id, std::string session_id,
                      ModelCache* models = nullptr);

  void SetContextWindow(int64_t window) { contextWindow = window; }
  // Only when the manager is bound and a session is given: the session's summary and messages
  // (with their stored token counts, not counted again) replace the held state.
  void LoadFromChatSession(const filestore::ChatSession* session);
  // Appends a message counted with EstimateTokens. Bound: also appended to the stored session (a
  // failure of the store is not reported).
  void AddMessage(const std::string& role, const std::string& content);
  bool ShouldCompress() const;
  ContextUsageEvent GetContextUsage() const;
  std::vector<ModelMessage> BuildMessages(const std::string& system_prompt) const;
  // Replaces all but the last five messages by a model-written summary when more than ten are
  // held and the threshold is reached; else does nothing. Failures ("failed to create model for
  // compression: ...", "failed to generate summary: ...") leave the manager and the session as
  // they were. Bound: the stored session loses the summarised messages and takes the new summary
  // (a failure of that write is not reported).
  util::Status CompressContext(const CallContext& ctx, const filestore::AIProvider& provider,
                               const std::string& model);

  bool Bound() const { return sessionBound; }
  const std::vector<ConversationMessage>& Messages() const { return messages; }
  const std::string& Summary() const { return summary; }
  int64_t TotalTokens() const { return totalTokens; }
  int64_t ContextWindow() const { return contextWindow; }

 private:
  filestore::FileStore* store;
  ModelCache* models;
  bool sessionBound = false;
  std::string novelID;
  std::string sessionID;
  std::vector<ConversationMessage> messages;
  std::string summary;
  int64_t totalTokens = 0;
  int64_t contextWindow = 0;
  // The stored records of the held messages, side by side with `messages` while bound (a record
  // the store did not give back has an empty id).
  std::vector<filestore::ChatMsg> records;
};

// `session_id` given: bound to that session; else an unbound in-memory history.
ConversationManager NewConversationManager(filestore::FileStore* store, const std::string& novel_id,
                                           const std::string& session_id, ModelCache* models = nullptr);

// The text's last max_tokens tokens (of the "gpt-3.5-turbo" tokenizer; the last max_tokens code
// points when no tokenizer can be had), after a note telling how many characters were left out;
// the text itself when it fits or max_tokens <= 0.
std::string TruncateTextToTokens(const std::string& text, int max_tokens);

// The request that asks the model for a summary of the given history (exposed for tests).
std::vector<ModelMessage> buildSummaryRequest(const std::vector<ConversationMessage>& to_summarise);

}  // namespace ai
