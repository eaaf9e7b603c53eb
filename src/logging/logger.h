#pragma once
// The structured log: one JSON object per line of the process log (standard
// error, each line after the local "YYYY/MM/DD hh:mm:ss " prefix, written whole
// together, so that lines of concurrent requests never mix).
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/log.h"
#include "util/rfc3339.h"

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
  // One INFO entry whose fields come as JSON text: an object with sorted keys, as Dump writes
  // it, that holds no "user_id"; `request_id` is the one the entry carries (none when empty).
  // For entries written on every request, which build their fields without a document.
  void InfoFieldsText(std::string_view message, std::string_view fields_json, std::string_view request_id) const;

 private:
  std::string Build(LogLevel level, std::string_view message, std::string_view fields_json,
                    std::string_view error_json, std::string_view request_id, std::string_view user_id) const;

  std::string service_;
};

// An entry's timestamp: RFC 3339 with the fraction of the second (no trailing zeros, none when
// whole) and the time's own offset, the text Time::FormatNano gives.
std::string TimestampText(const util::Time& t);

inline Logger NewLogger(std::string service) { return Logger(std::move(service)); }

}  // namespace logging
