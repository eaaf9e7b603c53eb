// Writing front matter: a small emitter with exactly the layout of the records.
#include <cmath>
#include <regex>

#include "filestore/yaml_codec.h"
#include "util/utf8.h"

namespace filestore::yaml {

using util::json::Value;

namespace {

// A key longer than this cannot stand as an implicit key for a YAML reader.
constexpr size_t kMaxKeyBytes = 1000;

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// The YAML 1.1 forms of numbers and times, which a 1.1 reader would not read as text.
bool Is11NumberOrTime(std::string_view s) {
  static const std::regex kForms(
      "[-+]?0b[0-1_]+"
      "|[-+]?0[0-7_]+"
      "|[-+]?(0|[1-9][0-9_]*)"
      "|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
      "|[-+]?([0-9][0-9_]*)?\\.[0-9.]*([eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?[0-9][0-9_]*([eE][-+]?[0-9]+)"
      "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?"
      "([Tt]|[ \\t]+)?"
      "([0-9][0-9]?:[0-9][0-9]:[0-9][0-9](\\.[0-9]*)?"
      "([ \\t]*(Z|[-+][0-9][0-9]?(:[0-9][0-9])?))?)?",
      std::regex::ECMAScript | std::regex::optimize);
  return std::regex_match(s.begin(), s.end(), kForms);
}

// Characters that cannot appear raw in a plain or block scalar: controls
// (tab excepted), DEL, the C1 range, the Unicode line and paragraph
// separators, the byte-order mark and the non-characters U+FFFE/U+FFFF.
bool IsSpecial(char32_t cp) {
  if (cp < 0x20) return cp != '\t' && cp != '\n';
  if (cp == 0x7F) return true;
  if (cp >= 0x80 && cp <= 0x9F) return true;
  return cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

bool IsIndicator(char c) {
  switch (c) {
    case '-': case '?': case ':': case ',': case '[': case ']': case '{': case '}': case '#':
    case '&': case '*': case '!': case '|': case '>': case '\'': case '"': case '%': case '@':
    case '`':
      return true;
    default:
      return false;
  }
}

// Text that can stand plain and reads back as the same text.
bool PlainAllowed(std::string_view s) {
  if (s.empty()) return false;
  if (IsIndicator(s[0]) || s[0] == ' ') return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  if (s.starts_with("...")) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;  // tabs and line breaks too
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (c == '#' && s[i - 1] == ' ') return false;  // i > 0: a leading '#' is an indicator
    if (c >= 0x80) {
      auto r = util::utf8::Decode(s, i);
      if (IsSpecial(r.cp)) return false;
      i += r.size - 1;
    }
  }
  return !IsAmbiguousPlain(s);
}

// Text with line breaks that a literal block scalar carries unchanged: no
// special characters, no line that begins with a tab or ends with white space,
// and not only line breaks.
bool BlockAllowed(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return false;
  if (s.find_first_not_of('\n') == std::string_view::npos) return false;
  bool line_start = true;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      if (i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return false;
      line_start = true;
      continue;
    }
    if (c == '\t' && line_start) return false;
    line_start = false;
    if (c >= 0x80) {
      auto r = util::utf8::Decode(s, i);
      if (IsSpecial(r.cp)) return false;
      i += r.size - 1;
    } else if (IsSpecial(c)) {
      return false;
    }
  }
  return s.back() != ' ' && s.back() != '\t';
}

void AppendHex(std::string& out, char prefix, uint32_t v, int digits) {
  static const char* kHex = "0123456789ABCDEF";
  out.push_back('\\');
  out.push_back(prefix);
  for (int d = digits - 1; d >= 0; --d) out.push_back(kHex[(v >> (4 * d)) & 0xF]);
}

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\0': out += "\\0"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\v': out += "\\v"; continue;
        case '\f': out += "\\f"; continue;
        case '\r': out += "\\r"; continue;
        case 0x1B: out += "\\e"; continue;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHex(out, 'x', c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
          continue;
      }
    }
    auto r = util::utf8::Decode(s, i);
    bool invalid = r.cp == util::utf8::kReplacement && r.size == 1;
    i += r.size;
    if (invalid) {
      util::utf8::Append(out, util::utf8::kReplacement);
    } else if (r.cp == 0x85) {
      out += "\\N";
    } else if (r.cp == 0x2028) {
      out += "\\L";
    } else if (r.cp == 0x2029) {
      out += "\\P";
    } else if (r.cp >= 0x80 && r.cp <= 0x9F) {
      AppendHex(out, 'x', r.cp, 2);
    } else if (r.cp == 0xFEFF || r.cp == 0xFFFE || r.cp == 0xFFFF) {
      AppendHex(out, 'u', r.cp, 4);
    } else {
      out.append(s.substr(i - r.size, r.size));
    }
  }
  out.push_back('"');
}

