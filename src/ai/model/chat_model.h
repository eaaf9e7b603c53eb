#pragma once
// Model access: a configured provider and a model name turned into a ready, cached, call-logged
// chat model, and the ready-made calls of the endpoints (a streamed single turn, a one-shot
// single turn, the provider test and the listing of a provider's models).
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/base/model.h"
#include "ai/base/queue.h"
#include "ai/base/runtime.h"
#include "ai/model/model_endpoint.h"
#include "filestore/config.h"
#include "util/error.h"
#include "util/mutex.h"

namespace filestore {
class FileStore;
}

namespace ai {

// The cached model object handed to callers.
class ProviderChatModel {
 public:
  ProviderChatModel(std::shared_ptr<ChatModel> chat_model, filestore::AIProvider provider, std::string model_name,
                    int64_t context_window)
      : chat_model_(std::move(chat_model)),
        provider_(std::move(provider)),
        model_name_(std::move(model_name)),
        context_window_(context_window) {}

  // The mapped options first, then `extra`.
  util::Result<ModelMessage> Generate(const CallContext& ctx, const std::vector<ModelMessage>& msgs,
                                      const GenerationOptions* opts, const std::vector<ModelCallOption>& extra = {});
  util::Result<std::unique_ptr<ModelStream>> Stream(const CallContext& ctx, const std::vector<ModelMessage>& msgs,
                                                    const GenerationOptions* opts,
                                                    const std::vector<ModelCallOption>& extra = {});
  // The logged model with the tools bound.
  util::Result<std::shared_ptr<ChatModel>> WithTools(const std::vector<ToolDescription>& tools);

  int64_t ContextWindow() const { return context_window_; }
  const std::string& ModelName() const { return model_name_; }
  const std::string& ProviderID() const { return provider_.id; }
  std::shared_ptr<ChatModel> Inner() const { return chat_model_; }  // the LoggingChatModel

 private:
  std::shared_ptr<ChatModel> chat_model_;
  filestore::AIProvider provider_;
  std::string model_name_;
  int64_t context_window_ = 0;
};

// One piece of a single-turn streamed call.
struct StreamChunk {
  std::string Content;
  bool Done = false;
  std::string Error;
  int64_t PromptTokens = 0, CompletionTokens = 0, TotalTokens = 0, PromptTokensCached = 0;
};
// content, done, then the others when not empty or 0.
util::json::Ordered ToJSON(const StreamChunk&);

// The pieces of a StreamChat call, 100 at most waiting. Pop() blocks and gives nullopt once the
// queue is closed and drained.
class ChunkQueue : public BoundedQueue<StreamChunk> {
 public:
  static constexpr size_t kCapacity = 100;
  ChunkQueue() : BoundedQueue<StreamChunk>(kCapacity) {}
};

struct ChatSyncResult {
  std::string Content;
  int64_t PromptTokens = 0, CompletionTokens = 0, TotalTokens = 0, PromptTokensCached = 0;
};

// "5m0s", "1m30s", "2h0m0s", "45s".
std::string FormatDuration(std::chrono::seconds d);

// The models of one engine, one per provider, model name, time-out, base URL and API key. The key
// text starts with "<provider id>:<model>" (":<time-out>" for a given time-out); the base URL and
// a digest of the API key follow, so a moved provider or a rotated key gets a new client at once.
// Its transfers and stream readers run on `runtime`; the ready-made calls below log into `store`
// (none: they log nothing); a provider without a base URL is reached at `default_endpoint`.
// A request may name any model, so at most kMaxModels are kept: past it the one made first goes
// (calls that hold it finish with it) and is made again when next asked for.
class ModelCache {
 public:
  static constexpr size_t kMaxModels = 32;

  explicit ModelCache(std::shared_ptr<Runtime> runtime, filestore::FileStore* store = nullptr,
                      std::string default_endpoint = kBuiltinDefaultModelEndpoint)
      : rt_(std::move(runtime)), store_(store), endpoint_(std::move(default_endpoint)) {}

