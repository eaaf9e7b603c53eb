/*
 * Turns JSON values into text and text into values, and reads typed fields out of a parsed object.
 * Writing is one recursive walk that sends strings through AppendQuoted and doubles through
 * FormatDouble. Parsing checks the nesting, repairs the UTF-8, swaps lone surrogate escapes for
 * marks if the caller accepts them, runs the nlohmann parser and turns the marks back. Reader
 * looks up keys in a parsed object and keeps the first error, after which its getters do nothing,
 * so calls can be chained and the status checked once at the end.
 */
#include "util/json.h"

#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cmath>

#include "util/json_depth.h"
#include "util/utf8.h"

namespace util::json {
namespace {

const char* kHex = "0123456789abcdef";

template <class J>
void Write(std::string& out, const J& v, std::string_view indent, int depth);

// Called when the indent is not empty: depth 2 with a two-space indent gives a line break and four
// spaces.
void Newline(std::string& out, std::string_view indent, int depth) {
  out.push_back('\n');
  for (int i = 0; i < depth; ++i) out.append(indent);
}

// The depth serves the indentation alone. With a two-space indent, {"a":[1]} puts "a": [ at two
// spaces, 1 at four, the closing ] at two and the closing } at none. An empty indent writes no
// white space between tokens.
template <class J>
void Write(std::string& out, const J& v, std::string_view indent, int depth) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case value_t::number_float:
      out += FormatDouble(v.template get<double>());
      return;
    case value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      return;
    // JSON has no form for binary data.
    case value_t::binary:
      out += "null";
      return;
    case value_t::array: {
      // Returned early so that an empty array stays "[]" in indented output too, without a line
      // break inside.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        // The comma goes before each element but the first, so none trails.
        if (!first) out.push_back(',');
        first = false;
        if (!indent.empty()) Newline(out, indent, depth + 1);
        Write(out, e, indent, depth + 1);
      }
      if (!indent.empty()) Newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (!indent.empty()) Newline(out, indent, depth + 1);
        AppendQuoted(out, it.key());
        out.push_back(':');
        if (!indent.empty()) out.push_back(' ');
        Write(out, it.value(), indent, depth + 1);
      }
      if (!indent.empty()) Newline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

namespace {

// The ASCII bytes written as an escape: the controls, the quote, the backslash and <, >, &.
constexpr std::array<bool, 128> kEscapedASCII = [] {
  // Indexed by the byte itself, so a caller must first check that it is below 0x80. DEL (0x7F) is
  // not marked and is written as it is.
  std::array<bool, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

void AppendASCIIEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  // Runs of bytes that need no escape are copied whole; only the bytes that do are looked at one
  // by one.
  if (s.size() > 64) out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // The bytes from run up to i are accepted but not yet copied. For a<b, the '<' flushes "a", the
  // escape is written and run moves to 2; the last flush adds "b".
  size_t i = 0, run = 0;
  auto flush = [&](size_t to) {
    if (to > run) out.append(s.data() + run, to - run);
  };
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (!kEscapedASCII[c]) {
        ++i;
        continue;
      }
      flush(i);
      AppendASCIIEscape(out, c);
      run = ++i;
      continue;
    }
    // Most Han characters and the full-width punctuation: a lead byte that takes any two
    // continuation bytes (E1..EC, EE, EF), and not the line and paragraph separators (E2 80 A8,
    // E2 80 A9).
    if (c >= 0xE1 && c <= 0xEF && c != 0xED && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 &&
        (p[i + 2] & 0xC0) == 0x80 && !(c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9))) {
      // E0 and ED stay out of this short path because not every second byte is valid after them:
      // E0 could start an overlong form and ED a surrogate. Decode judges those.
      i += 3;
      continue;
    }
    // Two-byte characters: any lead byte C2..DF with one continuation byte.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    // What is left: E0 and ED leads, four-byte characters, the two separators, and broken or
    // cut-off sequences.
    utf8::Rune r = utf8::Decode(s, i);
    // The size tells a bad byte from a U+FFFD that the text really holds: that one takes three
    // bytes and is copied as it is.
    if (r.cp == utf8::kReplacement && r.size == 1) {
      flush(i);
      out += "\\ufffd";
      run = ++i;
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      flush(i);
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      run = i;
    } else {
      i += r.size;
    }
  }
  flush(n);
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// The shortest digits that read back to the same double, in plain notation from 1e-6 up to below
// 1e21 and with an exponent outside that. 100.0 gives "100", 1e20 is written out in full, and 1e21
// gives "1e+21". NaN and the infinities have no JSON form and give null.
std::string FormatDouble(double d) {
  if (std::isnan(d) || std::isinf(d)) return "null";
  char buf[64];
  // The range is tested on the magnitude, so negative numbers switch notation at the same points;
  // zero is kept out of the exponent form.
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // A two-digit negative exponent loses its leading zero: "1e-07" becomes "1e-7".
    size_t n = s.size();
    // Only a zero right after the minus is dropped: "1.5e-07" becomes "1.5e-7", while "1e-10"
    // stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string Dump(const Value& v) {
  std::string out;
  Write(out, v, "", 0);
  return out;
}
std::string Dump(const Ordered& v) {
  std::string out;
  Write(out, v, "", 0);
  return out;
}
std::string DumpIndent(const Value& v, std::string_view indent) {
  std::string out;
  Write(out, v, indent, 0);
  return out;
}
std::string DumpIndent(const Ordered& v, std::string_view indent) {
  std::string out;
  Write(out, v, indent, 0);
  return out;
}

