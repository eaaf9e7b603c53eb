#pragma once
// The server's worker pool. Every request runs on a worker of its own: a task goes straight to
// an idle worker (the one idle last, whose stack is still warm), and when none is idle a new
// worker starts for it, so a long handler never holds up another request. Handing a task over
// takes one short lock and wakes only the worker that gets it, with one wake-up on the worker's
// own state word (a worker that has not fallen asleep yet takes it without one); idle workers
// beyond a few leave after a while. The pool owns its threads: a worker that left is joined by the next Submit or by
// Stop, and Stop (or the destructor) returns once every thread has ended.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class WorkerPool {
 public:
  static constexpr size_t kKeepIdle = 4;
  static constexpr auto kIdleTimeout = std::chrono::seconds(30);

  explicit WorkerPool(std::chrono::milliseconds idle_timeout = kIdleTimeout) : idle_timeout_(idle_timeout) {}
  ~WorkerPool();  // stops the pool
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the task on an idle worker or a new one. A task that throws ends quietly; the worker
  // goes on. After Stop, tasks are dropped unrun. Throws when no thread can be started.
  void Submit(std::function<void()> task);
  // Waits until every running task has finished and every worker thread has ended.
  void Stop();
  // Worker threads that have not left yet (running a task or idle).
  size_t Threads();
  // Workers on the idle list, waiting for a task.
  size_t IdleWorkers();
  // True once Stop has begun.
  bool Stopping();

 private:
  enum State : int { kIdle, kSleeping, kHasTask };

  struct Worker {
    // kSleeping only while the worker waits on it; whoever moves it from kSleeping to kHasTask
    // wakes the worker.
    std::atomic<int> state{kIdle};
    std::function<void()> task;  // written by the one who took the worker off the idle list
    bool listed = false;         // on the idle list (under the pool's lock)
    std::thread thread;          // set under the pool's lock; moved to exited_ when it leaves
  };

  // Gives a worker taken off the idle list its task (none: it leaves).
  static void Hand(Worker& w, std::function<void()> task);
  void Run(const std::shared_ptr<Worker>& w);
  // Puts the worker on the idle list; false when the pool stops.
  bool Offer(const std::shared_ptr<Worker>& w);
  // Waits for the next task. False when the worker should leave (idle too long with enough
  // others idle).
  bool Await(Worker& w);
  // Joins the threads of the workers that have left.
  void JoinExited();

  const std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::vector<std::shared_ptr<Worker>> idle_;
  std::vector<std::thread> exited_;  // threads of workers that left, to be joined
  std::atomic<bool> any_exited_{false};  // exited_ may hold threads (read without the lock)
  size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace http
