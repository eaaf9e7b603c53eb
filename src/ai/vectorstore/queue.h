#pragma once
// The re-index queue of one novel's vector store. Saved chapters are filed by novel and chapter
// (a later save of the same chapter replaces the earlier job); half a second after the last
// notice the worker indexes every filed chapter, one after the other. The same worker runs the
// whole-novel rebuilds and the single-chapter runs that the endpoints ask for, so the indexing
// of one novel never overlaps itself. The worker thread is made on first use; Close ends it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ai/base/call_context.h"
#include "util/error.h"
#include "util/mutex.h"

namespace ai::vectorstore {

// The time the queue waits by; tests put in one they move by hand.
class QueueClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~QueueClock() = default;
  virtual TimePoint Now() = 0;
  // Waits on cv (lk held) until notified, woken spuriously, or the clock has reached the deadline
  // (no deadline: until notified).
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                         std::optional<TimePoint> deadline) = 0;
};
std::shared_ptr<QueueClock> SystemQueueClock();

struct indexJob {
  std::string novelID;
  std::string chapterID;
};

class IndexQueue {
 public:
  // index_chapter runs one filed job with the queue's context (cancelled only by Close).
  using IndexFn = std::function<util::Status(const CallContext&, const std::string& novel_id,
                                             const std::string& chapter_id)>;
  static constexpr std::chrono::milliseconds kDebounce{500};

  explicit IndexQueue(IndexFn index_chapter, std::shared_ptr<QueueClock> clock = SystemQueueClock(),
                      std::chrono::milliseconds debounce = kDebounce);
  ~IndexQueue();  // Close()
  IndexQueue(const IndexQueue&) = delete;
  IndexQueue& operator=(const IndexQueue&) = delete;

  // Files the chapter; nothing once the queue is closed.
  void Enqueue(const std::string& novel_id, const std::string& chapter_id);
  // Runs the task on the worker after the work before it; false once the queue is closed.
  bool Post(std::function<void(const CallContext&)> task);
  // Ends the queue: pending jobs and tasks are dropped, a running one is cancelled through the
  // context and waited for.
  void Close();

  // Number of filed jobs not yet taken by a flush.
  size_t Pending() const;
  // Number of flushes that found jobs (for tests and logs).
  uint64_t Flushes() const;
  // Nothing filed, posted or running: closing the queue now loses no work.
  bool Idle() const;

 private:
  void run();
  void ensureWorker() REQUIRES(mu);

  IndexFn index_chapter_;
  std::shared_ptr<QueueClock> clock_;
  std::chrono::milliseconds debounce_;
  CallContext ctx_;

  mutable util::Mutex mu;
  std::condition_variable cv_;
  std::map<std::string, indexJob> pending GUARDED_BY(mu);
  bool notified_ GUARDED_BY(mu) = false;  // a notice is waiting for the worker
  QueueClock::TimePoint notice_at_ GUARDED_BY(mu){};  // when the last notice was filed
  QueueClock::TimePoint work_end_ GUARDED_BY(mu){};   // when the worker last finished a flush or a task
  std::deque<std::function<void(const CallContext&)>> tasks_ GUARDED_BY(mu);
  bool done GUARDED_BY(mu) = false;
  bool busy_ GUARDED_BY(mu) = false;  // the worker runs a task or a flush
  uint64_t flushes_ GUARDED_BY(mu) = 0;
  std::thread worker_ GUARDED_BY(mu);
};

}  // namespace ai::vectorstore
