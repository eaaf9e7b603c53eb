#include "util/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "util/rfc3339.h"

namespace util {

void LogLine(std::string_view text) {
  static std::mutex mu;
  std::string line = Time::Now().FormatLayout("YYYY/MM/DD hh:mm:ss ");
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> g(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace util
