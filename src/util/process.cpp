/*
 * Works out boot and process start times from /proc text. ProcessStartedAt needs BootTime's result
 * as its base; given -1, it answers 0 for a process whose stat file it can read.
 */
#include "util/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/fileio.h"

namespace util {

long long BootTime() {
  auto text = ReadFile("/proc/stat");
  if (!text) return -1;
  size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return -1;
  return std::strtoll(text->c_str() + at + 7, nullptr, 10);
}

std::optional<long long> ProcessStartedAt(long pid, long long boot) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) {
    // Signal 0 sends nothing and only tests the id. Any failure but ESRCH, such as EPERM, still
    // means the process exists.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return 0;
    return std::nullopt;
  }
  // The name (field 2) stands in parentheses and may hold any character: count from its end.
  size_t at = text->rfind(')');
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (at == std::string::npos || boot < 0 || ticks_per_second <= 0) return 0;
  const char* p = text->c_str() + at + 1;
  // Skips fields 3 to 21; strtoull then passes the space before field 22.
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  char* end = nullptr;
  unsigned long long ticks = std::strtoull(p, &end, 10);
  if (end == p) return 0;
  // At 100 ticks per second, 12345 ticks add 123 s and 450,000,000 ns.
  return (boot + static_cast<long long>(ticks / ticks_per_second)) * 1'000'000'000LL +
         static_cast<long long>(ticks % ticks_per_second) * (1'000'000'000LL / ticks_per_second);
}

}  // namespace util
