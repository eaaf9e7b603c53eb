/*
 * Implements a tree of cancellation states shared by copies of CallContext. A child owns its
 * parent, while the parent only refers weakly to its children, and cancelling runs from a state
 * down to its descendants. No timer watches deadlines: Done and Err compare them with the clock,
 * and callbacks run only when a state is cancelled explicitly. Each state's mutex guards its error
 * text, children and callbacks, and callbacks are run outside it.
 */
#include "ai/base/call_context.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "util/mutex.h"

namespace ai {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;
  uint64_t id_in_parent = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // the earliest of the chain
  std::atomic<bool> cancelled{false};

  util::Mutex mu;
  std::string err GUARDED_BY(mu);  // set once when cancelled
  uint64_t next_id GUARDED_BY(mu) = 1;
  // Weak, because a child already owns its parent; owning pointers both ways would keep the two
  // alive forever.
  std::map<uint64_t, std::weak_ptr<ContextState>> children GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);

  // Takes the parent's mutex, so the last reference to a child must not be dropped while that
  // mutex is held.
  ~ContextState() {
    if (parent) {
      util::MutexLock lk(parent->mu);
      parent->children.erase(id_in_parent);
    }
  }

  void CancelWith(const std::string& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    // Declared outside the locked block: should one of these be the last reference to a child, its
    // destructor takes `mu` and would block if that happened under the lock.
    std::vector<std::shared_ptr<ContextState>> kids;
    {
      util::MutexLock lk(mu);
      // The first cancellation wins; later ones change neither the reason nor run anything again.
      if (cancelled.load(std::memory_order_relaxed)) return;
      err = why;
      cancelled.store(true, std::memory_order_release);
      // Taken out under the lock and run after it, so a callback may itself use this context, and
      // each runs at most once.
      cbs.swap(callbacks);
      for (auto& [_, w] : children)
        if (auto c = w.lock()) kids.push_back(std::move(c));
    }
    for (auto& [_, fn] : cbs) {
      // An exception is swallowed so that the remaining callbacks and the children are still
      // reached.
      try {
        fn();
      } catch (...) {
      }
    }
    for (auto& k : kids) k->CancelWith(why);
  }
};

}  // namespace detail

using detail::ContextState;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    // Withdraws the callback held so far, which would otherwise stay registered with nothing left
    // to remove it.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  // Ids start at 1, so 0 marks a registration that holds nothing.
  if (id_ == 0) return;
  // Once the state is gone its callbacks are gone too. A callback that CancelWith has already
  // taken out is not found here, and Reset does not wait for it.
  if (auto s = state_.lock()) {
    util::MutexLock lk(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

CallContext::CallContext() : state_(std::make_shared<ContextState>()) {}

CallContext CallContext::Background() { return CallContext(); }

namespace {

std::shared_ptr<ContextState> MakeChild(const std::shared_ptr<ContextState>& parent,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto child = std::make_shared<ContextState>();
  child->parent = parent;
  child->deadline = parent->deadline;
  // A child can only shorten the time: under a parent with 5 seconds left, asking for 30 leaves 5,
  // asking for 2 gives 2.
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  bool parent_cancelled = false;
  std::string why;
  {
    // Test and registration share one lock, so a concurrent cancel either finds the child in the
    // map or is seen here.
    util::MutexLock lk(parent->mu);
    if (parent->cancelled.load(std::memory_order_acquire)) {
      parent_cancelled = true;
      why = parent->err;
    } else {
      child->id_in_parent = parent->next_id++;
      parent->children[child->id_in_parent] = child;
    }
  }
  if (parent_cancelled) {
    // Not registered with the parent: it is done already.
    child->parent.reset();
    child->CancelWith(why);
  }
  return child;
}

}  // namespace

CallContext CallContext::WithCancel() const { return CallContext(MakeChild(state_, std::nullopt), log_); }

CallContext CallContext::WithTimeout(std::chrono::milliseconds d) const {
  return WithDeadline(std::chrono::steady_clock::now() + d);
}

CallContext CallContext::WithDeadline(std::chrono::steady_clock::time_point t) const {
  return CallContext(MakeChild(state_, t), log_);
}

CallContext CallContext::WithLogContext(std::shared_ptr<LogContext> log) const {
  // The state is shared, not a child: cancelling either context ends both.
  return CallContext(state_, std::move(log));
}

void CallContext::Cancel() const {
  // A cancel that comes after the deadline records the deadline as the reason, in agreement with
  // what Err reported before it.
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline)
    state_->CancelWith(kContextDeadlineExceeded);
  else
    state_->CancelWith(kContextCanceled);
}

bool CallContext::Done() const {
  if (state_->cancelled.load(std::memory_order_acquire)) return true;
  return state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline;
}

std::string CallContext::Err() const {
  if (state_->cancelled.load(std::memory_order_acquire)) {
    util::MutexLock lk(state_->mu);
    return state_->err;
  }
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) return kContextDeadlineExceeded;
  return "";
}

std::optional<std::chrono::steady_clock::time_point> CallContext::Deadline() const { return state_->deadline; }

CancelRegistration CallContext::OnCancel(std::function<void()> fn) const {
  {
    util::MutexLock lk(state_->mu);
    // Tested under the lock, so the callback is either stored before CancelWith collects them or
    // run below, at once and on the caller's thread.
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      uint64_t id = state_->next_id++;
      state_->callbacks[id] = std::move(fn);
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return CancelRegistration();
}

util::Error TimedOut(std::string_view method, std::string_view url, std::string_view reason) {
  // Any method other than POST is worded as "Get".
  std::string text = method == "POST" ? "Post" : "Get";
  text.append(" \"").append(url).append("\": request timed out (").append(reason).append(")");
  return util::Error(std::move(text), util::ErrorKind::kIo);
}

util::Error CallContextEnded(const CallContext& ctx, std::string_view method, std::string_view url,
                             std::chrono::steady_clock::time_point start, size_t received) {
  // Only a passed deadline becomes a timeout error; an explicit cancel, or a context not yet done,
  // gives the plain cancel text.
  if (!ctx.Done() || ctx.Err() != kContextDeadlineExceeded) return util::Error(kContextCanceled);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return TimedOut(method, url,
                  "Operation timed out after " + std::to_string(took.count()) + " milliseconds with " +
                      std::to_string(received) + " bytes received");
}

}  // namespace ai
