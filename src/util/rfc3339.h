#pragma once
// A point in time that keeps the zone offset it was written or taken with, and
// its RFC 3339 text forms. The zero value is the zero time
// 0001-01-01T00:00:00Z, which marks "not set" in records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

class Time {
 public:
  Time() = default;  // the zero time

  static Time Now();     // now, with the machine's local offset
  static Time NowUTC();  // now, in UTC
  // Seconds since 1970-01-01T00:00:00Z, nanoseconds and an offset in seconds east of UTC.
  static Time FromUnix(int64_t unix_seconds, int32_t nanos = 0, int32_t offset_seconds = 0);
  // Parses an RFC 3339 text ("2024-03-05T21:07:09+08:00", fractional seconds allowed, "Z" or
  // "z" for UTC); anything else gives no value.
  static std::optional<Time> Parse(std::string_view text);

  bool IsZero() const;
  int64_t Unix() const { return secs_ - kUnixToInternal; }
  int64_t UnixMilli() const { return Unix() * 1000 + nanos_ / 1000000; }
  int64_t UnixNano() const { return Unix() * 1000000000 + nanos_; }
  int32_t Nanos() const { return nanos_; }
  int32_t Offset() const { return offset_; }

  Time WithOffset(int32_t offset_seconds) const;  // the same instant seen at another offset
  Time Local() const;                              // the same instant at the machine's local offset
  Time UTC() const { return WithOffset(0); }
  Time TruncateToSeconds() const;
  // Both saturate at the ends of the range a time can hold instead of overflowing.
  Time AddSeconds(int64_t s) const;
  Time AddNanos(int64_t ns) const;

  // "2006-01-02T15:04:05Z07:00": whole seconds.
  std::string Format() const;
  // "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros, none when whole.
  std::string FormatNano() const;
  // Free-form layout of the wall clock at the time's own offset: YYYY MM DD hh mm ss are
  // replaced by the fields, everything else is kept ("YYYY-MM-DDThh-mm-ss").
  std::string FormatLayout(std::string_view layout) const;

  // Instant comparison (the offset does not matter).
  friend bool operator==(const Time& a, const Time& b) { return a.secs_ == b.secs_ && a.nanos_ == b.nanos_; }
  friend bool operator<(const Time& a, const Time& b) {
    return a.secs_ < b.secs_ || (a.secs_ == b.secs_ && a.nanos_ < b.nanos_);
  }
  friend bool operator>(const Time& a, const Time& b) { return b < a; }
  friend bool operator<=(const Time& a, const Time& b) { return !(b < a); }
  friend bool operator>=(const Time& a, const Time& b) { return !(a < b); }
  // Identical instant and offset.
  bool SameAs(const Time& o) const { return *this == o && offset_ == o.offset_; }

 private:
  // Seconds since 0001-01-01T00:00:00Z.
  static constexpr int64_t kUnixToInternal = 62135596800LL;
  int64_t secs_ = 0;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// The machine's local offset from UTC at the given Unix second, in seconds east.
int32_t LocalOffsetAt(int64_t unix_seconds);

}  // namespace util
