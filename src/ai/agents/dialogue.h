#pragma once
// Role-play dialogue inside a chapter: the executive director plans a round as JSON steps, then
// each planned character speaks through its own streamed model call. Everything here reads the
// store and stores nothing; the dialogue itself lives in the front end, which sends the whole
// history with every round.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/base/call_context.h"
#include "ai/base/model.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/config.h"
#include "filestore/novels.h"
#include "util/error.h"
#include "util/json.h"

namespace filestore {
class FileStore;
}

namespace ai {

class ModelCache;

// One earlier line of the dialogue.
struct DialogueHistoryItem {
  std::string character_id{};  // the speaking character's asset id; unused for director lines
  std::string content{};
  std::string action_hint{};
  bool is_director = false;  // the writer's own director instruction
};
// character_id, content, action_hint (when not empty), is_director (when true).
util::json::Ordered ToJSON(const DialogueHistoryItem&);
// Keys without regard to letter case; a value of the wrong kind fails.
util::Status ReadDialogueHistoryItem(const util::json::Value& v, DialogueHistoryItem& out);

// One planned step of the executive director.
struct DirectorStep {
  std::string character_id;
  std::string emotion;
  std::string action_hint;
  std::string skeleton;  // the short outline of what the character does in this step
};

struct DirectorResponse {
  std::vector<DirectorStep> steps;
};
// Decodes the director's JSON reply (keys without regard to letter case, other keys ignored, a
// value of the wrong kind fails the whole reply).
util::Result<DirectorResponse> ParseDirectorResponse(std::string_view json);

// The characters taking part, in the order the request lists them (an id listed twice counts
// once), so the same request always gives the same prompts.
class DialogueCast {
 public:
  DialogueCast() = default;
  // The active assets named by `ids`, in the order of `ids`.
  static DialogueCast Choose(const std::vector<filestore::Asset>& active, const std::vector<std::string>& ids);
  void Add(filestore::Asset a);
  const filestore::Asset* Find(std::string_view id) const;
  const std::vector<filestore::Asset>& All() const { return chars_; }
  bool Empty() const { return chars_.empty(); }

