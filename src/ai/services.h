#pragma once
// The engine's services, owned by the application object: the runtime that owns every background
// thread of the engine, the model cache, the chapter-asset queue with the pipeline as its handler,
// the style-learning queue, and the semantic indexes whose queues they stop. Stop() cancels every
// running model call and joins every thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/background/asset_pipeline.h"
#include "ai/background/asset_queue.h"
#include "ai/base/runtime.h"
#include "ai/model/chat_model.h"
#include "util/mutex.h"

namespace filestore {
class FileStore;
}

namespace ai {

class Notices;
class StyleQueue;
namespace vectorstore {
class Manager;
}

class Services {
 public:
  // `store` and `notices` (none: nobody is told) must outlive the services; a provider without a
  // base URL is reached at `default_endpoint`. The chapter-asset queue runs `chapter_assets`
  // (none: the chapter-asset pipeline over these services).
  explicit Services(filestore::FileStore* store, Notices* notices = nullptr,
                    std::string default_endpoint = kBuiltinDefaultModelEndpoint,
                    AssetQueue::Handler chapter_assets = nullptr);
  ~Services();  // Stop()
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  filestore::FileStore* Store() const { return store_; }
  const std::shared_ptr<Runtime>& GetRuntime() const { return rt_; }
  ModelCache& Models() { return models_; }

  // Model access on these services' cache.
  util::Result<std::shared_ptr<ProviderChatModel>> GetChatModel(const CallContext& ctx,
                                                                const filestore::AIProvider& provider,
                                                                const std::string& model,
                                                                filestore::FileStore* store,
                                                                std::optional<std::chrono::seconds> timeout = {});
  util::Result<std::shared_ptr<ChunkQueue>> StreamChat(const CallContext& ctx, const filestore::AIProvider& provider,
                                                       const std::string& model, std::vector<ModelMessage> messages,
                                                       const GenerationOptions* opts);
  util::Result<ChatSyncResult> SyncChat(const CallContext& ctx, const filestore::AIProvider& provider,
                                        const std::string& model, std::vector<ModelMessage> messages,
                                        const GenerationOptions* opts);

  // The chapter-asset pipeline's environment over these services' store, models and notices.
  AssetPipelineEnv AssetPipeline() { return DefaultAssetPipelineEnv(store_, &models_, notices_); }
  // The chapter-asset queue: the pipeline is its handler and the notices hear of it. Null for
  // services without a store and without a handler of their own.
  AssetQueue* ChapterAssetQueue() const { return asset_queue_.get(); }
  // The style-learning queue, made on first use over this services' store (or `store` when these
  // services have none).
  StyleQueue& Styles(filestore::FileStore* store = nullptr);

  // The semantic indexes whose queues Stop() ends (not owned, and it must outlive these
  // services). Given after Stop() it is stopped at once.
  void AttachVectorStores(vectorstore::Manager* manager);

  // Cancels every running model call (their transfers end within a fraction of a second) and
  // joins every background thread: the runtime's, the chapter-asset queue's workers, the
  // style-learning worker and the semantic indexes' workers. Later calls fail with
  // "context canceled". Idempotent.
  void Stop();

 private:
  filestore::FileStore* store_;
  Notices* notices_;
  std::shared_ptr<Runtime> rt_;
  ModelCache models_;
  std::unique_ptr<AssetQueue> asset_queue_;
  util::Mutex styles_mu_;
  std::unique_ptr<StyleQueue> styles_ GUARDED_BY(styles_mu_);
  std::atomic<vectorstore::Manager*> vectors_{nullptr};
};

}  // namespace ai
