// Reading front matter with libyaml's event parser.
#include <yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "filestore/yaml_codec.h"

namespace filestore::yaml {

using util::json::Value;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOct(char c) { return c >= '0' && c <= '7'; }

bool AllOf(std::string_view s, bool (*pred)(char)) {
  // An empty text does not count as all digits, so a lone "-" or "+" is no integer.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  // Digits are counted on both sides of the dot because one side may be empty, but not both: "1."
  // and ".5" pass, "." and "+." do not.
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    // An exponent needs a digit, so "1e" and "1e+" stay text.
    if (exp_digits == 0) return false;
  }
  // The whole text has to be used up: "1.2.3" stops at its second dot and is no number.
  return i == s.size();
}

// `digits` comes without sign or prefix; `whole` is the scalar as written, which strtod needs for
// the sign.
Value IntOrReal(std::string_view digits, int base, bool negative, std::string_view whole) {
  uint64_t u = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (res.ec == std::errc() && res.ptr == digits.data() + digits.size()) {
    if (!negative && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Value(static_cast<int64_t>(u));
    }
    // The negative range reaches one further than the positive. The digits 9223372036854775808
    // with a minus give the smallest int64_t, as 0 - u wraps to its bit pattern; without the minus
    // they become a real number.
    if (negative && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      return Value(static_cast<int64_t>(0 - u));
    }
  }
  // Too large for a 64-bit whole number: read as a real number.
  if (base == 10) return Value(std::strtod(std::string(whole).c_str(), nullptr));
  double d = 0;
  // Builds the value by hand because strtod does not read the "0o" form. Setting bit 0x20 makes a
  // letter lower case, so 'F' and 'f' both give 15.
  for (char c : digits) d = d * base + (IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return Value(negative ? -d : d);
}

}  // namespace

Value ResolvePlain(std::string_view s) {
  // The length picks the few words worth comparing. The empty case returns here, so s[0] below
  // always exists.
  switch (s.size()) {
    case 0:
      return Value(nullptr);
    case 1:
      if (s[0] == '~') return Value(nullptr);
      break;
    case 4:
      if (s == "null" || s == "Null" || s == "NULL") return Value(nullptr);
      if (s == "true" || s == "True" || s == "TRUE") return Value(true);
      break;
    case 5:
      if (s == "false" || s == "False" || s == "FALSE") return Value(false);
      break;
    default:
      break;
  }
  char c0 = s[0];
  // Numbers, infinities and not-a-number begin with one of these characters; any other start is
  // text.
  if (!IsDigit(c0) && c0 != '-' && c0 != '+' && c0 != '.') return Value(std::string(s));
  // Integers: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
  {
    bool neg = c0 == '-';
    std::string_view body = (c0 == '-' || c0 == '+') ? s.substr(1) : s;
    // Leading zeros do not mean octal: "0123" is 123. The prefixed forms below take no sign, so
    // "-0x10" ends as text.
    if (AllOf(body, IsDigit)) return IntOrReal(body, 10, neg, s);
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && AllOf(s.substr(2), IsOct)) {
      return IntOrReal(s.substr(2), 8, false, s);
    }
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && AllOf(s.substr(2), IsHex)) {
      return IntOrReal(s.substr(2), 16, false, s);
    }
  }
  // Comes after the integers, so "12" is whole and "12.0" real. A date such as 2024-01-05 stops at
  // its first dash and falls through to text.
  if (IsCoreFloat(s)) return Value(std::strtod(std::string(s).c_str(), nullptr));
  std::string_view t = (c0 == '-' || c0 == '+') ? s.substr(1) : s;
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    return Value(c0 == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  // Compared with the sign still on, so "-.nan" is text while "-.inf" is a number.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  return Value(std::string(s));
}

