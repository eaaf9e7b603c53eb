#pragma once
// The structured log: one JSON object per line of the process log (standard
// error, each line after the local "YYYY/MM/DD hh:mm:ss " prefix, written whole
// under one lock so that lines of concurrent requests never mix).
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/log.h"

namespace logging {

// Writes one line of the process log.
inline void Print(std::string_view line) { util::LogLine(line); }
template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  util::LogLine(fmt::format(f, std::forward<Args>(args)...));
}

using LogLevel = std::string_view;
inline constexpr LogLevel INFO = "INFO";

// What an entry needs of an error given with it (errors::AppError is one).
class LoggableError {
 public:
  virtual ~LoggableError() = default;
  virtual util::json::Ordered ToLogJson() const = 0;
  virtual std::string LogRequestID() const = 0;
  virtual std::string LogUserID() const = 0;
};

class Logger {
 public:
  explicit Logger(std::string service) : service_(std::move(service)) {}
  const std::string& Service() const { return service_; }

  // One entry of level INFO with no error. `fields` is an object (or null for none).
  void Info(std::string_view message, const util::json::Value& fields = nullptr) const;
  // Builds and writes one entry.
  void Log(LogLevel level, std::string_view message, const util::json::Value& fields,
           const LoggableError* error) const;
  // The entry's JSON text, as Log writes it (timestamp now).
  std::string Entry(LogLevel level, std::string_view message, const util::json::Value& fields,
                    const LoggableError* error) const;

 private:
  std::string service_;
};

inline Logger NewLogger(std::string service) { return Logger(std::move(service)); }

}  // namespace logging