void Spaces(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

// A literal block scalar: the header (on the current line) and the lines at
// `indent` spaces, each ending with a line feed.
void AppendBlock(std::string& out, std::string_view s, int indent) {
  out.push_back('|');
  if (s[0] == ' ' || s[0] == '\n') out.push_back('2');
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  if (trailing == 0) {
    out.push_back('-');
  } else if (trailing > 1) {
    out.push_back('+');
  }
  out.push_back('\n');
  std::string_view body = trailing > 0 ? s.substr(0, s.size() - 1) : s;
  size_t pos = 0;
  for (;;) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty()) {
      Spaces(out, indent);
      out.append(line);
    }
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

std::string FormatReal(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  std::string s = util::json::FormatDouble(d);
  // Keep the value a real number when read back.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

class Emitter {
 public:
  std::string out;
  std::optional<util::Error> error;

  // A mapping whose keys stand at `indent`; the first key is already placed
  // when `inline_first` (after a list dash).
  void Map(const Value& m, int indent, bool inline_first) {
    bool first = true;
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (!(first && inline_first)) Spaces(out, indent);
      first = false;
      Key(it.key());
      out.push_back(':');
      AfterKey(it.value(), indent);
    }
  }

  void Seq(const Value& a, int indent, bool inline_first) {
    bool first = true;
    for (const auto& item : a) {
      if (!(first && inline_first)) Spaces(out, indent);
      first = false;
      out += "- ";
      Item(item, indent);
    }
  }

 private:
  void Key(const std::string& k) {
    size_t start = out.size();
    std::string valid = util::utf8::Valid(k) ? std::string() : util::utf8::ToValid(k);
    std::string_view key = valid.empty() ? std::string_view(k) : std::string_view(valid);
    if (PlainAllowed(key)) {
      out.append(key);
    } else {
      AppendDoubleQuoted(out, key);
    }
    if (out.size() - start > kMaxKeyBytes && !error) {
      error = util::Error("the key \"" + std::string(util::utf8::CutBytes(key, 40)) + "...\" is too long");
    }
  }

  void AfterKey(const Value& v, int indent) {
    if (v.is_array() && !v.empty()) {
      out.push_back('\n');
      Seq(v, indent + 2, false);
    } else if (v.is_object() && !v.empty()) {
      out.push_back('\n');
      Map(v, indent + 2, false);
    } else {
      out.push_back(' ');
      Scalar(v, indent + 2);
    }
  }

  void Item(const Value& v, int dash_indent) {
    if (v.is_array() && !v.empty()) {
      Seq(v, dash_indent + 2, true);
    } else if (v.is_object() && !v.empty()) {
      Map(v, dash_indent + 2, true);
    } else {
      Scalar(v, dash_indent + 2);
    }
  }

  // A scalar (or an empty collection) on the current line; block lines at `block_indent`.
  void Scalar(const Value& v, int block_indent) {
    switch (v.type()) {
      case Value::value_t::null:
        out += "null";
        break;
      case Value::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case Value::value_t::number_integer:
        out += std::to_string(v.get<int64_t>());
        break;
      case Value::value_t::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        break;
      case Value::value_t::number_float:
        out += FormatReal(v.get<double>());
        break;
      case Value::value_t::array:
        out += "[]";
        break;
      case Value::value_t::object:
        out += "{}";
        break;
      case Value::value_t::string: {
        const auto& raw = v.get_ref<const std::string&>();
        std::string fixed;
        std::string_view s = raw;
        if (!util::utf8::Valid(raw)) {
          fixed = util::utf8::ToValid(raw);
          s = fixed;
        }
        if (PlainAllowed(s)) {
          out.append(s);
        } else if (BlockAllowed(s)) {
          AppendBlock(out, s, block_indent);
          return;  // the block ends with its own line feed
        } else {
          AppendDoubleQuoted(out, s);
        }
        break;
      }
      default:  // binary and discarded values do not occur in front matter
        out += "null";
        break;
    }
    out.push_back('\n');
  }
};

}  // namespace

bool IsAmbiguousPlain(std::string_view s) {
  if (!ResolvePlain(s).is_string()) return true;
  switch (s.size()) {
    case 1:
      return s == "y" || s == "Y" || s == "n" || s == "N" || s == "=";
    case 2:
      return s == "no" || s == "No" || s == "NO" || s == "on" || s == "On" || s == "ON";
    case 3:
      if (s == "yes" || s == "Yes" || s == "YES" || s == "off" || s == "Off" || s == "OFF") return true;
      break;
    default:
      break;
  }
  std::string_view t = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  if (t.empty() || (!IsDecimalDigit(t[0]) && t[0] != '.')) return false;
  // Only texts made of the characters of these forms need the full test, which is slow.
  bool hex_or_binary = t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'b');
  bool time_shape =
      t.size() >= 5 && IsDecimalDigit(t[1]) && IsDecimalDigit(t[2]) && IsDecimalDigit(t[3]) && t[4] == '-';
  if (!hex_or_binary && !time_shape &&
      t.find_first_not_of("0123456789_.:eE+-") != std::string_view::npos) {
    return false;
  }
  return Is11NumberOrTime(s);
}

util::Result<std::string> WriteMapping(const Value& v) {
  if (!v.is_object()) return util::Fail("the front matter is not a map");
  if (v.empty()) return std::string("{}\n");
  Emitter e;
  e.out.reserve(512);
  e.Map(v, 0, false);
  if (e.error) return util::Fail(*e.error);
  return std::move(e.out);
}

}  // namespace filestore::yaml