  // timeout: none is the default 120 s without a time-out part in the key.
  util::Result<std::shared_ptr<ProviderChatModel>> Get(const CallContext& ctx, const filestore::AIProvider& provider,
                                                       const std::string& model, filestore::FileStore* store,
                                                       std::optional<std::chrono::seconds> timeout = {});
  size_t Size() const;
  // The key for a model name after defaulting.
  static std::string Key(const filestore::AIProvider& provider, const std::string& model,
                         std::optional<std::chrono::seconds> timeout);

  const std::shared_ptr<Runtime>& GetRuntime() const { return rt_; }
  const std::string& DefaultEndpoint() const { return endpoint_; }

  // ---- the ready-made calls of the endpoints ----
  // opts null: temperature 0.7 and 4096 output tokens; otherwise the record as it is.
  util::Result<std::shared_ptr<ChunkQueue>> StreamChat(const CallContext& ctx, const filestore::AIProvider& provider,
                                                       const std::string& model, std::vector<ModelMessage> messages,
                                                       const GenerationOptions* opts);
  util::Result<ChatSyncResult> SyncChat(const CallContext& ctx, const filestore::AIProvider& provider,
                                        const std::string& model, std::vector<ModelMessage> messages,
                                        const GenerationOptions* opts);
  util::Status TestProviderConnection(const CallContext& ctx, const filestore::AIProvider& provider,
                                      const std::string& model);
  // GET <base>/models (the default model endpoint for an empty base URL, one trailing "/"
  // removed) within 30 seconds.
  util::Result<std::vector<std::string>> GetAvailableModels(const std::string& base_url,
                                                            const std::string& api_key);

  // The time limit of every call of this cache at most `cap` (none: each keeps its own), so that
  // tests see a limit come without waiting for it; the models made before it are dropped.
  void CapTimeLimits(std::optional<std::chrono::milliseconds> cap);
  // `limit`, or the cap when that is shorter.
  std::chrono::milliseconds TimeLimit(std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<Runtime> rt_;
  filestore::FileStore* store_;
  std::string endpoint_;
  mutable util::SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ProviderChatModel>> models_ GUARDED_BY(mu_);
  std::deque<std::string> order_ GUARDED_BY(mu_);  // the keys of models_, oldest first
  std::optional<std::chrono::milliseconds> cap_ GUARDED_BY(mu_);
};

inline constexpr std::chrono::seconds kDefaultModelTimeout{120};
inline constexpr std::chrono::seconds kModelListTimeout{30};
// The deadline of a provider's connection test.
inline constexpr std::chrono::seconds kConnectionTestTimeout{15};

// The context window of the chosen model, in tokens: the context_window of the first of the
// provider's models with exactly that name and a window above 0, else the model table's window
// for the name (ai/tokenizer), else `fallback`. Every window lookup (dialogue, assistant,
// chat-session gauge) goes through this, so a configured window counts whether or not the model
// is the provider's default one.
int64_t ModelContextWindow(const filestore::AIProvider& provider, const std::string& model, int64_t fallback);

// The cached model of `models` (none: fails with "no model access").
util::Result<std::shared_ptr<ProviderChatModel>> GetChatModel(ModelCache* models, const CallContext& ctx,
                                                              const filestore::AIProvider& provider,
                                                              const std::string& model, filestore::FileStore* store,
                                                              std::optional<std::chrono::seconds> timeout = {});

// The provider (by id, a provider of any state; else the default provider) and the model name
// (the given one, else the provider's default model, else ""). No provider: none, "" and the log
// line "[resolveProviderAndModel] No local provider configured".
std::pair<std::optional<filestore::AIProvider>, std::string> ResolveProviderAndModel(filestore::FileStore* store,
                                                                                     const std::string& provider_id,
                                                                                     const std::string& model);

}  // namespace ai