bool TooDeep(std::string_view text) {
  // Deeper nesting needs more opening brackets than a shorter text holds.
  if (text.size() <= static_cast<size_t>(kMaxDepth)) return false;
  // Counts open brackets outside strings without checking that they pair up; malformed text is
  // left for the parser to refuse. A depth of exactly kMaxDepth passes.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return true;
        break;
      case ']':
      case '}':
        // Kept at zero, or surplus closing brackets would offset later opening ones and hide real
        // depth.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

namespace {

// A lone surrogate escape is read through a mark that the parser takes as text: U+FDD0 (a
// noncharacter) followed by U+F0000 + (half - 0xD800). A U+FDD0 of the text itself is marked as
// U+FDD0 U+FDD1, so that every mark reads back to what the text said.
constexpr char32_t kMark = 0xFDD0;
constexpr char32_t kMarkSelf = 0xFDD1;
// For example, the half D83D is marked with the code U+F003D.
constexpr char32_t kMarkBase = 0xF0000;
// The UTF-8 form of kMark; the two must change together, since marks are written from one and
// searched for by the other.
constexpr std::string_view kMarkBytes = "\xEF\xB7\x90";

// The value of the four hex digits at i, or -1 when fewer than four characters are left or one is
// no hex digit.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Rewrites the lone surrogate escapes of a (valid UTF-8) JSON text into marks; false when the text
// has none (and no U+FDD0), and is left as it is.
bool MarkLoneSurrogates(std::string& s) {
  // out holds the rewritten text for everything before copied; the rest is still to be taken from
  // s.
  std::string out;
  size_t copied = 0;
  bool changed = false;
  auto mark = [&](size_t from, size_t to, char32_t code) {
    out.append(s, copied, from - copied);
    utf8::Append(out, kMark);
    utf8::Append(out, code);
    copied = to;
    changed = true;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == kMarkBytes[0] && std::string_view(s).substr(i, 3) == kMarkBytes) {
      mark(i, i + 3, kMarkSelf);
      i += 2;
      continue;
    }
    if (c != '\\') continue;
    // A backslash that ends the text is left for the parser to refuse.
    if (i + 1 >= s.size()) break;
    if (s[i + 1] != 'u') {
      ++i;  // a two-character escape ("\\" among them)
      continue;
    }
    const int u = Hex4(s, i + 2);
    // Malformed digits are left in place for the parser to report.
    if (u < 0) {
      ++i;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      const int low = Hex4(s, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {  // a whole pair
        i += 11;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      mark(i, i + 6, kMarkBase + static_cast<char32_t>(u - 0xD800));
    } else if (u == static_cast<int>(kMark)) {
      // U+FDD0 written as an escape is marked too: the parser would turn it into the same bytes as
      // a mark.
      mark(i, i + 6, kMarkSelf);
    }
    // With the loop's own step this passes the six characters of the escape.
    i += 5;
  }
  if (!changed) return false;
  out.append(s, copied);
  s = std::move(out);
  return true;
}

// Writes the half as three bytes when it is to be kept: D83D gives ED A0 BD. This is not valid
// UTF-8, so such text must go through ReplaceSurrogateBytes where valid UTF-8 is needed.
void AppendHalf(std::string& out, char32_t half, LoneSurrogates lone) {
  if (lone != LoneSurrogates::kKeep) {
    utf8::Append(out, utf8::kReplacement);
    return;
  }
  out.push_back(static_cast<char>(0xE0 | (half >> 12)));
  out.push_back(static_cast<char>(0x80 | ((half >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (half & 0x3F)));
}

// Reads the marks of a parsed text back; false when it has none.
bool UnmarkText(std::string& s, LoneSurrogates lone) {
  // Text without a mark is left untouched, with no copy made.
  size_t at = s.find(kMarkBytes);
  if (at == std::string::npos) return false;
  std::string out(s, 0, at);
  for (size_t i = at; i < s.size();) {
    if (s.compare(i, 3, kMarkBytes) != 0) {
      out.push_back(s[i++]);
      continue;
    }
    // The code point after the mark says what stood there: U+FDD1 gives back U+FDD0, and U+F003D
    // gives back the half D83D.
    auto r = utf8::Decode(s, i + 3);
    if (r.cp == kMarkSelf) {
      out.append(kMarkBytes);
    } else if (r.cp >= kMarkBase && r.cp < kMarkBase + 0x800) {
      AppendHalf(out, 0xD800 + (r.cp - kMarkBase), lone);
    } else {
      out.append(kMarkBytes);  // cannot happen: every mark is followed by its code
      r.size = 0;
    }
    i += 3 + r.size;
  }
  s = std::move(out);
  return true;
}

// Values are unmarked in place, but keys with marks are gathered first and renamed after the loop,
// because erasing and inserting would upset the iteration.
template <class J>
void UnmarkValue(J& v, LoneSurrogates lone) {
  if (v.is_string()) {
    UnmarkText(v.template get_ref<std::string&>(), lone);
  } else if (v.is_array()) {
    for (auto& e : v) UnmarkValue(e, lone);
  } else if (v.is_object()) {
    std::vector<std::string> marked_keys;
    for (auto it = v.begin(); it != v.end(); ++it) {
      UnmarkValue(it.value(), lone);
      if (it.key().find(kMarkBytes) != std::string::npos) marked_keys.push_back(it.key());
    }
    for (const auto& key : marked_keys) {
      // The value is moved out before the erase destroys it.
      J value = std::move(v[key]);
      v.erase(key);
      std::string plain = key;
      UnmarkText(plain, lone);
      // Two keys can become equal here, for instance when different halves are both replaced by
      // U+FFFD; the one renamed later then overwrites the earlier.
      v[plain] = std::move(value);
    }
  }
}

// Tells whether a three-byte surrogate form starts at i, with its second byte between lo and hi:
// A0..AF is a high half, B0..BF a low one. Too few bytes left gives false, so callers may ask at
// or past the end.
bool IsHalf(std::string_view s, size_t i, unsigned char lo, unsigned char hi) {
  return i + 3 <= s.size() && static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= lo &&
         static_cast<unsigned char>(s[i + 1]) <= hi && (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
}
bool IsHighHalf(std::string_view s, size_t i) { return IsHalf(s, i, 0xA0, 0xAF); }
bool IsLowHalf(std::string_view s, size_t i) { return IsHalf(s, i, 0xB0, 0xBF); }
// Needs a position that IsHalf has accepted, as it checks no bounds. ED A0 BD gives D000 | 800 |
// 3D = D83D.
char32_t HalfValue(std::string_view s, size_t i) {
  return 0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) | (static_cast<unsigned char>(s[i + 2]) & 0x3F);
}

}  // namespace

// The size test keeps the subtraction from wrapping round on short text.
bool EndsWithHighSurrogate(std::string_view s) { return s.size() >= 3 && IsHighHalf(s, s.size() - 3); }
bool StartsWithLowSurrogate(std::string_view s) { return IsLowHalf(s, 0); }

// Makes text with kept halves fit for UTF-8 output: a high half directly followed by a low one, as
// after joining two pieces, becomes the character they encode, and any other half becomes U+FFFD.
void ReplaceSurrogateBytes(std::string& s) {
  size_t at = std::string::npos;
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (IsHalf(s, i, 0xA0, 0xBF)) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return;
  std::string out(s, 0, at);
  for (size_t i = at; i < s.size();) {
    // The pair is tried first, since the test below would also take its high half alone. D83D and
    // DE00 give 10000 + (3D << 10) + 200 = U+1F600.
    if (IsHighHalf(s, i) && IsLowHalf(s, i + 3)) {
      const char32_t hi = HalfValue(s, i), lo = HalfValue(s, i + 3);
      utf8::Append(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
      i += 6;
    } else if (IsHalf(s, i, 0xA0, 0xBF)) {
      utf8::Append(out, utf8::kReplacement);
      i += 3;
    } else {
      out.push_back(s[i++]);
    }
  }
  s = std::move(out);
}

// With kFail a lone surrogate escape reaches the parser as written and is refused there. Otherwise
// it is marked before the parse and unmarked in the result; positions in an error message then
// count the marked text. The parse_error handler must stand before the general one, which would
// catch it as well.
template <class J>
static Result<J> ParseAs(std::string_view text, LoneSurrogates lone = LoneSurrogates::kFail) {
  // Checked before the parse, so that neither it nor the recursive walks over the result meet
  // deeper nesting.
  if (TooDeep(text)) {
    return Fail(Error("syntax error: nesting deeper than " + std::to_string(kMaxDepth) + " levels", ErrorKind::kJsonSyntax));
  }
  std::string valid = utf8::ToValid(text);
  try {
    if (lone != LoneSurrogates::kFail && MarkLoneSurrogates(valid)) {
      J v = J::parse(valid);
      UnmarkValue(v, lone);
      return v;
    }
    return J::parse(valid);
  } catch (const nlohmann::json::parse_error& e) {
    std::string msg = e.what();
    // nlohmann's message starts with "[json.exception.parse_error.101] "; keep the readable part.
    auto pos = msg.find("] ");
    if (pos != std::string::npos) msg = msg.substr(pos + 2);
    // Empty or blank text gets a plain message in place of the parser's own.
    if (valid.find_first_not_of(" \t\r\n") == std::string::npos) msg = "unexpected end of JSON input";
    return Fail(Error(msg, ErrorKind::kJsonSyntax));
  } catch (const nlohmann::json::exception& e) {
    // A number beyond the double range ("1e400") is refused by the parser as out of range.
    std::string msg = e.what();
    auto pos = msg.find("] ");
    if (pos != std::string::npos) msg = msg.substr(pos + 2);
    return Fail(Error(msg, ErrorKind::kJsonSyntax));
  }
}

Result<Value> Parse(std::string_view text) { return ParseAs<Value>(text); }
Result<Ordered> ParseOrdered(std::string_view text) { return ParseAs<Ordered>(text); }
Result<Value> Parse(std::string_view text, LoneSurrogates lone) { return ParseAs<Value>(text, lone); }

std::string KindName(const Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Null is accepted as an object without fields: each lookup then finds nothing and the outputs
// keep their values. Any other non-object sets the error at once.
Reader::Reader(const Value& v, std::string record) : v_(v), record_(std::move(record)) {
  if (!v.is_object() && !v.is_null()) {
    error_ = Error("json: cannot unmarshal " + KindName(v) + " into value of type " +
                       (record_.empty() ? std::string("object") : record_),
                   ErrorKind::kJsonType);
  }
}

Status Reader::status() const {
  if (error_) return Fail(*error_);
  return {};
}

// An exact key wins over one that differs in case: with "Name" and "name" both present, asking for
// "name" gives the second. Without an exact match, the first in iteration order that folds to the
// same text is taken. The pointer leads into the value being read.
const Value* Reader::Find(std::string_view key) const {
  if (!v_.is_object()) return nullptr;
  auto it = v_.find(key);
  if (it != v_.end()) return &*it;
  for (auto i = v_.begin(); i != v_.end(); ++i) {
    if (utf8::EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

bool Reader::HasValue(std::string_view key) const {
  const Value* v = Find(key);
  return v && !v->is_null();
}

// Keeps the first error and ignores later ones. With the record "Rec", a 1.5 under "count" reads:
// json: cannot unmarshal number 1.5 into field Rec.count of type int.
Reader& Reader::Mismatch(std::string_view key, const Value& v, std::string_view want) {
  if (error_) return *this;
  std::string kind = KindName(v);
  if (v.is_number()) kind += " " + Dump(v);
  std::string where = record_.empty() ? std::string(key) : record_ + "." + std::string(key);
  error_ = Error("json: cannot unmarshal " + kind + " into field " + where + " of type " + std::string(want),
                 ErrorKind::kJsonType);
  return *this;
}

// The pattern of the plain getters: after an error, or when the key is missing or null, out keeps
// its value, so the caller sets defaults beforehand.
Reader& Reader::Str(std::string_view key, std::string& out) {
  if (!ok()) return *this;
  const Value* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_string()) return Mismatch(key, *v, "string");
  out = v->get<std::string>();
  return *this;
}

Reader& Reader::Int(std::string_view key, int64_t& out) {
  if (!ok()) return *this;
  const Value* v = Find(key);
  if (!v || v->is_null()) return *this;
  // Tested first, because is_number_integer is true for unsigned numbers as well.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Mismatch(key, *v, "int");  // out of range: refused, never wrapped
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return *this;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A float with a whole value is taken: 3.0 reads as 3, while 3.5 is a mismatch. The bound lies
    // just below 2^63 (about 9.223e18), which keeps the cast in range.
    if (d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return *this;
    }
  }
  return Mismatch(key, *v, "int");
}

Reader& Reader::Int(std::string_view key, int& out) {
  // Starts from out, so a missing or null key writes the same value back.
  int64_t tmp = out;
  if (!Int(key, tmp).ok()) return *this;
  // Find cannot give null here: tmp began as an int, so a value outside that range was read from
  // the key.
  if (tmp < INT_MIN || tmp > INT_MAX) return Mismatch(key, *Find(key), "int");  // refused, never narrowed
  out = static_cast<int>(tmp);
  return *this;
}

Reader& Reader::Num(std::string_view key, double& out) {
  if (!ok()) return *this;
  const Value* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_number()) return Mismatch(key, *v, "float64");
  // Integers are converted as well; beyond 2^53 they may be rounded.
  out = v->get<double>();
  return *this;
}

Reader& Reader::Bool(std::string_view key, bool& out) {
  if (!ok()) return *this;
  const Value* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_boolean()) return Mismatch(key, *v, "bool");
  out = v->get<bool>();
  return *this;
}

Reader& Reader::Time(std::string_view key, util::Time& out) {
  if (!ok()) return *this;
  const Value* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_string()) return Mismatch(key, *v, "time");
  auto t = util::Time::Parse(v->get_ref<const std::string&>());
  if (!t) {
    // The kind is right but the text is no time, so the message quotes the text instead of naming
    // a kind.
    SetError(Error("parsing time " + Quote(v->get<std::string>()) + " as RFC 3339: cannot parse", ErrorKind::kJsonType));
    return *this;
  }
  out = *t;
  return *this;
}

Reader& Reader::StrList(std::string_view key, std::vector<std::string>& out) {
  if (!ok()) return *this;
  const Value* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_array()) return Mismatch(key, *v, "[]string");
  // Gathered aside, so that a bad element leaves out unchanged. A null element counts as an empty
  // string: ["a",null] gives "a" and "".
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (e.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!e.is_string()) return Mismatch(key, e, "string");
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return *this;
}

// Tells three cases apart: a missing key leaves out alone, null clears it, and an array replaces
// it, an empty one giving an empty list.
Reader& Reader::StrListOpt(std::string_view key, std::optional<std::vector<std::string>>& out) {
  if (!ok()) return *this;
  const Value* v = Find(key);
  if (!v) return *this;
  if (v->is_null()) {
    out.reset();
    return *this;
  }
  std::vector<std::string> items;
  StrList(key, items);
  if (ok()) out = std::move(items);
  return *this;
}

Reader& Reader::OptStr(std::string_view key, std::optional<std::string>& out) {
  if (!ok()) return *this;
  const Value* v = Find(key);
  // Tested here as well as in Str, which succeeds on null: without this, out would become an empty
  // string instead of staying as it was. OptInt and OptBool do the same for 0 and false.
  if (!v || v->is_null()) return *this;
  std::string s;
  Str(key, s);
  if (ok()) out = std::move(s);
  return *this;
}

Reader& Reader::OptInt(std::string_view key, std::optional<int64_t>& out) {
  if (!ok()) return *this;
  const Value* v = Find(key);
  if (!v || v->is_null()) return *this;
  int64_t n = 0;
  Int(key, n);
  if (ok()) out = n;
  return *this;
}

Reader& Reader::OptBool(std::string_view key, std::optional<bool>& out) {
  if (!ok()) return *this;
  const Value* v = Find(key);
  if (!v || v->is_null()) return *this;
  bool b = false;
  Bool(key, b);
  if (ok()) out = b;
  return *this;
}

Reader& Reader::Raw(std::string_view key, Value& out) {
  if (!ok()) return *this;
  const Value* v = Find(key);
  // No kind is checked, and a null that is present is handed over as null, unlike in the typed
  // getters.
  if (v) out = *v;
  return *this;
}

Reader& Reader::Obj(std::string_view key, const std::function<Status(const Value&)>& fn) {
  if (!ok()) return *this;
  const Value* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_object()) return Mismatch(key, *v, "object");
  // Runs before Obj returns, on an object only; a failure it gives becomes this reader's error and
  // stops the getters that follow.
  auto st = fn(*v);
  if (!st) SetError(st.error());
  return *this;
}

}  // namespace util::json
