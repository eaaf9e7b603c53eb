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
    std::unique_lock lk(mu_);
    while (!closed_ && items_.size() >= cap_) {
      if (give_up && give_up()) return false;
      not_full_.wait_for(lk, std::chrono::milliseconds(50));
    }
    if (closed_) return false;
    items_.push_back(std::move(v));
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }

  // The next value; nullopt once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return TakeLocked(lk);
  }

  // As Pop, waiting at most `wait`; sets *timed_out when nothing came in time.
  std::optional<T> PopFor(std::chrono::milliseconds wait, bool* timed_out) {
    std::unique_lock lk(mu_);
    bool ready = not_empty_.wait_for(lk, wait, [&] { return closed_ || !items_.empty(); });
    if (timed_out) *timed_out = !ready;
    if (!ready) return std::nullopt;
    return TakeLocked(lk);
  }

  // The next value when one is waiting, without waiting.
  std::optional<T> TryPop() {
    std::unique_lock lk(mu_);
    return TakeLocked(lk);
  }

  // No more pushes; what was pushed can still be popped.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  // Closes and drops what is waiting.
  void Abort() {
    std::deque<T> dropped;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      dropped.swap(items_);
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace ai
