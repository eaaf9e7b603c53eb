/*
 * Runs asset tasks in the background, one at a time within a novel and side by side across novels.
 * Enqueue adds to the novel's list and starts a detached Work thread if none is marked running;
 * Work handles the head, removes it and ends once the list is empty. One mutex guards both the
 * lists and the running flags.
 */
#include "ai/asset_queue.h"

#include <atomic>
#include <exception>
#include <thread>

#include "util/log.h"

namespace ai {
namespace {
// Queues replaced by a later InitAssetQueue stay alive: their workers may still run.
std::atomic<AssetQueue*> g_queue{nullptr};
}  // namespace

void AssetQueue::Enqueue(AssetUpdateTask task) {
  std::lock_guard<std::mutex> g(mu_);
  auto& list = queues_[task.NovelID];
  list.push_back(task);
  util::Logf("[AssetQueue] 任务入队 novelID={} chapter={} 队列长度={}", task.NovelID, task.ChapterIndex, list.size());
  if (!running_[task.NovelID]) {
    running_[task.NovelID] = true;
    // The detached thread keeps using `this`, so the queue must outlive its workers.
    std::thread([this, id = task.NovelID] { Work(id); }).detach();
  }
}

QueueStatusInfo AssetQueue::QueueStatus(const std::string& novel_id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = queues_.find(novel_id);
  if (it == queues_.end() || it->second.empty()) return {};
  return {static_cast<int64_t>(it->second.size()), it->second.front().Title};
}

void AssetQueue::Work(std::string novel_id) {
  while (true) {
    AssetUpdateTask task;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto& list = queues_[novel_id];
      if (list.empty()) {
        // Cleared under the same lock as the emptiness check, so a concurrent Enqueue either adds
        // before it or starts a new worker.
        running_[novel_id] = false;
        return;
      }
      task = list.front();
    }
    // Runs without the lock, so Enqueue and QueueStatus need not wait for the handler.
    try {
      if (handler_) handler_(task);
    } catch (const std::exception& e) {
      util::Logf("[AssetQueue] panic recovered in handler for novelID={} chapter={}: {}", novel_id,
                 task.ChapterIndex, e.what());
    } catch (...) {
      util::Logf("[AssetQueue] panic recovered in handler for novelID={} chapter={}: {}", novel_id,
                 task.ChapterIndex, "unknown error");
    }
    std::lock_guard<std::mutex> g(mu_);
    auto& list = queues_[novel_id];
    if (!list.empty()) list.pop_front();
  }
}

void InitAssetQueue(AssetQueue::Handler handler) { g_queue.store(new AssetQueue(std::move(handler))); }

AssetQueue* GlobalAssetQueue() { return g_queue.load(); }

}  // namespace ai
