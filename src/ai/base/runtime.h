#pragma once
// The owner of the engine's background threads (stream transfers, stream readers, call-log
// writers) and of the context that stopping the engine cancels. No thread of the engine is
// detached: each is joined here, the finished ones on the next spawn and all of them by Stop().
// A runtime whose last reference goes with one of its own tasks cannot join that task's thread
// (it is the current one): the thread is handed to the process's keeper of such threads, which
// joins it once it has finished on the next spawn or stop of any runtime, and at the latest when
// the process ends.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "ai/base/call_context.h"
#include "util/mutex.h"

namespace ai {

class Runtime {
 public:
  Runtime();
  ~Runtime();  // Stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Done once Stop() has begun: every model transfer made under this runtime watches it.
  const CallContext& Context() const { return stop_; }
  // Runs fn on a thread of its own; false (fn not run) after Stop(). fn's exceptions are logged.
  bool Spawn(std::function<void()> fn);
  // Cancels Context() and joins every thread; later spawns are refused.
  void Stop();
  bool Stopped() const { return stopped_.load(); }
  // Threads started and not yet finished.
  size_t Active() const;
  // Joins the finished threads handed to the keeper (see above); gives how many it joined.
  static size_t JoinOrphans();

 private:
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked(std::list<Task>& out) REQUIRES(mu_);

  CallContext stop_;
  std::atomic<bool> stopped_{false};
  mutable util::Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace ai
