#include "ai/tokenizer/presplit.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>
#include <string>
#include <vector>

#include "util/utf8.h"

namespace ai::tokenizer {

// The patterns of the published encodings, as their tables give them.
constexpr std::string_view kCl100kPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kO200kPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kP50kPattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// The classes the patterns use, one bit each, for every code point.
enum : uint8_t {
  kL = 1,   // \p{L}
  kN = 2,   // \p{N}
  kS = 4,   // \s
  kA = 8,   // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
  kB = 16,  // [\p{Ll}\p{Lm}\p{Lo}\p{M}]
};

// Code point to class bits in two stages: blocks of 256 code points, equal
// blocks stored once.
struct ClassTable {
  std::vector<uint16_t> block_of;  // code point >> 8 to block
  std::vector<uint8_t> bits;       // the blocks, 256 bytes each
  bool usable = false;             // PCRE2 agrees with what the scanners take for granted
};

static ClassTable g_classes;

static inline uint8_t ClassOf(uint32_t cp) {
  return g_classes.bits[(static_cast<size_t>(g_classes.block_of[cp >> 8]) << 8) | (cp & 0xFF)];
}

// The class of the character at s[i] (valid UTF-8) and its length.
static inline uint8_t At(const uint8_t* s, size_t i, size_t& len) {
  uint32_t c = s[i];
  if (c < 0x80) {
    len = 1;
    return g_classes.bits[c];  // block 0 is the first
  }
  uint32_t cp;
  if (c < 0xE0) {
    cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    len = 2;
  } else if (c < 0xF0) {
    cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    len = 3;
  } else {
    cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    len = 4;
  }
  return ClassOf(cp);
}

static uint32_t DecodeAt(const std::string& s, size_t i) {
  auto c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) return c;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F); };
  if (c < 0xE0) return ((c & 0x1Fu) << 6) | b(1);
  if (c < 0xF0) return ((c & 0x0Fu) << 12) | (b(1) << 6) | b(2);
  return ((c & 0x07u) << 18) | (b(1) << 12) | (b(2) << 6) | b(3);
}

// Every code point that `pattern` (a run of one class) matches, in a table of
// 0x110000 flags; false when PCRE2 cannot compile it.
static bool Members(const std::string& all, const char* pattern, std::vector<bool>& in) {
  int err = 0;
  PCRE2_SIZE err_off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                                   &err, &err_off, nullptr);
  if (!code) return false;
  bool jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  in.assign(0x110000, false);
  const auto* s = reinterpret_cast<PCRE2_SPTR>(all.data());
  size_t off = 0;
  bool ok = true;
  while (off < all.size()) {
    int rc = jit ? pcre2_jit_match(code, s, all.size(), off, 0, md, nullptr)
                 : pcre2_match(code, s, all.size(), off, PCRE2_NO_UTF_CHECK, md, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      ok = false;
      break;
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    if (ov[1] <= ov[0]) {
      ok = false;
      break;
    }
    size_t last = ov[1] - 1;
    while ((static_cast<uint8_t>(all[last]) & 0xC0) == 0x80) --last;
    for (uint32_t cp = DecodeAt(all, ov[0]), end = DecodeAt(all, last); cp <= end; ++cp) in[cp] = true;
    off = ov[1];
  }
  pcre2_match_data_free(md);
  pcre2_code_free(code);
  return ok;
}

static void BuildClasses() {
  std::string all;  // every scalar value once, in order
  all.reserve(4500000);
  for (uint32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) util::utf8::Append(all, cp);
  }
  const std::pair<const char*, uint8_t> classes[] = {
      {R"(\p{L}+)", kL},
      {R"(\p{N}+)", kN},
      {R"(\s+)", kS},
      {R"([\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+)", kA},
      {R"([\p{Ll}\p{Lm}\p{Lo}\p{M}]+)", kB},
  };
  std::vector<uint8_t> flat(0x110000, 0);
  std::vector<bool> in;
  for (const auto& [pattern, bit] : classes) {
    if (!Members(all, pattern, in)) return;
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
      if (in[cp]) flat[cp] |= bit;
    }
  }
  // The scanners read the contraction letters and a few ASCII characters
  // by value; PCRE2 must see them so too.
  if (!Members(all, R"((?i:[strevmld])+)", in)) return;
  std::vector<uint32_t> caseless;
  for (uint32_t cp = 0; cp < 0x110000; ++cp) {
    if (in[cp]) caseless.push_back(cp);
  }
  const std::vector<uint32_t> expected = {'D', 'E', 'L', 'M', 'R', 'S', 'T', 'V',
                                          'd', 'e', 'l', 'm', 'r', 's', 't', 'v', 0x17F};
  if (caseless != expected) return;
  if (flat['\r'] != kS || flat['\n'] != kS || flat[' '] != kS || flat['\''] != 0 || flat['/'] != 0) return;

  std::vector<uint16_t> block_of(0x1100);
  std::vector<uint8_t> bits;
  for (uint32_t blk = 0; blk < 0x1100; ++blk) {
    const uint8_t* b = flat.data() + (static_cast<size_t>(blk) << 8);
    size_t found = bits.size() / 256;
    for (size_t k = 0; k < bits.size() / 256; ++k) {
      if (std::equal(b, b + 256, bits.data() + k * 256)) {
        found = k;
        break;
      }
    }
    if (found == bits.size() / 256) bits.insert(bits.end(), b, b + 256);
    block_of[blk] = static_cast<uint16_t>(found);
  }
  g_classes.block_of = std::move(block_of);
  g_classes.bits = std::move(bits);
  g_classes.usable = true;
}

