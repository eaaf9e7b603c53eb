#include "logging/logger.h"

#include <exception>

#include "util/rfc3339.h"

namespace logging {

std::string Logger::Entry(LogLevel level, std::string_view message, const util::json::Value& fields,
                          const LoggableError* error) const {
  std::string request_id, user_id;
  if (error) {
    request_id = error->LogRequestID();
    user_id = error->LogUserID();
  }
  bool has_fields = fields.is_object() && !fields.empty();
  if (has_fields) {
    if (auto it = fields.find("request_id"); it != fields.end() && it->is_string()) request_id = it->get<std::string>();
    if (auto it = fields.find("user_id"); it != fields.end() && it->is_string()) user_id = it->get<std::string>();
  }

  // Built as text so that the fields keep their sorted order and the entry its key order.
  std::string out = "{\"timestamp\":";
  util::json::AppendQuoted(out, util::Time::Now().FormatNano());
  out += ",\"level\":";
  util::json::AppendQuoted(out, level);
  out += ",\"message\":";
  util::json::AppendQuoted(out, message);
  if (has_fields) {
    out += ",\"fields\":";
    out += util::json::Dump(fields);
  }
  if (error) {
    out += ",\"error\":";
    out += util::json::Dump(error->ToLogJson());
  }
  if (!request_id.empty()) {
    out += ",\"request_id\":";
    util::json::AppendQuoted(out, request_id);
  }
  if (!user_id.empty()) {
    out += ",\"user_id\":";
    util::json::AppendQuoted(out, user_id);
  }
  out += ",\"service\":";
  util::json::AppendQuoted(out, service_);
  out += "}";
  return out;
}

void Logger::Log(LogLevel level, std::string_view message, const util::json::Value& fields,
                 const LoggableError* error) const {
  std::string line;
  try {
    line = Entry(level, message, fields, error);
  } catch (const std::exception& e) {
    Printf("Failed to marshal log entry: {}", e.what());
    return;
  }
  Print(line);
}

void Logger::Info(std::string_view message, const util::json::Value& fields) const {
  Log(INFO, message, fields, nullptr);
}

}  // namespace logging
