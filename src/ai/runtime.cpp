#include "ai/runtime.h"

#include <exception>

#include "util/log.h"

namespace ai {

Runtime::Runtime() : stop_(CallContext::Background().WithCancel()) {}

Runtime::~Runtime() {
  Stop();
  // Only when the last reference went with a task of this runtime (its owners stop it before
  // they let go, so this does not happen in the engine): that task's thread is the current one,
  // at its very end, and cannot join itself.
  util::MutexLock lk(mu_);
  for (auto& t : tasks_)
    if (t.t.joinable() && t.t.get_id() == std::this_thread::get_id()) t.t.detach();
}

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
  return true;
}

void Runtime::Stop() {
  stopped_.store(true);
  stop_.Cancel();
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

std::shared_ptr<Runtime> DefaultRuntime() {
  // Stopped (its threads joined) before the process's reference goes, so that no task of it
  // can hold the last one.
  struct Holder {
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    ~Holder() { rt->Stop(); }
  };
  static Holder h;
  return h.rt;
}

}  // namespace ai
