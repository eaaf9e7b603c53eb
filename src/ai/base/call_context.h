#pragma once
// The call context of every model call and long task: cancellation, a deadline and the
// call-log context that names what the call was made for.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace ai {

// What a model call was made for, copied into its call-log entry.
struct LogContext {
  std::string NovelID;
  std::string SourceType;
  int64_t ChapterNum = 0;
  std::string AssetType;
  int64_t Iteration = 0;
};

namespace detail {
struct ContextState;
}

// Unregisters a cancel callback when destroyed (or on Reset()).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// Cheap to copy; copies share cancellation. A child is done when its parent is.
class CallContext {
 public:
  static CallContext Background();                                   // never done
  CallContext WithCancel() const;                                     // child with its own Cancel()
  CallContext WithTimeout(std::chrono::milliseconds d) const;         // child with a deadline (the earlier wins)
  CallContext WithDeadline(std::chrono::steady_clock::time_point t) const;
  CallContext WithLogContext(std::shared_ptr<LogContext> log) const;  // same cancellation, this log context
  void Cancel() const;  // cancels this context and its children
  bool Done() const;    // cancelled or past its deadline (own or a parent's)
  // "" while not done; "context canceled" or "context deadline exceeded".
  std::string Err() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  std::shared_ptr<LogContext> Log() const { return log_; }  // null when none
  // Runs fn once when the context becomes done through Cancel() (its own or a parent's); runs it
  // at once when the context is already cancelled. Deadlines are not reported here: callers that
  // wait poll Deadline()/Done(). The handle unregisters fn when destroyed.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  CallContext();  // same as Background()

 private:
  explicit CallContext(std::shared_ptr<detail::ContextState> s, std::shared_ptr<LogContext> log)
      : state_(std::move(s)), log_(std::move(log)) {}
  std::shared_ptr<detail::ContextState> state_;
  std::shared_ptr<LogContext> log_;
};

// Free-function names used across the engine.
inline CallContext ContextWithLogContext(const CallContext& ctx, std::shared_ptr<LogContext> log) {
  return ctx.WithLogContext(std::move(log));
}
inline std::shared_ptr<LogContext> LogContextFromContext(const CallContext& ctx) { return ctx.Log(); }

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kContextDeadlineExceeded = "context deadline exceeded";

// The failure of a model call whose time limit came: "<Method> \"<url>\": request timed out
// (<reason>)", the method "POST" written "Post" and any other "Get". Every limit of a call (its
// transfer's time-out, its context's deadline) ends it with this one text.
util::Error TimedOut(std::string_view method, std::string_view url, std::string_view reason);
// The failure of a call (begun at `start`, `received` bytes of its answer in) whose context has
// ended: past the deadline, TimedOut with "Operation timed out after <ms> milliseconds with <n>
// bytes received"; else "context canceled".
util::Error CallContextEnded(const CallContext& ctx, std::string_view method, std::string_view url,
                             std::chrono::steady_clock::time_point start, size_t received);

}  // namespace ai
