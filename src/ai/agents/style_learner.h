#pragma once
// Style learning: the novel's style notes ("style_features.md") learned from its latest chapters
// by one model call, and the engine's queue that runs one learning at a time in the
// background after chapter saves.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/base/call_context.h"
#include "ai/base/model.h"
#include "ai/base/task_runner.h"
#include "filestore/config.h"
#include "util/error.h"
#include "util/mutex.h"

namespace filestore {
class FileStore;
}

namespace ai {

class ModelCache;

// At most this many of the latest chapters with text feed one learning run.
inline constexpr size_t kStyleLearnChapters = 3;
// Fewer chapters with text than this and nothing is learned.
inline constexpr size_t kStyleLearnMinChapters = 2;

// One chapter as the learner shows it to the model.
struct StyleChapter {
  int64_t Index = 0;
  std::string Title;
  std::string Content;
};

// The messages of one learning run: [system, user]. `chapters` newest first; `existing` the
// current notes (empty: a fresh analysis).
std::vector<ModelMessage> buildStyleLearnMessages(const std::vector<StyleChapter>& chapters,
                                                  const std::string& existing);

class StyleLearner {
 public:
  // `models`: where the learning's model call goes (none: it fails).
  explicit StyleLearner(filestore::FileStore* store, ModelCache* models = nullptr);

  // Reads the latest chapters with text, asks the model for the style analysis and replaces the
  // novel's style notes with the reply. Success without a model call when the novel does not
  // learn its style or has fewer than two chapters with text; an empty reply keeps the notes.
  util::Status LearnStyleFromChapters(const CallContext& ctx, const std::string& novel_id,
                                      const filestore::AIProvider& provider, const std::string& model) const;

 private:
  filestore::FileStore* store_;
  ModelCache* models_;
};

struct StyleLearnTask {
  std::string NovelID;
  filestore::AIProvider Provider;
  std::string ModelName;
};

// One learning run at a time in the whole process, on the queue's one worker. Tasks that arrive
// during a run wait, at most one per novel: a novel's later task takes the place of its waiting
// one (keeping its turn), and never that of another novel.
class StyleQueue {
 public:
  using LearnFn = std::function<util::Status(const CallContext&, const StyleLearnTask&)>;

  // Learns with a StyleLearner over the store and the models.
  StyleQueue(filestore::FileStore* store, ModelCache* models);
  // Learns with `learn` (tests).
  StyleQueue(filestore::FileStore* store, LearnFn learn);
  ~StyleQueue();  // Stop()
  StyleQueue(const StyleQueue&) = delete;
  StyleQueue& operator=(const StyleQueue&) = delete;

  // Returns at once; the task runs now or after the runs before it.
  void Enqueue(const std::string& novel_id, const filestore::AIProvider& provider, const std::string& model);
  // Cancels the running learning, drops the waiting tasks and joins the worker; later tasks are
  // dropped. Idempotent.
  void Stop();

  // No run in progress and none waiting.
  bool Idle() const;
  // The novel ids of the waiting tasks, in the order they will run.
  std::vector<std::string> Pending() const;
  // Tasks handed to Enqueue so far.
  uint64_t Received() const;

 private:
  void processTask(StyleLearnTask task);

  mutable util::Mutex mu_;
  filestore::FileStore* store_;
  std::shared_ptr<StyleLearner> styleLearner_;
  LearnFn learn_;
  bool processing_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  uint64_t received_ GUARDED_BY(mu_) = 0;
  std::deque<StyleLearnTask> pending_ GUARDED_BY(mu_);
  CallContext stop_;
  TaskRunner worker_{"[风格学习队列]"};
};

}  // namespace ai
