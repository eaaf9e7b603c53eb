// A quick reader for the block layout that WriteMapping produces: block
// mappings and sequences at two-space steps, plain scalars, one-line double-
// quoted scalars with the writer's escapes, literal block scalars and empty
// flow collections. It gives exactly the value libyaml's reader gives; on any
// text outside that layout it declines, and the general reader decides
// (including every error, since this reader never fails a text itself).
#include <optional>

#include "filestore/yaml_codec.h"
#include "util/utf8.h"

namespace filestore::yaml {

using util::json::Value;

namespace {

constexpr int kMaxFastDepth = 64;
constexpr size_t kMaxFastKeyBytes = 1000;

// Valid UTF-8 holding only characters that libyaml reads as ordinary text: no
// controls but tab and line feed, no DEL, no C1 range (so no NEL), no line or
// paragraph separator, no byte-order mark, no U+FFFE/U+FFFF.
bool PlainCharacters(std::string_view t) {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  size_t n = t.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return false;
      ++i;
      continue;
    }
    char32_t cp;
    size_t len;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return false;
    i += len;
  }
  return true;
}

bool IsKeyStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsKeyChar(char c) { return IsKeyStart(c) || c == '-'; }

bool IsIndicatorOrBlank(char c) {
  switch (c) {
    case '-': case '?': case ':': case ',': case '[': case ']': case '{': case '}': case '#':
    case '&': case '*': case '!': case '|': case '>': case '\'': case '"': case '%': case '@':
    case '`': case ' ': case '\t':
      return true;
    default:
      return false;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Every reader below starts at a given position and, on success, leaves pos at
// the start of the line after the node (or at the end of the text). A false
// return means "not the writer's layout".
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  std::optional<Value> Run() {
    Value root = Value::object();
    if (!Map(root, 0, false, 0)) return std::nullopt;
    if (pos_ != t_.size()) return std::nullopt;
    return root;
  }

 private:
  size_t Spaces(size_t at) const {
    size_t n = 0;
    while (at + n < t_.size() && t_[at + n] == ' ') ++n;
    return n;
  }

  size_t LineEnd(size_t at) const { return t_.find('\n', at); }  // the text ends with a line feed

  // A block mapping whose keys stand at column col; with inline_first the
  // first key starts at pos (after a list dash).
  bool Map(Value& out, size_t col, bool inline_first, int depth) {
    if (depth > kMaxFastDepth) return false;
    out = Value::object();
    bool first = true;
    for (;;) {
      if (!(first && inline_first)) {
        if (Spaces(pos_) != col) return false;
        pos_ += col;
      }
      first = false;
      size_t k = pos_;
      if (k >= t_.size() || !IsKeyStart(t_[k])) return false;
      while (k < t_.size() && IsKeyChar(t_[k])) ++k;
      if (k - pos_ > kMaxFastKeyBytes || k >= t_.size() || t_[k] != ':') return false;
      std::string_view key = t_.substr(pos_, k - pos_);
      pos_ = k + 1;
      Value v;
      if (t_[pos_] == ' ') {
        ++pos_;
        if (!InlineValue(v, col, depth)) return false;
      } else if (t_[pos_] == '\n') {
        ++pos_;
        if (!Nested(v, col + 2, depth)) return false;
      } else {
        return false;
      }
      // The writer's keys come sorted, so each one goes in at the end; a key given twice is left
      // to the general reader, which reports it.
      auto& map = out.get_ref<Value::object_t&>();
      size_t before = map.size();
      map.emplace_hint(map.end(), key, std::move(v));
      if (map.size() == before) return false;
      if (pos_ == t_.size()) return true;
      size_t n = Spaces(pos_);
      if (n < col) return true;
      if (n > col) return false;
    }
  }

  // A block sequence whose dashes stand at column col, at the start of a line.
  bool Seq(Value& out, size_t col, int depth) {
    if (depth > kMaxFastDepth) return false;
    out = Value::array();
    for (;;) {
      if (Spaces(pos_) != col || t_.compare(pos_ + col, 2, "- ") != 0) return false;
      pos_ += col + 2;
      Value item;
      if (!Item(item, col, depth)) return false;
      out.push_back(std::move(item));
      if (pos_ == t_.size()) return true;
      size_t n = Spaces(pos_);
      if (n < col) return true;
      if (n > col) return false;
    }
  }

  // The collection on the lines after "key:", at column col.
  bool Nested(Value& out, size_t col, int depth) {
    if (pos_ >= t_.size() || Spaces(pos_) != col) return false;
    size_t at = pos_ + col;
    if (t_.compare(at, 2, "- ") == 0) return Seq(out, col, depth + 1);
    return Map(out, col, false, depth + 1);
  }

  // A list item after its "- "; col is the column of the dash.
  bool Item(Value& out, size_t col, int depth) {
    char c = t_[pos_];
    if (c == '"' || c == '|' || c == '[' || c == '{') return InlineValue(out, col, depth);
    size_t k = pos_;
    if (IsKeyStart(c)) {
      while (k < t_.size() && IsKeyChar(t_[k])) ++k;
      if (k < t_.size() && t_[k] == ':' && (t_[k + 1] == ' ' || t_[k + 1] == '\n')) {
        return Map(out, col + 2, true, depth + 1);
      }
    }
    return InlineValue(out, col, depth);
  }

  // A scalar or empty collection that starts on the current line; ctx is the
  // column of the structure it belongs to (the key's or the dash's).
  bool InlineValue(Value& out, size_t ctx, int depth) {
    if (depth > kMaxFastDepth) return false;
    size_t end = LineEnd(pos_);
    std::string_view line = t_.substr(pos_, end - pos_);
    if (line.empty()) return false;
    switch (line[0]) {
      case '"':
        return DoubleQuoted(out, line, end);
      case '|':
        return Literal(out, line, end, ctx);
      case '[':
        if (line != "[]") return false;
        out = Value::array();
        pos_ = end + 1;
        return true;
      case '{':
        if (line != "{}") return false;
        out = Value::object();
        pos_ = end + 1;
        return true;
      default:
        break;
    }
    if (!PlainLine(line)) return false;
    out = ResolvePlain(line);
    pos_ = end + 1;
    return true;
  }

  // A plain scalar that ends at the end of its line and reads as exactly this text.
  static bool PlainLine(std::string_view s) {
    char c0 = s[0];
    if (IsIndicatorOrBlank(c0)) {
      // "-5": a dash not followed by a blank begins a plain scalar.
      if (c0 != '-' || s.size() < 2 || s[1] == ' ' || s[1] == '\t') return false;
    }
    if (s.starts_with("---") || s.starts_with("...")) return false;
    if (s.back() == ' ' || s.back() == '\t' || s.back() == ':') return false;  // trailing blanks are stripped
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      char c = s[i];
      if (c == '\t') return false;
      if (c == ':' && s[i + 1] == ' ') return false;
      if (c == ' ' && s[i + 1] == '#') return false;
    }
    return true;
  }

  bool DoubleQuoted(Value& out, std::string_view line, size_t end) {
    std::string s;
    s.reserve(line.size());
    size_t i = 1;
    for (;;) {
      if (i >= line.size()) return false;  // continues on the next line
      char c = line[i];
      if (c == '"') break;
      if (c == '\t') return false;
      if (c != '\\') {
        size_t j = line.find_first_of("\"\\\t", i);
        if (j == std::string_view::npos) return false;
        s.append(line.substr(i, j - i));
        i = j;
        continue;
      }
      if (i + 1 >= line.size()) return false;
      char e = line[i + 1];
      i += 2;
      int hex_digits = 0;
      switch (e) {
        case '0': s.push_back('\0'); break;
        case 'a': s.push_back('\a'); break;
        case 'b': s.push_back('\b'); break;
        case 't': s.push_back('\t'); break;
        case 'n': s.push_back('\n'); break;
        case 'v': s.push_back('\v'); break;
        case 'f': s.push_back('\f'); break;
        case 'r': s.push_back('\r'); break;
        case 'e': s.push_back('\x1B'); break;
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case 'N': util::utf8::Append(s, 0x85); break;
        case 'L': util::utf8::Append(s, 0x2028); break;
        case 'P': util::utf8::Append(s, 0x2029); break;
        case 'x': hex_digits = 2; break;
        case 'u': hex_digits = 4; break;
        default:
          return false;
      }
      if (hex_digits) {
        if (i + hex_digits > line.size()) return false;
        char32_t cp = 0;
        for (int d = 0; d < hex_digits; ++d) {
          int h = HexValue(line[i + d]);
          if (h < 0) return false;
          cp = cp * 16 + static_cast<char32_t>(h);
        }
        // Surrogates and values beyond U+10FFFF are left to the general reader, which refuses them.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        util::utf8::Append(s, cp);
        i += hex_digits;
      }
    }
    if (i + 1 != line.size()) return false;  // something after the closing quote
    out = Value(std::move(s));
    pos_ = end + 1;
    return true;
  }

  // A literal block scalar: the header "|" with an optional indentation digit
  // and chomping sign, then its lines.
  bool Literal(Value& out, std::string_view header, size_t end, size_t ctx) {
    size_t indent = 0;
    size_t h = 1;
    if (h < header.size() && header[h] >= '1' && header[h] <= '9') indent = ctx + (header[h++] - '0');
    int chomp = 0;  // clip
    if (h < header.size() && (header[h] == '-' || header[h] == '+')) chomp = header[h++] == '-' ? -1 : 1;
    if (h != header.size()) return false;
    size_t at = end + 1;
    if (indent == 0) {
      // Found from the first line, which must hold text.
      size_t n = Spaces(at);
      if (at + n >= t_.size() || n <= ctx || t_[at + n] == '\n' || t_[at + n] == '\t') return false;
      indent = n;
    }
    std::string s;
    size_t breaks = 0;  // line breaks not yet placed: the last text line's and the empty lines after it
    bool any = false;
    while (at < t_.size()) {
      if (t_[at] == '\n') {
        ++breaks;
        ++at;
        continue;
      }
      size_t n = Spaces(at);
      if (t_[at + n] == '\n') return false;  // a line of spaces only
      if (n < indent) break;
      s.append(breaks, '\n');
      breaks = 0;
      size_t line_end = LineEnd(at);
      s.append(t_.substr(at + indent, line_end - at - indent));
      any = true;
      breaks = 1;
      at = line_end + 1;
    }
    if (!any) return false;
    if (chomp == 0) {
      s.push_back('\n');
    } else if (chomp == 1) {
      s.append(breaks, '\n');
    }
    out = Value(std::move(s));
    pos_ = at;
    return true;
  }

  std::string_view t_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<Value> ReadWriterLayout(std::string_view text) {
  if (text.empty() || text.back() != '\n' || !PlainCharacters(text)) return std::nullopt;
  Reader r(text);
  return r.Run();
}

}  // namespace filestore::yaml
