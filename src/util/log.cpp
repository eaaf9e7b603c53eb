#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "util/mutex.h"

namespace util {
namespace {

// Lines for one descriptor. The thread that finds no write under way writes everything that
// is waiting, and keeps writing what others add meanwhile until nothing is left, so no line
// waits for a later caller.
class LineSink {
 public:
  explicit LineSink(int fd) : fd_(fd) {}

  void Write(std::string_view text) {
    if (text.empty()) return;
    UniqueLock lock(mu_);
    // A stalled descriptor (a pipe nobody reads) holds callers back instead of the memory growing.
    room_.wait(lock.Native(), [&] {
      mu_.AssertHeld();
      return pending_.size() < kMaxPending;
    });
    pending_.append(text);
    if (writing_) return;
    writing_ = true;
    std::string out;
    while (!pending_.empty()) {
      out.swap(pending_);
      lock.unlock();
      room_.notify_all();
      WriteAll(out);
      out.clear();
      lock.lock();
    }
    writing_ = false;
  }

 private:
  static constexpr size_t kMaxPending = 1 << 20;

  void WriteAll(std::string_view text) const {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere to write to: the lines are dropped, as a closed stream would drop them
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  const int fd_;
  Mutex mu_;
  std::condition_variable room_;
  std::string pending_ GUARDED_BY(mu_);
  bool writing_ GUARDED_BY(mu_) = false;
};

LineSink& Sink(int fd) {
  // Never destroyed: threads may still log while the process exits.
  static LineSink* out = new LineSink(STDOUT_FILENO);
  static LineSink* err = new LineSink(STDERR_FILENO);
  return fd == STDOUT_FILENO ? *out : *err;
}

struct SecondCache {
  int64_t unix = INT64_MIN;
  int32_t offset = 0;
  std::string prefix;  // "YYYY/MM/DD hh:mm:ss " of that second
};

thread_local SecondCache t_second;

thread_local int t_defer_depth = 0;
thread_local std::string t_deferred;

const SecondCache& CurrentSecond(const Time& utc) {
  SecondCache& c = t_second;
  if (c.unix != utc.Unix()) {
    c.unix = utc.Unix();
    c.offset = LocalOffsetAt(c.unix);
    c.prefix = Time::FromUnix(c.unix, 0, c.offset).FormatLayout("YYYY/MM/DD hh:mm:ss ");
  }
  return c;
}

}  // namespace

Time NowLocal() {
  Time utc = Time::NowUTC();
  return utc.WithOffset(CurrentSecond(utc).offset);
}

void WriteStdout(std::string_view lines) { Sink(STDOUT_FILENO).Write(lines); }
void WriteStderr(std::string_view lines) { Sink(STDERR_FILENO).Write(lines); }

DeferLogScope::DeferLogScope() { ++t_defer_depth; }

DeferLogScope::~DeferLogScope() {
  if (--t_defer_depth > 0 || t_deferred.empty()) return;
  std::string lines;
  lines.swap(t_deferred);
  WriteStderr(lines);
}

void LogLine(std::string_view text) {
  const SecondCache& now = CurrentSecond(Time::NowUTC());
  if (t_defer_depth > 0) {
    t_deferred.append(now.prefix).append(text);
    if (t_deferred.back() != '\n') t_deferred.push_back('\n');
    return;
  }
  std::string line;
  line.reserve(now.prefix.size() + text.size() + 1);
  line.append(now.prefix);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  WriteStderr(line);
}

}  // namespace util
