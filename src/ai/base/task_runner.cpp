/*
 * Runs posted closures one at a time on a single thread that is started when first needed. Post,
 * Stop and Join meet the worker's Loop through mu_ and cv_, and a task runs with the lock
 * released, so it may call back into the runner. Once stopped, the worker still empties the queue
 * before it exits.
 */
#include "ai/base/task_runner.h"

#include <exception>

#include "util/log.h"

namespace ai {

TaskRunner::TaskRunner(std::string name) : name_(std::move(name)) {}

TaskRunner::~TaskRunner() {
  Stop();
  Join();
}

bool TaskRunner::Post(std::function<void()> task) {
  util::MutexLock lk(mu_);
  if (stopped_) return false;
  tasks_.push_back(std::move(task));
  if (!worker_.joinable()) worker_ = std::thread([this] { Loop(); });
  cv_.notify_one();
  return true;
}

void TaskRunner::Stop(bool drop_pending) {
  std::deque<std::function<void()>> dropped;
  {
    util::MutexLock lk(mu_);
    stopped_ = true;
    if (drop_pending) dropped.swap(tasks_);
    cv_.notify_all();
  }
  // dropped tasks are destroyed here, outside the lock
}

void TaskRunner::Join() {
  std::thread t;
  {
    util::MutexLock lk(mu_);
    if (!stopped_) stopped_ = true, cv_.notify_all();
    // A thread cannot join itself; worker_ keeps the handle, so a later Join from another thread
    // can still wait.
    if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) return;
    // Moved out so that the wait happens without mu_, which Loop needs to finish.
    t = std::move(worker_);
  }
  if (t.joinable()) t.join();
}

size_t TaskRunner::Pending() const {
  util::MutexLock lk(mu_);
  return tasks_.size() + (running_task_ ? 1 : 0);
}

bool TaskRunner::OnWorker() const {
  util::MutexLock lk(mu_);
  return worker_.get_id() == std::this_thread::get_id();
}

void TaskRunner::Loop() {
  for (;;) {
    std::function<void()> task;
    {
      util::UniqueLock lk(mu_);
      cv_.wait(lk.Native(), [this] {
        mu_.AssertHeld();
        return stopped_ || !tasks_.empty();
      });
      if (tasks_.empty()) return;  // stopped and nothing left
      task = std::move(tasks_.front());
      tasks_.pop_front();
      running_task_ = true;
    }
    try {
      task();
    } catch (const std::exception& e) {
      util::Logf("{}: task failed: {}", name_, e.what());
    } catch (...) {
      util::Logf("{}: task failed", name_);
    }
    // Destroys the closure and its captures outside the lock, while Pending() still counts the
    // task.
    task = nullptr;
    util::MutexLock lk(mu_);
    running_task_ = false;
  }
}

}  // namespace ai
