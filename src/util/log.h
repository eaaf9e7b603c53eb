#pragma once
// The process log: one line at a time on standard error, each prefixed with
// the local date and time "YYYY/MM/DD hh:mm:ss ". Lines never interleave.
#include <string_view>

#include <fmt/format.h>

namespace util {

void LogLine(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace util
