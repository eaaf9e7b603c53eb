#include "ai/base/runtime.h"

#include <exception>
#include <vector>

#include "util/log.h"
#include "util/mutex.h"

namespace ai {

namespace {

// The threads of runtimes that went with one of their own tasks, each at its very end.
class OrphanThreads {
 public:
  ~OrphanThreads() { Join(true); }
  void Adopt(std::thread t, std::shared_ptr<std::atomic<bool>> done) {
    util::MutexLock lk(mu_);
    threads_.push_back({std::move(t), std::move(done)});
  }
  // Joins the finished threads (all of them when `all`); gives how many it joined.
  size_t Join(bool all) {
    std::vector<Orphan> ready;
    {
      util::MutexLock lk(mu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        // An orphan's own thread cannot wait for itself: it stays for the next caller.
        if ((all || it->done->load()) && it->t.get_id() != std::this_thread::get_id()) {
          ready.push_back(std::move(*it));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& o : ready) o.t.join();
    return ready.size();
  }

 private:
  struct Orphan {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  util::Mutex mu_;
  std::vector<Orphan> threads_ GUARDED_BY(mu_);
};

OrphanThreads& Orphans() {
  static OrphanThreads orphans;
  return orphans;
}

}  // namespace

// The keeper is made before the first runtime, so it goes after the last one at process end.
Runtime::Runtime() : stop_(CallContext::Background().WithCancel()) { (void)Orphans(); }

Runtime::~Runtime() {
  Stop();
  // Only when the last reference went with a task of this runtime (its owners stop it before
  // they let go, so this does not happen in the engine): that task's thread is the current one,
  // at its very end, and cannot join itself; the keeper joins it.
  util::MutexLock lk(mu_);
  for (auto& t : tasks_)
    if (t.t.joinable() && t.t.get_id() == std::this_thread::get_id()) Orphans().Adopt(std::move(t.t), t.done);
}

size_t Runtime::JoinOrphans() { return Orphans().Join(false); }

void Runtime::ReapLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      out.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Runtime::Spawn(std::function<void()> fn) {
  std::list<Task> finished;
  {
    util::MutexLock lk(mu_);
    if (stopped_.load()) return false;
    ReapLocked(finished);
    auto done = std::make_shared<std::atomic<bool>>(false);
    Task task;
    task.done = done;
    task.t = std::thread([fn = std::move(fn), done]() mutable {
      try {
        fn();
      } catch (const std::exception& e) {
        util::Logf("background task failed: {}", e.what());
      } catch (...) {
        util::LogLine("background task failed");
      }
      fn = nullptr;
      done->store(true);
    });
    tasks_.push_back(std::move(task));
  }
  for (auto& t : finished) t.t.join();
  JoinOrphans();
  return true;
}

void Runtime::Stop() {
  stopped_.store(true);
  stop_.Cancel();
  JoinOrphans();
  for (;;) {
    std::list<Task> all;
    {
      util::MutexLock lk(mu_);
      all.swap(tasks_);
    }
    std::list<Task> self;
    for (auto& t : all) {
      // Stop() called from one of our own threads cannot wait for that thread: it stays listed
      // and is joined by a later Stop() (the destructor at the latest).
      if (t.t.get_id() == std::this_thread::get_id()) {
        self.push_back(std::move(t));
        continue;
      }
      t.t.join();
    }
    if (!self.empty()) {
      util::MutexLock lk(mu_);
      tasks_.splice(tasks_.end(), self);
      return;
    }
    if (all.empty()) return;
  }
}

size_t Runtime::Active() const {
  util::MutexLock lk(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace ai
