/*
 * Runs indexing work on a single lazily started thread, fed from two sources under one mutex: a
 * map of chapter jobs that waits for a quiet spell, and a list of posted tasks that goes first.
 * Enqueue and Post record work, start the thread if needed and signal it; run() takes the work out
 * and releases the lock while executing it. Close sets done, empties both sources, cancels the
 * shared context and, unless called from the worker itself, joins the thread.
 */
#include "ai/vectorstore/queue.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "logging/logger.h"

namespace ai::vectorstore {
namespace {

class SystemClock : public QueueClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                 std::optional<TimePoint> deadline) override {
    if (deadline) {
      cv.wait_until(lk, *deadline);
    } else {
      cv.wait(lk);
    }
  }
};

}  // namespace

std::shared_ptr<QueueClock> SystemQueueClock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

IndexQueue::IndexQueue(IndexFn index_chapter, std::shared_ptr<QueueClock> clock, std::chrono::milliseconds debounce)
    : index_chapter_(std::move(index_chapter)),
      clock_(std::move(clock)),
      debounce_(debounce),
      ctx_(CallContext::Background().WithCancel()) {}

IndexQueue::~IndexQueue() { Close(); }

// Enqueue and Post check done under the same lock first, so no new thread starts after Close has
// moved the old one out.
void IndexQueue::ensureWorker() {
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
}

void IndexQueue::Enqueue(const std::string& novel_id, const std::string& chapter_id) {
  util::MutexLock lk(mu);
  if (done) return;
  // Filing chapter c1 of novel n1 twice before a flush leaves one job under "n1:c1", yet the
  // second notice still restarts the wait.
  pending[novel_id + ":" + chapter_id] = indexJob{novel_id, chapter_id};
  notified_ = true;
  notice_at_ = clock_->Now();
  ensureWorker();
  cv_.notify_all();
}

bool IndexQueue::Post(std::function<void(const CallContext&)> task) {
  util::MutexLock lk(mu);
  if (done) return false;
  tasks_.push_back(std::move(task));
  ensureWorker();
  cv_.notify_all();
  return true;
}

void IndexQueue::Close() {
  std::thread worker;
  std::deque<std::function<void(const CallContext&)>> dropped;  // destroyed outside the lock
  {
    util::MutexLock lk(mu);
    if (!done) {
      done = true;
      pending.clear();
      dropped.swap(tasks_);
      cv_.notify_all();
    }
    // From a task of its own the worker is only told to end; whoever destroys the queue joins it.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker = std::move(worker_);
  }
  // Cancelled before the join so that a running job can see it and stop early. Both happen after
  // the lock is released, because the worker must take mu again to leave its loop.
  ctx_.Cancel();
  if (worker.joinable()) worker.join();
}

size_t IndexQueue::Pending() const {
  util::MutexLock lk(mu);
  return pending.size();
}

bool IndexQueue::Idle() const {
  util::MutexLock lk(mu);
  return pending.empty() && tasks_.empty() && !busy_;
}

uint64_t IndexQueue::Flushes() const {
  util::MutexLock lk(mu);
  return flushes_;
}

void IndexQueue::run() {
  util::UniqueLock lk(mu);
  std::optional<QueueClock::TimePoint> deadline;
  while (!done) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Set before unlocking: the task is no longer in tasks_, so without it Idle() would report
      // true while the task runs.
      busy_ = true;
      lk.unlock();
      try {
        task(ctx_);
      } catch (const std::exception& e) {
        logging::Printf("[VectorStore] 索引任务异常: {}", e.what());
      } catch (...) {
        logging::Print("[VectorStore] 索引任务异常");
      }
      task = nullptr;  // what it holds goes before the lock is taken again
      lk.lock();
      busy_ = false;
      work_end_ = clock_->Now();
      continue;
    }
    if (notified_) {
      // Every notice starts the half second again, from the moment the worker takes it: when it
      // was filed, or when the work running at that time ended.
      notified_ = false;
      // With a 500 ms debounce, a notice filed at 0 ms during a task that ends at 2000 ms is due
      // at 2500 ms; one filed at 2100 ms while the worker waits is due at 2600 ms.
      deadline = std::max(notice_at_, work_end_) + debounce_;
      continue;
    }
    if (deadline && clock_->Now() >= *deadline) {
      deadline.reset();
      std::map<std::string, indexJob> jobs;
      jobs.swap(pending);
      if (jobs.empty()) continue;
      ++flushes_;
      busy_ = true;
      lk.unlock();
      logging::Printf("[VectorStore] 队列开始处理 {} 个章节索引任务", jobs.size());
      for (const auto& [key, job] : jobs) {
        // After Close the remaining jobs are skipped here, since clearing pending cannot reach the
        // ones already swapped out.
        if (ctx_.Done()) break;
        util::Status st;
        try {
          st = index_chapter_(ctx_, job.novelID, job.chapterID);
        } catch (const std::exception& e) {
          st = util::Fail(e.what());
        } catch (...) {
          st = util::Fail("unknown exception");
        }
        if (!st) {
          logging::Printf("[VectorStore] 队列索引章节失败: novel={}, chapter={}, err={}", job.novelID, job.chapterID,
                          st.error().message);
        }
      }
      lk.lock();
      busy_ = false;
      work_end_ = clock_->Now();
      continue;
    }
    clock_->WaitUntil(cv_, lk.Native(), deadline);
  }
}

}  // namespace ai::vectorstore
