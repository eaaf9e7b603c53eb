#pragma once
// The chapter-asset queue: per novel, a first-in first-out list of chapters
// whose assets are to be brought up to date, worked off one at a time by a
// worker of that novel. The process-wide queue is made at start-up once the
// pipeline that handles its tasks exists; until then `GlobalAssetQueue()` is
// null and nothing is queued.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ai {

struct AssetUpdateTask {
  std::string NovelID;
  std::string Content;  // the chapter text to analyse
  std::string Title;
  int64_t ChapterIndex = 0;  // 1-based position in the novel's reading order
  std::string ChapterID;
  std::function<void(const std::vector<std::string>&)> OnComplete;  // ids of the assets created
};

struct QueueStatusInfo {
  int64_t queue_length = 0;           // tasks not yet finished, the one being handled included
  std::string current_chapter_title;  // title of the task at the head, "" when none
};

class AssetQueue {
 public:
  using Handler = std::function<void(const AssetUpdateTask&)>;
  explicit AssetQueue(Handler handler) : handler_(std::move(handler)) {}

  // Appends the task to its novel's list and starts the novel's worker when none runs.
  // Returns at once; never fails.
  void Enqueue(AssetUpdateTask task);
  QueueStatusInfo QueueStatus(const std::string& novel_id) const;

 private:
  void Work(std::string novel_id);

  mutable std::mutex mu_;
  std::map<std::string, std::deque<AssetUpdateTask>> queues_;
  std::map<std::string, bool> running_;
  Handler handler_;
};

// Makes the process-wide queue with the given handler, replacing any earlier one.
void InitAssetQueue(AssetQueue::Handler handler);
// The process-wide queue, null until InitAssetQueue ran.
AssetQueue* GlobalAssetQueue();

}  // namespace ai
