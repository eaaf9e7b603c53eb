#pragma once
// One worker thread that runs posted tasks in order: the runner behind every background queue
// of the engine. The thread is made on the first post. A task that throws is logged and the
// runner goes on with the next one.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "util/mutex.h"

namespace ai {

class TaskRunner {
 public:
  // `name` prefixes the log line of a task that throws.
  explicit TaskRunner(std::string name = "task runner");
  ~TaskRunner();  // Stop() then Join()
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues the task; false (and the task is dropped) once Stop() was called.
  bool Post(std::function<void()> task);
  // No new tasks from now on. The tasks already queued still run unless drop_pending is true,
  // in which case those not yet started are dropped. Does not wait (see Join).
  void Stop(bool drop_pending = false);
  // Stops the runner (as Stop()) and waits until the worker has finished. Called from a task of
  // this runner it only stops.
  void Join();
  // Tasks queued and not yet finished, the running one included.
  size_t Pending() const;
  // True while called from this runner's worker thread.
  bool OnWorker() const;

 private:
  void Loop();

  std::string name_;
  mutable util::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  bool running_task_ GUARDED_BY(mu_) = false;
  std::thread worker_ GUARDED_BY(mu_);
};

}  // namespace ai
