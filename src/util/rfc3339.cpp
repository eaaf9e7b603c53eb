/*
 * Converts between instants and RFC 3339 text, and does the arithmetic on instants. Parse checks
 * the fields, turns the date into a day number, subtracts the offset and stores the result through
 * FromUnix. The formatting methods go the other way: Split adds the offset, then turns the day
 * number back into a date. The offset therefore shapes the text but takes no part in the stored
 * seconds, which count from year 1 while the calendar helpers count days from 1970.
 */
#include "util/rfc3339.h"

#include <chrono>
#include <ctime>

namespace util {
namespace {

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so that a leap day falls at the end of its year; January
  // and February belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down to its
  // 400-year era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 wraps in unsigned arithmetic and still gives 0 for March. For 2024-03-05 this is day 4
  // of year 24 in era 5, and the function returns 19787.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing, so the last day of a leap year stays in it: day 1460
  // gives 1459 / 365 = 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Leaves `out` untouched when the text is too short or holds a character other than a digit.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Collects the digits from the last to the first, then writes them reversed. `width` counts digits
// without the sign: -5 at width 4 becomes "-0005".
void Put(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  if (neg) v = -v;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) buf[n++] = '0';
  if (neg) out.push_back('-');
  while (n > 0) out.push_back(buf[--n]);
}

struct Fields {
  int64_t year;
  unsigned month, day;
  int hour, minute, second;
};

}  // namespace

int32_t LocalOffsetAt(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tmv {};
  if (!localtime_r(&t, &tmv)) return 0;
  return static_cast<int32_t>(tmv.tm_gmtoff);
}

// Stores the nanoseconds as given, so callers pass 0 to 999,999,999; comparisons and formatting
// rely on that range.
Time Time::FromUnix(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds) {
  Time t;
  t.secs_ = unix_seconds + kUnixToInternal;
  t.nanos_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::NowUTC() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  int64_t s = ns / 1000000000;
  int32_t n = static_cast<int32_t>(ns % 1000000000);
  // A clock before 1970 leaves a negative remainder: -1 ns becomes second -1 with 999,999,999 ns.
  if (n < 0) {
    n += 1000000000;
    --s;
  }
  return FromUnix(s, n, 0);
}

Time Time::Now() {
  Time t = NowUTC();
  // The offset is looked up for this very instant, since daylight saving can change it.
  t.offset_ = LocalOffsetAt(t.Unix());
  return t;
}

bool Time::IsZero() const { return secs_ == 0 && nanos_ == 0; }

Time Time::WithOffset(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const { return WithOffset(LocalOffsetAt(Unix())); }

Time Time::TruncateToSeconds() const {
  Time t = *this;
  t.nanos_ = 0;
  return t;
}

namespace {

// The seconds a time may hold: far beyond any date a record carries, and far enough inside the
// 64-bit range that formatting and the arithmetic around it never overflow.
constexpr int64_t kMaxSecs = int64_t{1} << 62;

int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of `b` tells which
  // end was passed.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMaxSecs : -kMaxSecs;
  return sum > kMaxSecs ? kMaxSecs : sum < -kMaxSecs ? -kMaxSecs : sum;
}

}  // namespace

Time Time::AddSeconds(int64_t s) const {
  Time t = *this;
  t.secs_ = SaturatedAdd(t.secs_, s);
  return t;
}

Time Time::AddNanos(int64_t ns) const {
  Time t = *this;
  // The remainder keeps the sign of `ns` and stays under one second, so a single carry or borrow
  // is enough. Adding -1,500,000,000 to 200,000,000 ns takes off one second, leaves -300,000,000,
  // then borrows another second to give 700,000,000.
  int64_t total = static_cast<int64_t>(t.nanos_) + ns % 1000000000;
  t.secs_ = SaturatedAdd(t.secs_, ns / 1000000000);
  if (total >= 1000000000) {
    total -= 1000000000;
    t.secs_ += 1;
  } else if (total < 0) {
    total += 1000000000;
    t.secs_ -= 1;
  }
  t.nanos_ = static_cast<int32_t>(total);
  return t;
}

