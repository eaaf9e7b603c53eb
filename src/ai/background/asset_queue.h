#pragma once
// The chapter-asset queue: per novel, a first-in first-out list of chapters
// whose assets are to be brought up to date, worked off one at a time by a
// worker of that novel; novels are worked off side by side. While it works, the
// queue tells the novel's websocket clients its length and the chapter in hand
// ("asset_queue_update").
//
// The engine's services make the queue with the chapter-asset pipeline as its handler and the
// notice hub as its notifier.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/mutex.h"

namespace ai {

struct AssetUpdateTask {
  std::string NovelID;
  std::string Content;  // the chapter text to analyse
  std::string Title;
  int64_t ChapterIndex = 0;  // 1-based position in the novel's reading order
  std::string ChapterID;
};

struct QueueStatusInfo {
  int64_t queue_length = 0;           // tasks not yet finished, the one being handled included
  std::string current_chapter_title;  // title of the task at the head, "" when none
};

class AssetQueue {
 public:
  using Handler = std::function<void(const AssetUpdateTask&)>;
  // (novel id, queue length, title): sends "asset_queue_update". Called under the queue's
  // mutex, so it must not block and must not call back into the queue.
  using Notifier = std::function<void(const std::string&, int64_t, const std::string&)>;

  // Without a notifier the queue tells nobody.
  explicit AssetQueue(Handler handler, Notifier notifier = nullptr);
  // Stops and joins the workers.
  ~AssetQueue();
  AssetQueue(const AssetQueue&) = delete;
  AssetQueue& operator=(const AssetQueue&) = delete;

  // Appends the task to its novel's list and starts the novel's worker when none runs.
  // Returns at once; never fails. After Stop it files nothing.
  void Enqueue(AssetUpdateTask task);
  QueueStatusInfo QueueStatus(const std::string& novel_id) const;

  // No new tasks, and the tasks that wait are dropped: a worker whose task ends takes no other.
  void Close();
  // Close, then the running tasks finish and every worker is joined. The handler is expected to
  // end its task early when asked (see the pipeline's shutdown context).
  void Stop();

 private:
  void processQueue(const std::string& novel_id) EXCLUDES(mu_);

  mutable util::Mutex mu_;
  std::map<std::string, std::deque<AssetUpdateTask>> queues_ GUARDED_BY(mu_);
  std::map<std::string, bool> running_ GUARDED_BY(mu_);
  Handler handler_;
  Notifier notify_;
  std::map<std::string, std::thread> workers_ GUARDED_BY(mu_);  // the latest worker of each novel
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace ai