namespace {

// Bounds the recursion of Node: the root has depth 0, a node at depth 512 is still read and one at
// 513 is an error.
constexpr int kMaxDepth = 512;

// Not copyable, since two copies would both delete the same libyaml parser.
struct ParserHolder {
  yaml_parser_t parser;
  ParserHolder() { yaml_parser_initialize(&parser); }
  ~ParserHolder() { yaml_parser_delete(&parser); }
  ParserHolder(const ParserHolder&) = delete;
  ParserHolder& operator=(const ParserHolder&) = delete;
};

struct EventHolder {
  yaml_event_t event;
  // Set only while `event` holds something from libyaml, so each event is deleted exactly once.
  bool live = false;
  ~EventHolder() { Reset(); }
  void Reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

util::Error LineError(size_t line0, std::string_view what) {
  return util::Error("yaml: line " + std::to_string(line0 + 1) + ": " + std::string(what));
}

class Builder {
 public:
  explicit Builder(std::string_view text) {
    // libyaml keeps the pointer and does not copy the text, so the text must outlive the Builder.
    yaml_parser_set_input_string(&p_.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }

  util::Result<Value> Run() {
    if (!Next()) return Fail();
    if (ev_.event.type != YAML_STREAM_START_EVENT) return Fail();
    if (!Next()) return Fail();
    if (ev_.event.type == YAML_STREAM_END_EVENT) return Value::object();
    if (ev_.event.type != YAML_DOCUMENT_START_EVENT) return Fail();
    if (!Next()) return Fail();
    // The line and the kind of the root are noted now, because Node moves on to later events.
    size_t line = ev_.event.start_mark.line;
    bool is_map = ev_.event.type == YAML_MAPPING_START_EVENT;
    bool is_null = false;
    if (ev_.event.type == YAML_SCALAR_EVENT && ev_.event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
        ev_.event.data.scalar.tag == nullptr) {
      is_null = ResolvePlain(ScalarText()).is_null();
    }
    Value root;
    if (!Node(root, 0)) return Fail();
    // Checked after the whole node is read, so a syntax error inside a top-level list is reported
    // before its wrong shape.
    if (!is_map && !is_null) return std::unexpected(LineError(line, "the top level is not a mapping"));
    if (!Next()) return Fail();
    if (ev_.event.type != YAML_DOCUMENT_END_EVENT) return Fail();
    if (is_null) return Value::object();
    return root;
  }

 private:
  bool Next() {
    // Frees the previous event. What ScalarText and Anchor returned points into it and must be
    // copied before this call.
    ev_.Reset();
    if (!yaml_parser_parse(&p_.parser, &ev_.event)) return false;
    ev_.live = true;
    return true;
  }

  std::unexpected<util::Error> Fail() {
    // An error found by Node comes first; otherwise libyaml's problem is used, with its context in
    // front when there is one.
    if (error_) return std::unexpected(*error_);
    const yaml_parser_t& p = p_.parser;
    std::string what = p.problem ? p.problem : "cannot read the text";
    if (p.context && p.problem) what = std::string(p.context) + ": " + what;
    return std::unexpected(LineError(p.problem_mark.line, what));
  }

  std::string_view ScalarText() const {
    const auto& s = ev_.event.data.scalar;
    return {reinterpret_cast<const char*>(s.value), s.length};
  }

  const char* Anchor() const {
    switch (ev_.event.type) {
      case YAML_SCALAR_EVENT:
        return reinterpret_cast<const char*>(ev_.event.data.scalar.anchor);
      case YAML_SEQUENCE_START_EVENT:
        return reinterpret_cast<const char*>(ev_.event.data.sequence_start.anchor);
      case YAML_MAPPING_START_EVENT:
        return reinterpret_cast<const char*>(ev_.event.data.mapping_start.anchor);
      default:
        return nullptr;
    }
  }

  Value Scalar() const {
    const auto& s = ev_.event.data.scalar;
    std::string_view text = ScalarText();
    if (s.tag != nullptr) {
      std::string_view tag(reinterpret_cast<const char*>(s.tag));
      // Both tags force text, so `!!str 12` gives "12". The tags below type even a quoted scalar
      // by its text: `!!int "12"` gives 12, but `!!float 3` gives a whole number.
      if (tag == "tag:yaml.org,2002:str" || tag == "!") return Value(std::string(text));
      if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
          tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
        return ResolvePlain(text);
      }
    }
    if (s.style == YAML_PLAIN_SCALAR_STYLE) return ResolvePlain(text);
    return Value(std::string(text));
  }

  // Reads the node whose first event is the current one into out; the current
  // event is its last one afterwards.
  bool Node(Value& out, int depth) {
    if (depth > kMaxDepth) {
      error_ = LineError(ev_.event.start_mark.line, "the front matter is nested too deeply");
      return false;
    }
    // Copied before any child is read, because Next frees the event that holds the name.
    std::string anchor;
    if (const char* a = Anchor()) anchor = a;
    switch (ev_.event.type) {
      case YAML_SCALAR_EVENT:
        out = Scalar();
        break;
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(reinterpret_cast<const char*>(ev_.event.data.alias.anchor));
        if (it == anchors_.end()) {
          error_ = LineError(ev_.event.start_mark.line, "unknown anchor referenced");
          return false;
        }
        // An alias gets its own copy of the value as last stored under that name.
        out = it->second;
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        out = Value::array();
        for (;;) {
          if (!Next()) return false;
          if (ev_.event.type == YAML_SEQUENCE_END_EVENT) break;
          Value item;
          if (!Node(item, depth + 1)) return false;
          out.push_back(std::move(item));
        }
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        out = Value::object();
        std::map<std::string, size_t, std::less<>> lines;
        for (;;) {
          if (!Next()) return false;
          if (ev_.event.type == YAML_MAPPING_END_EVENT) break;
          size_t key_line = ev_.event.start_mark.line;
          std::string key;
          if (ev_.event.type == YAML_SCALAR_EVENT) {
            // Keys keep their written text and are not typed, so 1 and "1" are the same key.
            key = std::string(ScalarText());
          } else if (ev_.event.type == YAML_ALIAS_EVENT) {
            Value k;
            if (!Node(k, depth + 1)) return false;
            if (!k.is_string()) {
              error_ = LineError(key_line, "a mapping key must be a scalar");
              return false;
            }
            key = k.get<std::string>();
          } else {
            error_ = LineError(key_line, "a mapping key must be a scalar");
            return false;
          }
          auto [it, fresh] = lines.emplace(key, key_line);
          if (!fresh) {
            error_ = LineError(key_line, "mapping key \"" + key + "\" already defined at line " +
                                             std::to_string(it->second + 1));
            return false;
          }
          if (!Next()) return false;
          Value v;
          if (!Node(v, depth + 1)) return false;
          out.emplace(std::move(key), std::move(v));
        }
        break;
      }
      default:
        return false;
    }
    // Stored only once the node is complete, so an alias to a node from inside it, as in `&a
    // [*a]`, finds no value of that node. A name used again replaces the earlier value for later
    // aliases.
    if (!anchor.empty()) anchors_[anchor] = out;
    return true;
  }

  ParserHolder p_;
  EventHolder ev_;
  std::optional<util::Error> error_;
  std::map<std::string, Value, std::less<>> anchors_;
};

}  // namespace

util::Result<Value> ReadMappingGeneral(std::string_view text) {
  Builder b(text);
  return b.Run();
}

util::Result<Value> ReadMapping(std::string_view text) {
  // An empty object still counts as a result here. An empty text is declined by the quick reader
  // and becomes an empty object in Run.
  if (auto quick = ReadWriterLayout(text)) return std::move(*quick);
  return ReadMappingGeneral(text);
}

}  // namespace filestore::yaml
