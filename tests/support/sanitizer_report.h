#pragma once
// The sanitizers' reports of a child process that a test starts (a server built beside the test
// program): where they go, and how a test finds one in what the child wrote.
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace testing_support {

// Whether this build has a sanitizer that checks at exit (the leak check of the address sanitizer,
// the thread sanitizer's summary): the server of such a build stops in order on SIGTERM, so that
// those checks run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerChecksAtExit = true;
#else
inline constexpr bool kSanitizerChecksAtExit = false;
#endif

// The environment entries that keep this process's sanitizer options for a child and send the
// child's reports to its standard error (which the test reads), wherever the options sent them.
inline std::vector<std::string> SanitizerOptionsForChild() {
  std::vector<std::string> out;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* v = std::getenv(name);
    if (v && *v) out.push_back(std::string(name) + "=" + v + ":log_path=stderr");
  }
  return out;
}

// The sanitizer report in a process's output, from its first line on; empty when there is none.
inline std::string SanitizerReport(const std::string& output) {
  static const std::regex kStart(
      R"((ERROR|WARNING): (Address|Leak|Thread|UndefinedBehavior|Memory)Sanitizer|: runtime error: )");
  std::smatch m;
  if (!std::regex_search(output, m, kStart)) return "";
  size_t line = output.rfind('\n', static_cast<size_t>(m.position(0)));
  return output.substr(line == std::string::npos ? 0 : line + 1);
}

}  // namespace testing_support
