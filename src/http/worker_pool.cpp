#include "http/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace http {

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

int* Word(std::atomic<int>& a) { return reinterpret_cast<int*>(&a); }

// Sleeps while the word holds `value`, at most `timeout`; returns on a wake-up, a changed value,
// a signal or the time-out alike (the caller looks at the word again).
void FutexWait(std::atomic<int>& word, int value, std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return;
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
  ::syscall(SYS_futex, Word(word), FUTEX_WAIT_PRIVATE, value, &ts, nullptr, 0);
}

void FutexWakeOne(std::atomic<int>& word) { ::syscall(SYS_futex, Word(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> task) {
  JoinExited();
  std::shared_ptr<Worker> w;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // the server stops: the request goes unanswered with its connection
    if (!idle_.empty()) {
      w = std::move(idle_.back());
      idle_.pop_back();
      w->listed = false;
    } else {
      w = std::make_shared<Worker>();
      w->task = std::move(task);
      w->state.store(kHasTask, std::memory_order_relaxed);
      // Started under the lock, so that the worker finds its thread set when it leaves.
      w->thread = std::thread([this, w] { Run(w); });
      ++threads_;
      return;
    }
  }
  Hand(*w, std::move(task));
}

void WorkerPool::Stop() {
  std::vector<std::shared_ptr<Worker>> idle;
  std::unique_lock lock(mu_);
  stopping_ = true;
  idle.swap(idle_);
  for (auto& w : idle) w->listed = false;
  lock.unlock();
  for (auto& w : idle) Hand(*w, nullptr);
  lock.lock();
  done_cv_.wait(lock, [&] { return threads_ == 0; });
  lock.unlock();
  JoinExited();
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t WorkerPool::IdleWorkers() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

bool WorkerPool::Stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

void WorkerPool::JoinExited() {
  if (!any_exited_.load(std::memory_order_acquire)) return;
  std::vector<std::thread> exited;
  {
    std::lock_guard lock(mu_);
    exited.swap(exited_);
    any_exited_.store(false, std::memory_order_relaxed);
  }
  for (auto& t : exited) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Hand(Worker& w, std::function<void()> task) {
  w.task = std::move(task);
  // The caller holds the worker (its shared pointer), so the word outlives the wake-up.
  if (w.state.exchange(kHasTask, std::memory_order_acq_rel) == kSleeping) FutexWakeOne(w.state);
}

void WorkerPool::Run(const std::shared_ptr<Worker>& w) {
  while (true) {
    // w->state is kHasTask here.
    auto task = std::move(w->task);
    w->task = nullptr;
    if (!task) break;  // told to leave
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // the request's handles go before the worker is offered again
    if (!Offer(w) || !Await(*w)) break;
  }
  std::lock_guard lock(mu_);
  exited_.push_back(std::move(w->thread));
  any_exited_.store(true, std::memory_order_release);
  --threads_;
  done_cv_.notify_all();
}

bool WorkerPool::Offer(const std::shared_ptr<Worker>& w) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  w->state.store(kIdle, std::memory_order_relaxed);
  w->listed = true;
  idle_.push_back(w);
  return true;
}

bool WorkerPool::Await(Worker& w) {
  while (true) {
    int expected = kIdle;
    if (!w.state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) return true;
    const auto deadline = std::chrono::steady_clock::now() + idle_timeout_;
    bool woken = false;
    while (true) {
      if (w.state.load(std::memory_order_acquire) == kHasTask) {
        woken = true;
        break;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      FutexWait(w.state, kSleeping, left);
    }
    if (woken) return true;
    std::lock_guard pool_lock(mu_);
    if (w.listed && idle_.size() > kKeepIdle) {
      std::erase_if(idle_, [&](const auto& p) { return p.get() == &w; });
      w.listed = false;
      return false;
    }
    // Taken off the list meanwhile (a task is on its way), or one of the few kept: wait on.
    expected = kSleeping;
    w.state.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel);
  }
}

}  // namespace http
