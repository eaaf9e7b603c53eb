#include "ai/services.h"

#include <atomic>

#include "ai/style_learner.h"
#include "ai/vectorstore/manager.h"
#include "filestore/tokens.h"

namespace ai {

namespace {
std::atomic<Services*> g_installed{nullptr};
}

Services::Services(filestore::FileStore* store)
    : store_(store), rt_(std::make_shared<Runtime>()), models_(rt_) {}

Services::~Services() {
  Stop();
  Services* self = this;
  g_installed.compare_exchange_strong(self, nullptr);
}

Services& Services::Current() {
  if (Services* s = g_installed.load()) return *s;
  static Services fallback(nullptr);
  return fallback;
}

void Services::Install(Services* s) { g_installed.store(s); }

void Services::InitChapterAssetQueue(AssetQueue::Handler handler) {
  util::MutexLock lk(queues_mu_);
  if (asset_queue_owner_) return;
  asset_queue_owner_ = std::make_unique<AssetQueue>(std::move(handler));
  asset_queue_.store(asset_queue_owner_.get());
}

void Services::Stop() {
  {
    util::MutexLock g(styles_mu_);
    if (styles_) styles_->Stop();
  }
  // The running chapter-asset task's model calls end with the runtime's context; its worker is
  // joined after them.
  rt_->Stop();
  if (AssetQueue* q = asset_queue_.load()) q->Stop();
  if (vectorstore::Manager* m = vectors_.load()) m->Stop();
}

void Services::AttachVectorStores(vectorstore::Manager* manager) {
  vectors_.store(manager);
  if (manager && rt_->Stopped()) manager->Stop();
}

StyleQueue& Services::Styles(filestore::FileStore* store) {
  util::MutexLock g(styles_mu_);
  if (!styles_) {
    styles_ = std::make_unique<StyleQueue>(store_ ? store_ : store);
    if (rt_->Stopped()) styles_->Stop();
  }
  return *styles_;
}

util::Result<std::shared_ptr<ProviderChatModel>> Services::GetChatModel(const CallContext& ctx,
                                                                        const filestore::AIProvider& provider,
                                                                        const std::string& model,
                                                                        filestore::FileStore* store,
                                                                        std::optional<std::chrono::seconds> timeout) {
  return models_.Get(ctx, provider, model, store, timeout);
}

namespace {

GenerationOptions DefaultOptions() {
  GenerationOptions o;
  o.Temperature = 0.7;
  o.MaxTokens = 4096;
  return o;
}

GenerationOptions Settings(const GenerationOptions* opts) {
  if (!opts) return DefaultOptions();
  GenerationOptions o;
  o.Temperature = opts->Temperature;
  o.TopP = opts->TopP;
  o.MaxTokens = opts->MaxTokens;
  o.PresencePenalty = opts->PresencePenalty;
  o.FrequencyPenalty = opts->FrequencyPenalty;
  return o;
}

}  // namespace

util::Result<std::shared_ptr<ChunkQueue>> Services::StreamChat(const CallContext& ctx,
                                                               const filestore::AIProvider& provider,
                                                               const std::string& model,
                                                               std::vector<ModelMessage> messages,
                                                               const GenerationOptions* opts) {
  GenerationOptions o = Settings(opts);
  auto m = GetChatModel(ctx, provider, model, store_);
  if (!m) return util::Fail(m.error());
  auto s = (*m)->Stream(ctx, messages, &o);
  if (!s) return util::Fail(s.error());
  auto q = std::make_shared<ChunkQueue>();
  std::shared_ptr<ModelStream> stream(std::move(*s));
  const CallContext stop = rt_->Context();
  bool spawned = rt_->Spawn([q, stream, ctx, stop] {
    auto give_up = [&] { return ctx.Done() || stop.Done(); };
    for (;;) {
      auto p = stream->Recv();
      StreamChunk c;
      if (!p) {
        c.Error = p.error().message;
        c.Done = true;
      } else if (!*p) {
        c.Done = true;
      } else {
        const ModelMessage& msg = **p;
        if (msg.Content.empty()) continue;
        c.Content = msg.Content;
        if (msg.Meta && msg.Meta->Usage) {
          c.PromptTokens = msg.Meta->Usage->PromptTokens;
          c.CompletionTokens = msg.Meta->Usage->CompletionTokens;
          c.TotalTokens = msg.Meta->Usage->TotalTokens;
          c.PromptTokensCached = msg.Meta->Usage->CachedPromptTokens;
        }
      }
      bool last = c.Done;
      // A caller that stopped reading and whose call has ended is not waited for.
      if (!q->Push(std::move(c), give_up) || last) break;
    }
    stream->Close();
    q->Close();
  });
  if (!spawned) {
    stream->Close();
    return util::Fail(kContextCanceled);
  }
  return q;
}

util::Result<ChatSyncResult> Services::SyncChat(const CallContext& ctx, const filestore::AIProvider& provider,
                                                const std::string& model, std::vector<ModelMessage> messages,
                                                const GenerationOptions* opts) {
  GenerationOptions o = Settings(opts);
  auto m = GetChatModel(ctx, provider, model, store_);
  if (!m) return util::Fail(m.error());
  auto reply = (*m)->Generate(ctx, messages, &o);
  if (!reply) return util::Fail(reply.error());
  ChatSyncResult r;
  r.Content = reply->Content;
  if (reply->Meta && reply->Meta->Usage) {
    const auto& u = *reply->Meta->Usage;
    r.PromptTokens = u.PromptTokens;
    r.CompletionTokens = u.CompletionTokens;
    r.TotalTokens = u.TotalTokens;
    r.PromptTokensCached = u.CachedPromptTokens;
  }
  if (r.PromptTokens == 0 && r.CompletionTokens == 0) {
    r.PromptTokens = filestore::estimateTokens(buildPromptText(messages));
    r.CompletionTokens = filestore::estimateTokens(r.Content);
    r.TotalTokens = r.PromptTokens + r.CompletionTokens;
  }
  return r;
}

}  // namespace ai