// The end of the run of characters from i that have one of `bits`.
static inline size_t RunOf(const uint8_t* s, size_t n, size_t i, uint8_t bits) {
  size_t len;
  while (i < n && (At(s, i, len) & bits)) i += len;
  return i;
}

static inline bool IsCrLf(uint8_t c) { return c == '\r' || c == '\n'; }

// The end of a contraction ('s 't 're 've 'm 'll 'd) at i, or i when there is none.
template <bool kCaseless>
static inline size_t Contraction(const uint8_t* s, size_t n, size_t i) {
  if (i + 1 >= n || s[i] != '\'') return i;
  uint8_t x = s[i + 1];
  if (kCaseless) {
    if (x == 0xC5 && i + 2 < n && s[i + 2] == 0xBF) return i + 3;  // U+017F, a long s
    if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x + 32);
  }
  if (x == 's' || x == 't' || x == 'm' || x == 'd') return i + 2;
  if (i + 2 >= n) return i;
  uint8_t y = s[i + 2];
  if (kCaseless && y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y + 32);
  if (((x == 'r' || x == 'v') && y == 'e') || (x == 'l' && y == 'l')) return i + 3;
  return i;
}

// The pieces of white space from i, which holds white space: `\s*[\r\n]+`,
// then `\s+(?!\S)`, then `\s+`. `crlf` says whether the pattern has the first.
static inline size_t Space(const uint8_t* s, size_t n, size_t i, bool crlf) {
  size_t j = RunOf(s, n, i, kS);
  if (crlf) {
    for (size_t p = j; p > i; --p) {
      if (IsCrLf(s[p - 1])) return p;  // the last line break of the run
    }
  }
  if (j == n) return n;
  size_t last = j - 1;  // the run less its last character, followed by white space
  while ((s[last] & 0xC0) == 0x80) --last;
  return last > i ? last : j;
}

size_t PreSplit::NextCl100k(const uint8_t* s, size_t n, size_t i) {
  if (size_t e = Contraction<true>(s, n, i); e > i) return e;
  size_t len;
  uint8_t c = At(s, i, len);
  if (c & kL) return RunOf(s, n, i, kL);
  if (!(c & kN) && !IsCrLf(s[i]) && i + len < n) {  // [^\r\n\p{L}\p{N}]\p{L}+
    size_t len2;
    if (At(s, i + len, len2) & kL) return RunOf(s, n, i + len + len2, kL);
  }
  if (c & kN) {
    size_t e = i + len;
    for (int k = 1; k < 3 && e < n && (At(s, e, len) & kN); ++k) e += len;
    return e;
  }
  size_t j = i;  // ` ?[^\s\p{L}\p{N}]+[\r\n]*`
  if (s[i] == ' ' && i + 1 < n) j = i + 1;
  if (j < n && !(At(s, j, len) & (kS | kL | kN))) {
    while (j < n && !(At(s, j, len) & (kS | kL | kN))) j += len;
    while (j < n && IsCrLf(s[j])) ++j;
    return j;
  }
  return Space(s, n, i, true);
}

// `[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+` from i as PCRE2
// backtracks it: its end, or i when it does not match.
static inline size_t UpperThenLower(const uint8_t* s, size_t n, size_t i) {
  size_t a = i, len = 0;
  uint8_t c = 0;
  while (a < n && ((c = At(s, a, len)) & kA)) a += len;
  if (a < n && (c & kB)) return RunOf(s, n, a, kB);
  // The first run takes back characters until one of the second class
  // ends it alone (the characters after it are of the first class only).
  for (size_t q = a; q > i;) {
    size_t p = q - 1;
    while ((s[p] & 0xC0) == 0x80) --p;
    if (At(s, p, len) & kB) return q;
    q = p;
  }
  return i;
}

