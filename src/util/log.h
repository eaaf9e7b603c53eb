#pragma once
// The process log: one line at a time on standard error, each prefixed with
// the local date and time "YYYY/MM/DD hh:mm:ss ". Lines never interleave.
#include <string_view>

#include <fmt/format.h>

#include "util/rfc3339.h"

namespace util {

void LogLine(std::string_view text);

// While one lives on a thread, the lines that thread logs (LogLine, Logf) are kept, stamped with
// the time they were logged, and written together when the outermost one ends. Lock holders take
// one before their lock, so that nothing is written (and no stalled standard error is waited
// for) while the lock is held.
class DeferLogScope {
 public:
  DeferLogScope();
  ~DeferLogScope();
  DeferLogScope(const DeferLogScope&) = delete;
  DeferLogScope& operator=(const DeferLogScope&) = delete;
};

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Write whole lines to standard output or standard error, never mixed with other lines written
// through these functions. A caller never waits for another one's write: when a write is under
// way, the text joins the next write of the thread doing it, which goes out as soon as that
// write ends (callers wait only when a great deal of text is waiting for a stalled descriptor).
void WriteStdout(std::string_view lines);
void WriteStderr(std::string_view lines);

// Now, at the machine's local offset; the offset is looked up once a second per thread (the
// C library's lookup takes a process-wide lock).
Time NowLocal();

}  // namespace util
