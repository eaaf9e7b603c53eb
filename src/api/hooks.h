#pragma once
// What a chapter save hands on to the AI subsystems: the chapter-asset queue,
// style learning and the semantic index. The handlers call these through the
// application's hooks, which tests may replace with recording functions.
#include <cstdint>
#include <functional>
#include <string>

#include "ai/background/asset_queue.h"

namespace filestore {
class FileStore;
}

namespace api {

class App;

struct ChapterHooks {
  // Files a chapter-asset task; gives false when there is no queue to take it.
  std::function<bool(ai::AssetUpdateTask task)> enqueue_asset_task;
  // (store, novel id, chapter text, chapter index)
  std::function<void(filestore::FileStore*, const std::string&, const std::string&, int64_t)> trigger_style_learning;
  // (novel id, chapter id)
  std::function<void(const std::string&, const std::string&)> trigger_semantic_index;
};

// The hooks that reach the application's queue and triggers.
ChapterHooks DefaultChapterHooks(App& app);

// Shorthands for the handlers, on the application's hooks in force.
bool EnqueueAssetTask(const App& app, ai::AssetUpdateTask task);
void TriggerStyleLearning(const App& app, filestore::FileStore* store, const std::string& novel_id,
                          const std::string& content, int64_t chapter_index);
void TriggerSemanticIndex(const App& app, const std::string& novel_id, const std::string& chapter_id);

}  // namespace api
