#include "ai/background/asset_queue.h"

#include <exception>
#include <system_error>

#include "util/log.h"

namespace ai {
AssetQueue::AssetQueue(Handler handler, Notifier notifier)
    : handler_(std::move(handler)), notify_(std::move(notifier)) {
  if (!notify_) notify_ = [](const std::string&, int64_t, const std::string&) {};
}

AssetQueue::~AssetQueue() { Stop(); }

// The notices of a novel are sent under mu_, by the producers and by the worker alike, so they
// leave in the order of the changes they report: the worker's closing notice can never overtake
// the notice of a task filed after the worker found its list empty.
void AssetQueue::Enqueue(AssetUpdateTask task) {
  const std::string novel_id = task.NovelID;
  const int64_t index = task.ChapterIndex;
  const std::string title = task.Title;
  int64_t n = 0;
  std::string start_failure;
  {
    util::DeferLogScope notice_logs;  // the notices' log lines go out after the mutex
    util::MutexLock g(mu_);
    if (stopped_) return;
    auto& list = queues_[novel_id];
    list.push_back(std::move(task));
    n = static_cast<int64_t>(list.size());
    notify_(novel_id, n, title);
    bool& running = running_[novel_id];
    if (!running) {
      auto& worker = workers_[novel_id];
      // The novel's previous worker has cleared its mark and is past its last use of mu_.
      if (worker.joinable()) worker.join();
      try {
        worker = std::thread([this, novel_id] { processQueue(novel_id); });
        running = true;
      } catch (const std::system_error& e) {
        // The task stays in the list; the next filing tries again to start a worker.
        start_failure = e.what();
      }
    }
  }
  util::Logf("[AssetQueue] 任务入队 novelID={} chapter={} 队列长度={}", novel_id, index, n);
  if (!start_failure.empty()) util::Logf("[AssetQueue] 无法启动处理线程 novelID={}: {}", novel_id, start_failure);
}

QueueStatusInfo AssetQueue::QueueStatus(const std::string& novel_id) const {
  util::MutexLock g(mu_);
  auto it = queues_.find(novel_id);
  if (it == queues_.end() || it->second.empty()) return {};
  return {static_cast<int64_t>(it->second.size()), it->second.front().Title};
}

void AssetQueue::processQueue(const std::string& novel_id) {
  while (true) {
    AssetUpdateTask task;
    int64_t n = 0;
    {
      util::DeferLogScope notice_logs;
      util::MutexLock g(mu_);
      auto& list = queues_[novel_id];
      if (list.empty()) {
        running_[novel_id] = false;
        notify_(novel_id, 0, "");
        break;
      }
      task = list.front();
      n = static_cast<int64_t>(list.size());
    }
    util::Logf("[AssetQueue] 开始处理 novelID={} chapter={} 剩余={}", novel_id, task.ChapterIndex, n);
    try {
      if (handler_) handler_(task);
    } catch (const std::exception& e) {
      util::Logf("[AssetQueue] panic recovered in handler for novelID={} chapter={}: {}", novel_id,
                 task.ChapterIndex, e.what());
    } catch (...) {
      util::Logf("[AssetQueue] panic recovered in handler for novelID={} chapter={}: {}", novel_id,
                 task.ChapterIndex, "unknown exception");
    }
    util::DeferLogScope notice_logs;
    util::MutexLock g(mu_);
    auto& list = queues_[novel_id];
    if (!list.empty()) list.pop_front();
    if (!list.empty()) notify_(novel_id, static_cast<int64_t>(list.size()), list.front().Title);
  }
  util::Logf("[AssetQueue] 队列处理完毕 novelID={}", novel_id);
}

void AssetQueue::Close() {
  util::MutexLock g(mu_);
  stopped_ = true;
  for (auto& [id, list] : queues_) {
    // The head of a running novel is in hand; everything behind it is dropped.
    while (list.size() > (running_[id] ? 1u : 0u)) list.pop_back();
  }
}

void AssetQueue::Stop() {
  Close();
  std::map<std::string, std::thread> workers;
  {
    util::MutexLock g(mu_);
    workers.swap(workers_);
  }
  for (auto& [id, t] : workers) {
    if (t.joinable()) t.join();
  }
}

}  // namespace ai