size_t PreSplit::NextO200k(const uint8_t* s, size_t n, size_t i) {
  size_t len;
  uint8_t c = At(s, i, len);
  const bool prefix = !(c & (kL | kN)) && !IsCrLf(s[i]) && i + len < n;
  // [^\r\n\p{L}\p{N}]?[A]*[B]+(?i:'s|...)?
  if (prefix) {
    if (size_t e = UpperThenLower(s, n, i + len); e > i + len) return Contraction<true>(s, n, e);
  }
  if (c & (kA | kB)) {
    if (size_t e = UpperThenLower(s, n, i); e > i) return Contraction<true>(s, n, e);
  }
  // [^\r\n\p{L}\p{N}]?[A]+[B]*(?i:'s|...)?
  if (prefix) {
    size_t len2;
    if (At(s, i + len, len2) & kA) {
      return Contraction<true>(s, n, RunOf(s, n, RunOf(s, n, i + len, kA), kB));
    }
  }
  if (c & kA) return Contraction<true>(s, n, RunOf(s, n, RunOf(s, n, i, kA), kB));
  if (c & kN) {
    size_t e = i + len;
    for (int k = 1; k < 3 && e < n && (At(s, e, len) & kN); ++k) e += len;
    return e;
  }
  size_t j = i;  // ` ?[^\s\p{L}\p{N}]+[\r\n/]*`
  if (s[i] == ' ' && i + 1 < n) j = i + 1;
  if (j < n && !(At(s, j, len) & (kS | kL | kN))) {
    while (j < n && !(At(s, j, len) & (kS | kL | kN))) j += len;
    while (j < n && (IsCrLf(s[j]) || s[j] == '/')) ++j;
    return j;
  }
  return Space(s, n, i, true);
}

size_t PreSplit::NextP50k(const uint8_t* s, size_t n, size_t i) {
  if (size_t e = Contraction<false>(s, n, i); e > i) return e;
  size_t j = i;  // ` ?\p{L}+`, ` ?\p{N}+`, ` ?[^\s\p{L}\p{N}]+`
  if (s[i] == ' ' && i + 1 < n) j = i + 1;
  size_t len;
  uint8_t c = At(s, j, len);
  if (j == i + 1 && (c & kS)) {  // a space before white space: no optional space
    j = i;
    c = At(s, j, len);
  }
  if (c & kL) return RunOf(s, n, j, kL);
  if (c & kN) return RunOf(s, n, j, kN);
  if (!(c & kS)) {
    while (j < n && !(At(s, j, len) & (kS | kL | kN))) j += len;
    return j;
  }
  return Space(s, n, i, false);
}

struct PreSplit::Regex {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Regex() {
    if (code) pcre2_code_free(code);
  }
};

PreSplit::~PreSplit() = default;

util::Result<std::unique_ptr<PreSplit>> PreSplit::Compile(std::string_view pattern, bool scanners) {
  std::unique_ptr<PreSplit> split(new PreSplit());
  split->regex_ = std::make_unique<Regex>();
  int err = 0;
  PCRE2_SIZE err_off = 0;
  split->regex_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                      PCRE2_UTF | PCRE2_UCP, &err, &err_off, nullptr);
  if (!split->regex_->code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof(msg));
    return util::Fail("bad pattern: " + std::string(reinterpret_cast<const char*>(msg)));
  }
  split->regex_->jit = pcre2_jit_compile(split->regex_->code, PCRE2_JIT_COMPLETE) == 0;
  Kind kind = pattern == kCl100kPattern ? Kind::kCl100k
              : pattern == kO200kPattern ? Kind::kO200k
              : pattern == kP50kPattern  ? Kind::kP50k
                                         : Kind::kRegex;
  if (scanners && kind != Kind::kRegex) {
    static std::once_flag once;
    std::call_once(once, BuildClasses);
    if (g_classes.usable) split->kind_ = kind;
  }
  return split;
}

namespace {
// One match data per thread, for any pattern (it holds one pair of offsets).
struct ThreadMatchData {
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  ~ThreadMatchData() { pcre2_match_data_free(md); }
};
}  // namespace

bool PreSplit::Match(const uint8_t* s, size_t n, size_t off, size_t& b, size_t& e) const {
  static thread_local ThreadMatchData data;
  int rc = regex_->jit ? pcre2_jit_match(regex_->code, s, n, off, 0, data.md, nullptr)
                       : pcre2_match(regex_->code, s, n, off, PCRE2_NO_UTF_CHECK, data.md, nullptr);
  if (rc < 0 && regex_->jit && rc != PCRE2_ERROR_NOMATCH) {  // out of JIT stack: the interpreter
    rc = pcre2_match(regex_->code, s, n, off, PCRE2_NO_UTF_CHECK, data.md, nullptr);
  }
  if (rc < 0) return false;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
  b = ov[0];
  e = ov[1];
  return true;
}

}  // namespace ai::tokenizer
