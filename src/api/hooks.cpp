/*
 * Binds chapter saves to the AI subsystems through replaceable functions. DefaultChapterHooks
 * builds the set that reaches the real queue, style learning and vector index; the shorthands
 * below take the hook in force from the App and call it. An unset hook is skipped quietly, so a
 * save does not depend on any of them. The default hooks hold plain pointers into the App, which
 * must outlive them.
 */
#include "api/hooks.h"

#include "ai/agents/style_learner.h"
#include "ai/background/style_trigger.h"
#include "ai/services.h"
#include "ai/vectorstore/manager.h"
#include "api/app.h"

namespace api {

ChapterHooks DefaultChapterHooks(App& app) {
  ChapterHooks h;
  ai::Services* services = &app.Services();
  h.enqueue_asset_task = [services](ai::AssetUpdateTask task) {
    ai::AssetQueue* q = services->ChapterAssetQueue();
    if (!q) return false;
    q->Enqueue(std::move(task));
    return true;
  };
  h.trigger_style_learning = [services](filestore::FileStore* store, const std::string& novel_id,
                                        const std::string& content, int64_t index) {
    // The style queue is passed as a function, so it is fetched for this store when the trigger
    // asks for it, not beforehand.
    ai::triggerStyleLearningIfEnabled([services, store]() -> ai::StyleQueue& { return services->Styles(store); },
                                      store, novel_id, content, index);
  };
  ai::vectorstore::Manager* vectors = &app.Vectors();
  h.trigger_semantic_index = [vectors](const std::string& novel_id, const std::string& chapter_id) {
    ai::vectorstore::triggerSemanticIndexIfEnabled(vectors, novel_id, chapter_id);
  };
  return h;
}

bool EnqueueAssetTask(const App& app, ai::AssetUpdateTask task) {
  auto f = app.Hooks().enqueue_asset_task;
  return f ? f(std::move(task)) : false;
}

void TriggerStyleLearning(const App& app, filestore::FileStore* store, const std::string& novel_id,
                          const std::string& content, int64_t chapter_index) {
  auto f = app.Hooks().trigger_style_learning;
  if (f) f(store, novel_id, content, chapter_index);
}

void TriggerSemanticIndex(const App& app, const std::string& novel_id, const std::string& chapter_id) {
  auto f = app.Hooks().trigger_semantic_index;
  if (f) f(novel_id, chapter_id);
}

}  // namespace api
