#pragma once
// The chapter-writing agent: writes, continues and polishes chapter text and writes and fleshes
// out chapter skeletons. Every mode sends the model two messages — the writer's role with the
// writing and tool rules, and a task text followed by the chapter context (style, the assets in
// play, what happened before, the neighbouring chapters, this and the next outlines) — and runs
// one tool-calling loop with three read-only query tools, streaming only the final answer.
//
// The chapter position is the 1-based place of the chapter among all chapters of the novel in
// reading order (0: not found). Assembling a prompt lists the novel's chapters once (front matter
// only, never the chapters' texts) and reads only the assets the context names or lists.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/base/agent_event.h"
#include "ai/base/call_context.h"
#include "ai/base/model.h"
#include "ai/agents/tool_loop.h"
#include "ai/prompts/template.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/config.h"
#include "filestore/novels.h"
#include "util/error.h"

namespace filestore {
class FileStore;
}

namespace ai {

class ModelCache;

inline constexpr std::chrono::seconds kChapterModelTimeout{300};
inline constexpr int kChapterMaxIterations = 5;
// The longest tail of the existing text that continue shows the model.
inline constexpr size_t kContinueSnippetBytes = 3000;

enum class ChapterMode { Generate, Continue, Polish, Skeleton, FleshOut };

// The call-log source type of a mode ("chapter_generation", ...).
const char* ChapterSourceType(ChapterMode mode);

// What a mode is given besides the call's plumbing.
struct ChapterInput {
  std::string novel_id;
  int64_t position = 0;
  std::string title;
  int64_t word_count = 0;               // Generate, Continue
  std::string extra_request;            // Generate, Continue, Polish
  std::string text;                     // Continue: the existing text; Polish: the text; FleshOut: the skeleton
  std::vector<std::string> asset_ids;   // Generate, Skeleton, FleshOut
};

struct ChapterMessages {
  std::string system;
  std::string user;
};

// The last `max_bytes` bytes of the text, starting at a character boundary (a character cut in
// two at the start is left out).
std::string TailBytes(std::string_view text, size_t max_bytes);

class ChapterAgent {
 public:
  // `models`: where the agent's model calls go (none: they fail).
  explicit ChapterAgent(filestore::FileStore* store, ModelCache* models = nullptr) : fs_(store), models_(models) {}

  // ---- the modes: the events go to `callback`; nothing is stored ----
  util::Status Generate(const CallContext& ctx, const std::string& novel_id, int64_t position,
                        const std::string& title, int64_t word_count, const std::string& extra_request,
                        const std::vector<std::string>& asset_ids, const filestore::AIProvider& provider,
                        const std::string& model, const GenerationOptions* options,
                        const AgentEventCallback& callback);
  util::Status Continue(const CallContext& ctx, const std::string& novel_id, int64_t position,
                        const std::string& title, int64_t word_count, const std::string& existing_text,
                        const std::string& extra_request, const filestore::AIProvider& provider,
                        const std::string& model, const GenerationOptions* options,
                        const AgentEventCallback& callback);
  util::Status Polish(const CallContext& ctx, const std::string& novel_id, int64_t position, const std::string& title,
                      const filestore::AIProvider& provider, const std::string& text, const std::string& extra_request,
                      const std::string& model, const GenerationOptions* options, const AgentEventCallback& callback);
  util::Status GenerateSkeleton(const CallContext& ctx, const std::string& novel_id, int64_t position,
                                const std::string& title, const filestore::AIProvider& provider,
                                const std::vector<std::string>& asset_ids, const std::string& model,
                                const GenerationOptions* options, const AgentEventCallback& callback);
  util::Status FleshOut(const CallContext& ctx, const std::string& novel_id, int64_t position,
                        const std::string& title, const filestore::AIProvider& provider, const std::string& skeleton,
                        const std::vector<std::string>& asset_ids, const std::string& model,
                        const GenerationOptions* options, const AgentEventCallback& callback);

  // Runs one mode on its input.
  util::Status Run(const CallContext& ctx, ChapterMode mode, const ChapterInput& in,
                   const filestore::AIProvider& provider, const std::string& model, const GenerationOptions* options,
                   const AgentEventCallback& callback);

  // The two messages a mode sends. Never fails: what cannot be read is left out.
  ChapterMessages BuildMessages(ChapterMode mode, const ChapterInput& in) const;

  // The loop on the cached model (300 s) with query_chapter_content, query_assets and
  // query_asset_detail, at most five iterations, only the final answer streamed. A run whose
  // last iteration still asked for tools fails with kToolRoundsExhausted.
  util::Status runWithTools(const CallContext& ctx, const std::string& novel_id, const std::string& system_message,
                            const std::string& user_message, const filestore::AIProvider& provider,
                            const std::string& model, const GenerationOptions* options,
                            const AgentEventCallback& callback, const std::string& source_type, int64_t position);

  // ---- the prompt assembly, step by step ----
  std::string BuildSystemPrompt(const std::string& novel_id) const;
  prompts::Data buildBaseData(const std::string& novel_id, int64_t position, const std::string& title,
                              const std::string& extra_instructions, const std::vector<std::string>& asset_ids) const;
  void appendOutlineData(prompts::Data& data, const std::string& novel_id, int64_t position) const;
  std::string renderUserMessage(const prompts::Data& base, std::string_view task_key,
                                const prompts::Data* extra) const;
  void injectAssetDetails(std::string& out, const std::string& novel_id, int64_t position,
                          const std::vector<std::string>& asset_ids) const;
  void injectActiveAssetsOverview(std::string& out, const std::string& novel_id, int64_t position) const;
  static void appendCharacterOverviewLine(std::string& out, const filestore::Asset& character);
  void injectPrevSummaries(std::string& out, const std::string& novel_id, int64_t position) const;

 private:
  // What one assembly reads once and shares between its steps: the novel, and the chapters that
  // its windows take (each window picks its chapters by position from them).
  struct Sources {
    util::Result<filestore::Novel> novel;
    util::Result<std::vector<filestore::Chapter>> chapters;
  };
  Sources Load(const std::string& novel_id, int64_t position) const;
  std::string systemPrompt(const util::Result<filestore::Novel>& novel) const;
  prompts::Data baseData(const Sources& src, const std::string& novel_id, int64_t position, const std::string& title,
                         const std::string& extra_instructions, const std::vector<std::string>& asset_ids) const;
  static void outlineData(prompts::Data& data, const util::Result<std::vector<filestore::Chapter>>& chapters,
                          int64_t position);
  static void prevSummaries(std::string& out, const util::Result<std::vector<filestore::Chapter>>& chapters,
                            int64_t position);

  filestore::FileStore* fs_;
  ModelCache* models_;
};

inline ChapterAgent NewChapterAgent(filestore::FileStore* store, ModelCache* models = nullptr) {
  return ChapterAgent(store, models);
}

}  // namespace ai
