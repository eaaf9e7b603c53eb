#include "api/hooks.h"

#include <mutex>

#include "util/mutex.h"

#include "ai/style_trigger.h"
#include "ai/vectorstore/manager.h"

namespace api {
namespace {
util::Mutex g_mu;
ChapterHooks& Current() REQUIRES(g_mu) {
  static ChapterHooks hooks = DefaultChapterHooks();
  return hooks;
}
}  // namespace

ChapterHooks DefaultChapterHooks() {
  ChapterHooks h;
  h.enqueue_asset_task = [](ai::AssetUpdateTask task) {
    ai::AssetQueue* q = ai::GlobalAssetQueue();
    if (!q) return false;
    q->Enqueue(std::move(task));
    return true;
  };
  h.trigger_style_learning = [](filestore::FileStore* store, const std::string& novel_id, const std::string& content,
                                int64_t index) { ai::triggerStyleLearningIfEnabled(store, novel_id, content, index); };
  h.trigger_semantic_index = [](const std::string& novel_id, const std::string& chapter_id) {
    ai::vectorstore::triggerSemanticIndexIfEnabled(novel_id, chapter_id);
  };
  return h;
}

ChapterHooks GetChapterHooks() {
  util::MutexLock g(g_mu);
  return Current();
}

ChapterHooks SetChapterHooks(ChapterHooks hooks) {
  util::MutexLock g(g_mu);
  ChapterHooks old = std::move(Current());
  Current() = std::move(hooks);
  return old;
}

bool EnqueueAssetTask(ai::AssetUpdateTask task) {
  auto f = GetChapterHooks().enqueue_asset_task;
  return f ? f(std::move(task)) : false;
}

void TriggerStyleLearning(filestore::FileStore* store, const std::string& novel_id, const std::string& content,
                          int64_t chapter_index) {
  auto f = GetChapterHooks().trigger_style_learning;
  if (f) f(store, novel_id, content, chapter_index);
}

void TriggerSemanticIndex(const std::string& novel_id, const std::string& chapter_id) {
  auto f = GetChapterHooks().trigger_semantic_index;
  if (f) f(novel_id, chapter_id);
}

}  // namespace api