static Fields Split(int64_t internal_secs, int32_t offset) {
  int64_t local = internal_secs - 62135596800LL + offset;  // unix seconds at the wall clock
  // Rounds down, so that times before 1970 get a non-negative rest: -1 falls on day -1 with 86399
  // left, which is 23:59:59.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t rem = local - days * 86400;
  Fields f{};
  CivilFromDays(days, f.year, f.month, f.day);
  f.hour = static_cast<int>(rem / 3600);
  f.minute = static_cast<int>(rem / 60 % 60);
  f.second = static_cast<int>(rem % 60);
  return f;
}

static void PutBase(std::string& out, const Fields& f) {
  Put(out, f.year, 4);
  out.push_back('-');
  Put(out, f.month, 2);
  out.push_back('-');
  Put(out, f.day, 2);
  out.push_back('T');
  Put(out, f.hour, 2);
  out.push_back(':');
  Put(out, f.minute, 2);
  out.push_back(':');
  Put(out, f.second, 2);
}

static void PutZone(std::string& out, int32_t offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is written first and the parts come from the absolute value: -19800 gives "-05:30".
  out.push_back(offset < 0 ? '-' : '+');
  int32_t a = offset < 0 ? -offset : offset;
  Put(out, a / 3600, 2);
  out.push_back(':');
  Put(out, a / 60 % 60, 2);
}

std::string Time::Format() const {
  std::string out;
  out.reserve(25);
  PutBase(out, Split(secs_, offset_));
  PutZone(out, offset_);
  return out;
}

std::string Time::FormatNano() const {
  std::string out;
  out.reserve(35);
  PutBase(out, Split(secs_, offset_));
  if (nanos_ != 0) {
    std::string frac;
    // Nine digits keep the leading zeros that give the fraction its value: 5,000,000 ns is
    // "005000000", trimmed to "005".
    Put(frac, nanos_, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  PutZone(out, offset_);
  return out;
}

// Matching is by case, MM for the month and mm for the minute, and applies anywhere in the layout,
// even inside a word.
std::string Time::FormatLayout(std::string_view layout) const {
  Fields f = Split(secs_, offset_);
  std::string out;
  for (size_t i = 0; i < layout.size();) {
    auto rest = layout.substr(i);
    if (rest.starts_with("YYYY")) {
      Put(out, f.year, 4);
      i += 4;
    } else if (rest.starts_with("MM")) {
      Put(out, f.month, 2);
      i += 2;
    } else if (rest.starts_with("DD")) {
      Put(out, f.day, 2);
      i += 2;
    } else if (rest.starts_with("hh")) {
      Put(out, f.hour, 2);
      i += 2;
    } else if (rest.starts_with("mm")) {
      Put(out, f.minute, 2);
      i += 2;
    } else if (rest.starts_with("ss")) {
      Put(out, f.second, 2);
      i += 2;
    } else {
      out.push_back(layout[i]);
      ++i;
    }
  }
  return out;
}

std::optional<Time> Time::Parse(std::string_view s) {
  int64_t y, mo, d, h, mi, se;
  // The shortest valid text is 19 characters of date and time plus "Z"; this also keeps the fixed
  // positions read below within bounds.
  if (s.size() < 20) return std::nullopt;
  if (!Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' || !Digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't') return std::nullopt;
  if (!Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return std::nullopt;
  // The month is checked before DaysIn uses it as an index. A leap second written as 60 is
  // refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is cut, not rounded.
      if (digits < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" becomes 500,000,000.
    while (digits < 9) {
      frac *= 10;
      ++digits;
    }
    nanos = static_cast<int32_t>(frac);
  }
  if (pos >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return std::nullopt;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int64_t oh, om;
    // A numeric offset must be exactly the last six characters, so trailing text is refused.
    if (pos + 6 != s.size() || !Digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = static_cast<int32_t>(oh * 3600 + om * 60);
    if (s[pos] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Wall clock minus offset gives UTC: 2024-03-05T21:07:09+08:00 is 19787 * 86400 + 76029 - 28800
  // = 1709644029.
  int64_t unix_secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return FromUnix(unix_secs, nanos, offset);
}

}  // namespace util
