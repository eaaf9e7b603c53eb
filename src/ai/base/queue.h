#pragma once
// A bounded first-in first-out queue between one producing and one consuming task. A push waits
// while the queue is full, a pop while it is empty; closing wakes both. Waits can be given up
// through a predicate that is checked at least every 50 ms (a call context that ends).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "util/mutex.h"

namespace ai {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends the value, waiting for room. False (the value dropped) when the queue is closed or
  // give_up() turned true while waiting.
  bool Push(T v, const std::function<bool()>& give_up = {}) {
    util::UniqueLock lk(mu_);
    while (!closed_ && items_.size() >= cap_) {
      if (give_up && give_up()) return false;
      not_full_.wait_for(lk.Native(), std::chrono::milliseconds(50));
    }
    if (closed_) return false;
    items_.push_back(std::move(v));
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Appends the values in order, as Push does one after another, but under one lock and with one
  // wake-up of the reader for the whole run (another only when the run has to wait for room).
  // False (the values not yet in dropped) as Push. Empties `vs`.
  bool PushAll(std::vector<T>& vs, const std::function<bool()>& give_up = {}) {
    if (vs.empty()) return !Closed();
    util::UniqueLock lk(mu_);
    bool ok = true;
    size_t added = 0;
    for (auto& v : vs) {
      while (!closed_ && items_.size() >= cap_) {
        if (added) not_empty_.notify_one();
        added = 0;
        if (give_up && give_up()) {
          ok = false;
          break;
        }
        not_full_.wait_for(lk.Native(), std::chrono::milliseconds(50));
      }
      if (!ok || closed_) {
        ok = false;
        break;
      }
      items_.push_back(std::move(v));
      ++added;
    }
    lk.unlock();
    vs.clear();
    if (added) not_empty_.notify_one();
    return ok;
  }

  // The next value; nullopt once the queue is closed and drained.
  std::optional<T> Pop() {
    util::UniqueLock lk(mu_);
    not_empty_.wait(lk.Native(), [&] {
      mu_.AssertHeld();
      return closed_ || !items_.empty();
    });
    std::optional<T> v = TakeLocked();
    lk.unlock();
    return Taken(std::move(v));
  }

  // As Pop, waiting at most `wait`; sets *timed_out when nothing came in time.
  std::optional<T> PopFor(std::chrono::milliseconds wait, bool* timed_out) {
    util::UniqueLock lk(mu_);
    bool ready = not_empty_.wait_for(lk.Native(), wait, [&] {
      mu_.AssertHeld();
      return closed_ || !items_.empty();
    });
    if (timed_out) *timed_out = !ready;
    if (!ready) return std::nullopt;
    std::optional<T> v = TakeLocked();
    lk.unlock();
    return Taken(std::move(v));
  }

  // The next value when one is waiting, without waiting.
  std::optional<T> TryPop() {
    util::UniqueLock lk(mu_);
    std::optional<T> v = TakeLocked();
    lk.unlock();
    return Taken(std::move(v));
  }

  // No more pushes; what was pushed can still be popped.
  void Close() {
    {
      util::MutexLock lk(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  // Closes and drops what is waiting.
  void Abort() {
    std::deque<T> dropped;
    {
      util::MutexLock lk(mu_);
      closed_ = true;
      dropped.swap(items_);
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() const {
    util::MutexLock lk(mu_);
    return closed_;
  }
  size_t Size() const {
    util::MutexLock lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> TakeLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // After the mutex is let go: a value taken leaves room for a waiting push.
  std::optional<T> Taken(std::optional<T> v) {
    if (v) not_full_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable util::Mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace ai
