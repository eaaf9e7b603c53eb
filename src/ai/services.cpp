/*
 * Builds the engine's services around one shared runtime and shuts them down in a fixed order. The
 * constructor wires the chapter-asset queue to its handler and to the notices, while the style
 * queue is made lazily under its own mutex and the semantic indexes are attached from outside.
 * Model calls are forwarded to the one model cache. Styles and AttachVectorStores check whether
 * the runtime has stopped, so that what arrives after Stop is stopped too.
 */
#include "ai/services.h"

#include <atomic>

#include "ai/agents/style_learner.h"
#include "ai/base/notices.h"
#include "ai/vectorstore/manager.h"

namespace ai {

Services::Services(filestore::FileStore* store, Notices* notices, std::string default_endpoint,
                   AssetQueue::Handler chapter_assets)
    : store_(store),
      notices_(notices),
      rt_(std::make_shared<Runtime>()),
      models_(rt_, store, std::move(default_endpoint)) {
  // Without a store the default pipeline is not set up, so asset_queue_ stays null; Stop tests for
  // that. A handler given by the caller gets its queue even without a store.
  if (!store_ && !chapter_assets) return;
  if (!chapter_assets) {
    // The environment is built once, here, and kept inside the handler for every task.
    chapter_assets = [env = AssetPipeline()](const AssetUpdateTask& t) {
      updateChapterAssets(env, t.NovelID, t.Content, t.Title, t.ChapterIndex, t.ChapterID);
    };
  }
  AssetQueue::Notifier notify;
  if (notices_) {
    // Captures the notices pointer itself, not this object; without notices the notifier stays
    // empty.
    notify = [n = notices_](const std::string& novel_id, int64_t length, const std::string& title) {
      n->NotifyAssetQueueUpdate(novel_id, length, title);
    };
  }
  asset_queue_ = std::make_unique<AssetQueue>(std::move(chapter_assets), std::move(notify));
}

Services::~Services() { Stop(); }

void Services::Stop() {
  {
    util::MutexLock g(styles_mu_);
    if (styles_) styles_->Stop();
  }
  // The chapter-asset tasks that wait are dropped first, so that a worker whose running task ends
  // with the runtime's context (its model calls) takes no other; the workers are joined after.
  if (asset_queue_) asset_queue_->Close();
  rt_->Stop();
  if (asset_queue_) asset_queue_->Stop();
  if (vectorstore::Manager* m = vectors_.load()) m->Stop();
}

void Services::AttachVectorStores(vectorstore::Manager* manager) {
  // Stored before the check because Stop ends the runtime before it loads this pointer: if that
  // load came too early to see the manager, the runtime already counts as stopped and the next
  // line stops it. Both sides may stop the same manager.
  vectors_.store(manager);
  if (manager && rt_->Stopped()) manager->Stop();
}

// The argument matters only on the call that creates the queue, and only if these services have no
// store; later calls return the existing queue whatever they pass.
StyleQueue& Services::Styles(filestore::FileStore* store) {
  util::MutexLock g(styles_mu_);
  if (!styles_) {
    styles_ = std::make_unique<StyleQueue>(store_ ? store_ : store, &models_);
    // A queue first asked for after Stop is still created, so the returned reference is valid, but
    // it is stopped at once.
    if (rt_->Stopped()) styles_->Stop();
  }
  return *styles_;
}

// The store handed on is the caller's argument, not store_.
util::Result<std::shared_ptr<ProviderChatModel>> Services::GetChatModel(const CallContext& ctx,
                                                                        const filestore::AIProvider& provider,
                                                                        const std::string& model,
                                                                        filestore::FileStore* store,
                                                                        std::optional<std::chrono::seconds> timeout) {
  return models_.Get(ctx, provider, model, store, timeout);
}

util::Result<std::shared_ptr<ChunkQueue>> Services::StreamChat(const CallContext& ctx,
                                                               const filestore::AIProvider& provider,
                                                               const std::string& model,
                                                               std::vector<ModelMessage> messages,
                                                               const GenerationOptions* opts) {
  return models_.StreamChat(ctx, provider, model, std::move(messages), opts);
}

util::Result<ChatSyncResult> Services::SyncChat(const CallContext& ctx, const filestore::AIProvider& provider,
                                                const std::string& model, std::vector<ModelMessage> messages,
                                                const GenerationOptions* opts) {
  return models_.SyncChat(ctx, provider, model, std::move(messages), opts);
}

}  // namespace ai
