#pragma once
// The one owner of the engine's process-wide parts: the model cache, the runtime that owns every
// background thread of the engine, and (as they come) the queues and managers. Start-up makes
// one and installs it; Stop() cancels every running model call and joins every thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/asset_queue.h"
#include "ai/chat_model.h"
#include "ai/runtime.h"
#include "util/mutex.h"

namespace filestore {
class FileStore;
}

namespace ai {

class StyleQueue;
namespace vectorstore {
class Manager;
}

class Services {
 public:
  explicit Services(filestore::FileStore* store);
  ~Services();  // Stop()
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The installed services, else a process default without a store (models made there log
  // nothing).
  static Services& Current();
  // Makes `s` the one Current() gives (null: back to the default).
  static void Install(Services* s);

  filestore::FileStore* Store() const { return store_; }
  const std::shared_ptr<Runtime>& GetRuntime() const { return rt_; }
  ModelCache& Models() { return models_; }

  // Model access on these services (the free functions of ai/chat_model.h call these on
  // Current()).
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

  // The chapter-asset queue, made once by InitChapterAssetQueue; null before.
  AssetQueue* ChapterAssetQueue() const { return asset_queue_.load(); }
  // Makes the chapter-asset queue with this handler; a second call leaves the first queue.
  void InitChapterAssetQueue(AssetQueue::Handler handler);
  // The style-learning queue, made on first use over this services' store (or `store` when these
  // services have none).
  StyleQueue& Styles(filestore::FileStore* store);

  // The semantic indexes whose queues Stop() ends (not owned, and it must outlive these
  // services; start-up gives the process-wide manager). Given after Stop() it is stopped at once.
  void AttachVectorStores(vectorstore::Manager* manager);

  // Cancels every running model call (their transfers end within a fraction of a second) and
  // joins every background thread: the runtime's, the chapter-asset queue's workers, the
  // style-learning worker and the semantic indexes' workers. Later calls fail with
  // "context canceled". Idempotent.
  void Stop();

 private:
  filestore::FileStore* store_;
  std::shared_ptr<Runtime> rt_;
  ModelCache models_;
  util::Mutex queues_mu_;
  std::unique_ptr<AssetQueue> asset_queue_owner_ GUARDED_BY(queues_mu_);
  std::atomic<AssetQueue*> asset_queue_{nullptr};
  util::Mutex styles_mu_;
  std::unique_ptr<StyleQueue> styles_ GUARDED_BY(styles_mu_);
  std::atomic<vectorstore::Manager*> vectors_{nullptr};
};

}  // namespace ai
