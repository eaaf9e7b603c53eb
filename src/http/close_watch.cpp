/*
 * Runs callbacks outside the lock, so one may itself call Add or Fire without deadlock.
 */
#include "http/close_watch.h"

namespace http {

void CloseWatch::Add(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      fns_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void CloseWatch::Fire() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    fns.swap(fns_);
  }
  for (auto& fn : fns) {
    // One that throws does not stop the rest.
    try {
      fn();
    } catch (...) {
    }
  }
}

}  // namespace http
