/*
 * Builds log entries as JSON text and hands each to Print as one line. Log goes through Entry,
 * which turns the fields and the error into text and settles the request and user ids, and then
 * Build puts the pieces together. InfoFieldsText skips Entry and gives Build its ready-made fields
 * text. Both end the same way: an entry that cannot be built is dropped and a failure line is
 * written instead. The only state kept between calls is the per-thread timestamp cache.
 */
#include "logging/logger.h"

#include <cstdint>
#include <exception>

#include "util/log.h"
#include "util/rfc3339.h"

namespace logging {
namespace {

// The timestamp of an entry as Time::FormatNano writes it, the whole seconds and the zone
// written once a second per thread.
void AppendTimestamp(std::string& out, const util::Time& t) {
  struct Cache {
    // No real time has this second, so a thread's first call always fills the cache.
    int64_t unix = INT64_MIN;
    int32_t offset = 0;
    std::string base, zone;  // "2006-01-02T15:04:05", "+08:00"
  };
  thread_local Cache c;
  // The offset is compared too, because the same second in another zone has different text.
  if (c.unix != t.Unix() || c.offset != t.Offset()) {
    c.unix = t.Unix();
    c.offset = t.Offset();
    std::string whole = util::Time::FromUnix(c.unix, 0, c.offset).Format();
    // The zone is "Z" at offset 0 and six characters otherwise: "2006-01-02T15:04:05+08:00" splits
    // into 19 characters of base and "+08:00".
    size_t zone_len = c.offset == 0 ? 1 : 6;
    c.base = whole.substr(0, whole.size() - zone_len);
    c.zone = whole.substr(whole.size() - zone_len);
  }
  out.push_back('"');
  out += c.base;
  if (int32_t n = t.Nanos(); n != 0) {
    char frac[10];
    int len = 9;
    // Digits are filled from the right with leading zeros kept, so 5000000 ns gives "005000000",
    // then ".005" once trimmed. The trimming stops in time because n was not zero.
    for (int i = 8; i >= 0; --i, n /= 10) frac[i] = static_cast<char>('0' + n % 10);
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  out += c.zone;
  out.push_back('"');
}

}  // namespace

std::string TimestampText(const util::Time& t) {
  std::string out;
  AppendTimestamp(out, t);
  return out.substr(1, out.size() - 2);
}

std::string Logger::Entry(LogLevel level, std::string_view message, const util::json::Value& fields,
                          const LoggableError* error) const {
  std::string request_id, user_id;
  if (error) {
    request_id = error->LogRequestID();
    user_id = error->LogUserID();
  }
  bool has_fields = fields.is_object() && !fields.empty();
  // A string id in the fields wins over the error's; one of another type is ignored and the
  // error's stays.
  if (has_fields) {
    if (auto it = fields.find("request_id"); it != fields.end() && it->is_string()) request_id = it->get<std::string>();
    if (auto it = fields.find("user_id"); it != fields.end() && it->is_string()) user_id = it->get<std::string>();
  }

  std::string fields_text = has_fields ? util::json::Dump(fields) : std::string();
  std::string error_text = error ? util::json::Dump(error->ToLogJson()) : std::string();
  return Build(level, message, fields_text, error_text, request_id, user_id);
}

// Built as text so that the fields keep their sorted order and the entry its key order.
std::string Logger::Build(LogLevel level, std::string_view message, std::string_view fields_json,
                          std::string_view error_json, std::string_view request_id, std::string_view user_id) const {
  std::string out;
  out.reserve(96 + message.size() + fields_json.size() + error_json.size() + service_.size());
  out += "{\"timestamp\":";
  AppendTimestamp(out, util::NowLocal());
  out += ",\"level\":";
  util::json::AppendQuoted(out, level);
  out += ",\"message\":";
  util::json::AppendQuoted(out, message);
  if (!fields_json.empty()) {
    out += ",\"fields\":";
    // Inserted as it stands, so the caller must pass valid JSON; only the plain strings are quoted
    // here.
    out += fields_json;
  }
  if (!error_json.empty()) {
    out += ",\"error\":";
    out += error_json;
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

void Logger::InfoFieldsText(std::string_view message, std::string_view fields_json,
                            std::string_view request_id) const {
  std::string line;
  try {
    // The empty error and user id make Build leave out both keys.
    line = Build(INFO, message, fields_json, {}, request_id, {});
  } catch (const std::exception& e) {
    Printf("Failed to marshal log entry: {}", e.what());
    return;
  }
  Print(line);
}

}  // namespace logging