 private:
  std::vector<filestore::Asset> chars_;
};

// ---- prompt builders (none fails: a template that cannot be rendered gives a fixed text) ----

// The narrative context of a chapter: earlier summaries, the chapter's outline, the outlines of
// the next chapters. `chapters` is the novel's chapter list in reading order.
std::string buildDialogueNarrativeContext(const filestore::Chapter& chapter,
                                          const std::vector<filestore::Chapter>& chapters);
// One character's entry in the director's list of characters on stage.
std::string formatCharacterSummary(const filestore::Asset& c);
// `novel` may be null (it could not be read).
std::string buildDirectorSystemPrompt(const filestore::Novel* novel, const DialogueCast& cast,
                                      const std::string& personality);
// Shows the last 20 items of `history`.
std::string buildDirectorUserPrompt(const filestore::Chapter& chapter, const DialogueCast& cast,
                                    const std::vector<DialogueHistoryItem>& history, const std::string& message,
                                    const std::string& narrative);
std::string buildCharacterSystemPrompt(const filestore::Novel* novel, const filestore::Asset& c);
std::string buildCharacterContext(const filestore::Chapter& chapter, const std::string& narrative);
std::string buildCharacterFinalPrompt(const filestore::Asset& c, const DirectorStep& step, const std::string& message,
                                      int64_t min_chars);
// The whole message list of one character turn: system prompt, the history seen from this
// character, the round's earlier replies, the scene context and the final instruction.
std::vector<ModelMessage> buildCharacterMessages(const filestore::Novel* novel, const filestore::Chapter& chapter,
                                                 const filestore::Asset& c,
                                                 const std::vector<DialogueHistoryItem>& history,
                                                 const std::string& message, const DialogueCast& cast,
                                                 const DirectorStep& step, const std::string& narrative,
                                                 int64_t min_chars, const std::vector<DialogueHistoryItem>& replies);
// The director's messages: system prompt, the history (director lines as "user", the others as
// "assistant"), then the user prompt.
std::vector<ModelMessage> buildDirectorMessages(const filestore::Novel* novel, const filestore::Chapter& chapter,
                                                const DialogueCast& cast,
                                                const std::vector<DialogueHistoryItem>& history,
                                                const std::string& message, const std::string& personality,
                                                const std::string& narrative);

// ---- the history window ----

// Tokens counted for one message beyond its text (role and framing).
inline constexpr int64_t kDialogueMessageOverhead = 4;
// The window of a model that is neither configured with one nor in the model table.
inline constexpr int64_t kDialogueDefaultContextWindow = 8192;
// The dialogue's window for the chosen model: its configured context_window, default model or
// not, else the model table's, else 8192.
int64_t DialogueContextWindow(const filestore::AIProvider& provider, const std::string& model);
// The index of the first history item sent to a model: the newest items are kept whole while
// their tokens fit in `budget`, the oldest are dropped first. `director` counts the items the
// director also sees in its user prompt (the last 20) twice. 0 keeps all; history.size() none.
size_t DialogueHistoryWindowStart(const std::vector<DialogueHistoryItem>& history, int64_t budget, bool director,
                                  const DialogueCast* cast = nullptr);
// The tokens of a message list as the window counts them.
int64_t EstimateMessagesTokens(const std::vector<ModelMessage>& msgs);

// ---- the round and the opening directive ----

struct DialogueChatInput {
  std::vector<std::string> AICharacterIDs;
  std::vector<DialogueHistoryItem> History;  // oldest first
  std::string Message;                       // this round's director instruction
  std::string DirectorPersonality;
  int64_t MinCharCount = 0;       // 0 or less: 30
  int64_t DirectorMaxTokens = 0;  // 0 or less: 3000
};

struct OpeningDirectiveInput {
  std::vector<std::string> AICharacterIDs;
  std::string DirectorPersonality;  // accepted, not used
};

// One event of a round.
struct DialogueEvent {
  std::string Type{};  // "dialogue_start", "dialogue_chunk", "dialogue_end", "done", "error"
  std::string Content{};
  std::string CharacterID{};
  std::string CharacterName{};
  std::string ActionHint{};
  std::string Error{};
};
// The round ignores a failure it returns and goes on.
using DialogueEventCallback = std::function<util::Status(const DialogueEvent&)>;

inline constexpr int64_t kDefaultMinCharCount = 30;
inline constexpr int64_t kDefaultDirectorMaxTokens = 3000;
inline constexpr int64_t kCharacterMaxTokens = 1200;
inline constexpr int64_t kOpeningDirectiveMaxTokens = 500;

// Plays one round on the caller's task, one model call after the other. An error is returned
// only for failures before the director's plan is read; later failures are events.
util::Status DialogueChat(const CallContext& ctx, filestore::FileStore& store, ModelCache& models,
                          const std::string& novel_id, const std::string& chapter_id, const DialogueChatInput& in,
                          const filestore::AIProvider& provider, const std::string& model,
                          const GenerationOptions& opts, const DialogueEventCallback& on_event);

// A proposed first instruction for a new dialogue, trimmed.
util::Result<std::string> GenerateOpeningDirective(const CallContext& ctx, filestore::FileStore& store,
                                                   ModelCache& models,
                                                   const std::string& novel_id, const std::string& chapter_id,
                                                   const OpeningDirectiveInput& in,
                                                   const filestore::AIProvider& provider, const std::string& model,
                                                   const GenerationOptions& opts);

// The JSON object inside a model reply: from the first "{" to the last "}", or, when the object
// was cut off, the rest closed (an open string, then one "}" per open object; lists stay open).
std::string extractJSON(std::string_view text);

}  // namespace ai
