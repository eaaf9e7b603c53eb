#include "ai/tokenizer/bpe.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <queue>
#include <unordered_map>

#include "util/fileio.h"
#include "util/mutex.h"

namespace ai::tokenizer {
namespace {

constexpr uint32_t kNone = UINT32_MAX;

// The first min(n, 8) bytes as a little-endian number, the rest zero.
inline uint64_t Load64(const uint8_t* p, size_t n) {
  uint64_t v;
  if (n >= 8) {
    std::memcpy(&v, p, 8);
    return v;
  }
  if (n >= 4) {  // two overlapping four-byte loads
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return static_cast<uint64_t>(lo) | (static_cast<uint64_t>(hi) << (8 * (n - 4)));
  }
  v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

uint64_t HashBytes(const uint8_t* p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ULL * (n + 1);
  while (n > 8) {
    h = Mix(h ^ Load64(p, 8));
    p += 8;
    n -= 8;
  }
  return Mix(h ^ Load64(p, n));
}

}  // namespace

// Not in the anonymous namespace: Encoding::Impl holds this table, and g++ warns about a member of a
// type of the anonymous namespace in a file that a unit of several files includes.
//
// Open-addressing table from token bytes to rank. A slot holds the first
// eight bytes of its key, so short keys (most lookups while merging) compare
// without touching the arena; one- and two-byte keys have direct tables.
class RankTable {
 public:
  void Build(std::vector<std::string> tokens) {
    size_t total = 0;
    for (const auto& t : tokens) total += t.size();
    arena_.reserve(total);
    offsets_.reserve(tokens.size() + 1);
    for (const auto& t : tokens) {
      offsets_.push_back(static_cast<uint32_t>(arena_.size()));
      arena_ += t;
    }
    offsets_.push_back(static_cast<uint32_t>(arena_.size()));
    size_t cap = 1;
    while (cap < tokens.size() * 2 + 16) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    size_t words = 1;
    while (words * 64 < tokens.size() * 16) words <<= 1;
    filter_.assign(words, 0);
    filter_mask_ = words - 1;
    single_.fill(kNone);
    pair_.assign(65536, kNone);
    for (uint32_t r = 0; r < tokens.size(); ++r) {
      size_t n = tokens[r].size();
      if (n == 0) continue;  // a rank the table leaves unused
      const auto* p = reinterpret_cast<const uint8_t*>(arena_.data() + offsets_[r]);
      if (Find(p, n) != kNone) continue;  // the first rank of a key wins
      if (n == 1) {
        single_[p[0]] = r;
      } else if (n == 2) {
        pair_[p[0] | (p[1] << 8)] = r;
      }
      uint64_t head = Load64(p, n);
      uint64_t h = Hash(p, n, head);
      filter_[(h >> 32) & filter_mask_] |= FilterBits(h);
      size_t i = h & mask_;
      while (slots_[i].len != 0) i = (i + 1) & mask_;
      slots_[i] = Slot{head, r, static_cast<uint32_t>(n)};
    }
  }

  uint32_t Find(const uint8_t* p, size_t n) const {
    if (n == 1) return single_[p[0]];
    if (n == 2) return pair_[p[0] | (p[1] << 8)];
    uint64_t head = Load64(p, n);
    uint64_t h = Hash(p, n, head);
    uint64_t bits = FilterBits(h);
    if ((filter_[(h >> 32) & filter_mask_] & bits) != bits) return kNone;
    size_t i = h & mask_;
    while (true) {
      const Slot& s = slots_[i];
      if (s.len == 0) return kNone;
      if (s.head == head && s.len == n &&
          (n <= 8 || std::memcmp(arena_.data() + offsets_[s.rank] + 8, p + 8, n - 8) == 0)) {
        return s.rank;
      }
      i = (i + 1) & mask_;
    }
  }

  size_t Size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  std::string_view Bytes(uint32_t rank) const {
    return std::string_view(arena_.data() + offsets_[rank], offsets_[rank + 1] - offsets_[rank]);
  }

 private:
  struct Slot {
    uint64_t head = 0;
    uint32_t rank = 0, len = 0;
  };
  // Most keys asked for while merging are not tokens; a filter of 16 bits
  // per token, small enough to stay in the cache, turns most of them away
  // before the slot table is touched.
  static uint64_t FilterBits(uint64_t h) { return (1ULL << (h & 63)) | (1ULL << ((h >> 6) & 63)); }
  static uint64_t Hash(const uint8_t* p, size_t n, uint64_t head) {
    return n <= 8 ? Mix(head ^ (0x9E3779B97F4A7C15ULL * n)) : HashBytes(p, n);
  }
  std::string arena_;
  std::vector<uint32_t> offsets_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::vector<uint64_t> filter_;
  size_t filter_mask_ = 0;
  std::array<uint32_t, 256> single_{};
  std::vector<uint32_t> pair_;
};

namespace {

// Pieces of up to this many bytes merge with a plain scan for the lowest
// pair; longer ones through a heap, so a long run (a Chinese sentence is one
// piece) costs n log n, not n squared.
constexpr size_t kScanLimit = 48;

template <class Emit>
void MergeScan(const RankTable& ranks, const uint8_t* p, size_t n, Emit&& emit) {
  uint32_t start[kScanLimit + 1];
  uint32_t rank[kScanLimit + 1];
  size_t m = n + 1;  // boundaries, the last one is n
  for (size_t i = 0; i <= n; ++i) start[i] = static_cast<uint32_t>(i);
  for (size_t i = 0; i + 2 <= n; ++i) rank[i] = ranks.Find(p + i, 2);
  while (m > 2) {
    size_t best = 0;
    uint32_t best_rank = kNone;
    for (size_t i = 0; i + 2 < m; ++i) {
      if (rank[i] < best_rank) {
        best_rank = rank[i];
        best = i;
      }
    }
    if (best_rank == kNone) break;
    // Parts best and best+1 become one: boundary best+1 goes.
    rank[best] = best + 3 < m ? ranks.Find(p + start[best], start[best + 3] - start[best]) : kNone;
    if (best > 0) rank[best - 1] = ranks.Find(p + start[best - 1], start[best + 2] - start[best - 1]);
    for (size_t k = best + 1; k + 1 < m; ++k) start[k] = start[k + 1];
    for (size_t k = best + 1; k + 3 < m; ++k) rank[k] = rank[k + 1];
    --m;
  }
  for (size_t i = 0; i + 1 < m; ++i) emit(start[i], start[i + 1]);
}

template <class Emit>
void MergeHeap(const RankTable& ranks, const uint8_t* p, size_t n, Emit&& emit) {
  // next[i] is the boundary after boundary i; rank[i] that of the part
  // starting at i joined with the one after it.
  std::vector<uint32_t> next(n + 1), prev(n + 1), rank(n + 1, kNone);
  for (size_t i = 0; i <= n; ++i) {
    next[i] = static_cast<uint32_t>(i + 1);
    prev[i] = i == 0 ? kNone : static_cast<uint32_t>(i - 1);
  }
  using Entry = std::pair<uint32_t, uint32_t>;  // rank, start
  std::vector<Entry> heap;
  heap.reserve(n * 2);
  for (size_t i = 0; i + 2 <= n; ++i) {
    rank[i] = ranks.Find(p + i, 2);
    if (rank[i] != kNone) heap.emplace_back(rank[i], static_cast<uint32_t>(i));
  }
  auto cmp = std::greater<Entry>();
  std::make_heap(heap.begin(), heap.end(), cmp);
  auto pairRank = [&](uint32_t i) -> uint32_t {
    uint32_t j = next[i];
    if (j >= n) return kNone;
    uint32_t k = next[j];
    return ranks.Find(p + i, k - i);
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), cmp);
    Entry e = heap.back();
    heap.pop_back();
    uint32_t i = e.second;
    if (rank[i] != e.first) continue;  // stale, or the boundary is gone
    uint32_t j = next[i];
    rank[j] = kNone;
    next[i] = next[j];
    if (next[j] <= n) prev[next[j]] = i;
    rank[i] = pairRank(i);
    if (rank[i] != kNone) {
      heap.emplace_back(rank[i], i);
      std::push_heap(heap.begin(), heap.end(), cmp);
    }
    if (prev[i] != kNone) {
      uint32_t h = prev[i];
      rank[h] = pairRank(h);
      if (rank[h] != kNone) {
        heap.emplace_back(rank[h], h);
        std::push_heap(heap.begin(), heap.end(), cmp);
      }
    }
  }
  for (uint32_t i = 0; i < n; i = next[i]) emit(i, next[i]);
}

// Calls emit(begin, end) for each token of the piece, in order.
template <class Emit>
void Merge(const RankTable& ranks, const uint8_t* p, size_t n, Emit&& emit) {
  if (n <= kScanLimit) {
    MergeScan(ranks, p, n, emit);
  } else {
    MergeHeap(ranks, p, n, emit);
  }
}

// The length of the valid UTF-8 prefix of s starting at i.
size_t ValidRun(const uint8_t* p, size_t i, size_t n) {
  size_t start = i;
  while (i < n) {
    uint8_t c0 = p[i];
    if (c0 < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
      len = 2;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
      len = 3;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
      len = 4;
    } else {
      break;
    }
    if (i + len > n) break;
    uint8_t c1 = p[i + 1];
    if ((c1 & 0xC0) != 0x80) break;
    if (c0 == 0xE0 && c1 < 0xA0) break;
    if (c0 == 0xED && c1 > 0x9F) break;
    if (c0 == 0xF0 && c1 < 0x90) break;
    if (c0 == 0xF4 && c1 > 0x8F) break;
    if (len >= 3 && (p[i + 2] & 0xC0) != 0x80) break;
    if (len == 4 && (p[i + 3] & 0xC0) != 0x80) break;
    i += len;
  }
  return i - start;
}

// Base64 with padding, the standard alphabet.
bool DecodeBase64(std::string_view in, std::string& out) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(a[i])] = static_cast<int8_t>(i);
    return t;
  }();
  out.clear();
  if (in.size() % 4 != 0) return false;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;
      v[k] = table[static_cast<uint8_t>(c)];
      if (v[k] < 0) return false;
    }
    uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(w >> 16));
    if (pad < 2) out.push_back(static_cast<char>((w >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(w & 0xFF));
  }
  return true;
}

// Reads "bpe_ranks": lines of "! <first rank>" followed by base64 tokens.
util::Result<std::vector<std::string>> ParseRanks(std::string_view text) {
  std::vector<std::string> tokens;
  std::string bytes;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) continue;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || line.substr(0, sp) != "!") return util::Fail("bad rank line");
    size_t q = sp + 1;
    size_t end = line.find(' ', q);
    if (end == std::string_view::npos) end = line.size();
    uint64_t rank = 0;
    if (end == q || end - q > 9) return util::Fail("bad first rank");
    for (size_t k = q; k < end; ++k) {
      if (line[k] < '0' || line[k] > '9') return util::Fail("bad first rank");
      rank = rank * 10 + static_cast<uint64_t>(line[k] - '0');
    }
    q = end + 1;
    while (q < line.size()) {
      end = line.find(' ', q);
      if (end == std::string_view::npos) end = line.size();
      if (!DecodeBase64(line.substr(q, end - q), bytes) || bytes.empty()) return util::Fail("bad token");
      if (rank >= (1u << 30)) return util::Fail("rank out of range");
      if (tokens.size() <= rank) tokens.resize(rank + 1);
      tokens[rank] = bytes;
      ++rank;
      q = end + 1;
    }
  }
  return tokens;
}

std::string ExecutableDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path().string();
}

}  // namespace

struct Encoding::Impl {
  RankTable ranks;
  std::unordered_map<int, std::string> special;
  pcre2_code* code = nullptr;
  bool jit = false;

  ~Impl() {
    if (code) pcre2_code_free(code);
  }

  // Calls piece(begin, end) for each piece of the text.
  template <class Piece>
  void SplitInto(std::string_view text, Piece&& piece) const {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t n = text.size();
    struct MatchData {
      pcre2_match_data* md;
      ~MatchData() { pcre2_match_data_free(md); }
    } md{pcre2_match_data_create(1, nullptr)};
    size_t i = 0;
    while (i < n) {
      size_t run = ValidRun(p, i, n);
      if (run == 0) {  // a byte outside valid UTF-8
        piece(i, i + 1);
        ++i;
        continue;
      }
      SplitValid(p + i, run, i, md.md, piece);
      i += run;
    }
  }

  template <class Piece>
  void SplitValid(const uint8_t* s, size_t n, size_t base, pcre2_match_data* md, Piece& piece) const {
    size_t off = 0;
    while (off < n) {
      int rc = jit ? pcre2_jit_match(code, s, n, off, 0, md, nullptr)
                   : pcre2_match(code, s, n, off, PCRE2_NO_UTF_CHECK, md, nullptr);
      if (rc < 0 && jit && rc != PCRE2_ERROR_NOMATCH) {
        rc = pcre2_match(code, s, n, off, PCRE2_NO_UTF_CHECK, md, nullptr);
      }
      if (rc < 0) {  // nothing more matches: the rest is one piece
        piece(base + off, base + n);
        return;
      }
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      size_t b = ov[0], e = ov[1];
      if (e <= off) {  // an empty match: take one character
        e = off + 1;
        while (e < n && (s[e] & 0xC0) == 0x80) ++e;
        b = off;
      }
      if (b > off) piece(base + off, base + b);
      piece(base + b, base + e);
      off = e;
    }
  }

  template <class Emit>
  void Tokens(std::string_view text, Emit&& emit) const {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    SplitInto(text, [&](size_t b, size_t e) {
      size_t len = e - b;
      uint32_t whole = len <= 1 ? kNone : ranks.Find(p + b, len);
      if (len == 1 || whole != kNone) {
        emit(p + b, len, len == 1 ? ranks.Find(p + b, 1) : whole);
        return;
      }
      Merge(ranks, p + b, len, [&](uint32_t tb, uint32_t te) { emit(p + b + tb, te - tb, kNone); });
    });
  }
};

Encoding::Encoding(std::string name) : name_(std::move(name)), impl_(std::make_unique<Impl>()) {}
Encoding::~Encoding() = default;

util::Result<std::unique_ptr<Encoding>> Encoding::FromJSON(std::string name, std::string_view json) {
  auto fail = [&](const std::string& why) { return util::Fail("rank table " + name + ": " + why); };
  nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
  auto pat = doc.find("pat_str");
  auto bpe = doc.find("bpe_ranks");
  if (pat == doc.end() || !pat->is_string()) return fail("no pattern");
  if (bpe == doc.end() || !bpe->is_string()) return fail("no ranks");
  std::unique_ptr<Encoding> enc(new Encoding(name));
  auto tokens = ParseRanks(bpe->get_ref<const std::string&>());
  if (!tokens) return fail(tokens.error().message);
  if (tokens->empty()) return fail("no ranks");
  enc->impl_->ranks.Build(std::move(*tokens));
  for (int b = 0; b < 256; ++b) {
    uint8_t byte = static_cast<uint8_t>(b);
    if (enc->impl_->ranks.Find(&byte, 1) == kNone) return fail("a single byte is not a token");
  }
  auto special = doc.find("special_tokens");
  if (special != doc.end() && special->is_object()) {
    for (const auto& [text, id] : special->items()) {
      if (id.is_number_integer()) enc->impl_->special[id.get<int>()] = text;
    }
  }
  const std::string& pattern = pat->get_ref<const std::string&>();
  int err = 0;
  PCRE2_SIZE err_off = 0;
  enc->impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &err, &err_off, nullptr);
  if (!enc->impl_->code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof(msg));
    return fail("bad pattern: " + std::string(reinterpret_cast<const char*>(msg)));
  }
  enc->impl_->jit = pcre2_jit_compile(enc->impl_->code, PCRE2_JIT_COMPLETE) == 0;
  return enc;
}

util::Result<std::unique_ptr<Encoding>> Encoding::Load(std::string name, const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return util::Fail(text.error().Wrap("rank table " + name));
  return FromJSON(std::move(name), *text);
}

std::vector<int> Encoding::Encode(std::string_view text) const {
  std::vector<int> ids;
  ids.reserve(text.size() / 3 + 1);
  const RankTable& ranks = impl_->ranks;
  impl_->Tokens(text, [&](const uint8_t* b, size_t n, uint32_t rank) {
    if (rank == kNone) rank = ranks.Find(b, n);
    ids.push_back(static_cast<int>(rank));
  });
  return ids;
}

int64_t Encoding::Count(std::string_view text) const {
  int64_t count = 0;
  impl_->Tokens(text, [&](const uint8_t*, size_t, uint32_t) { ++count; });
  return count;
}

std::string Encoding::Decode(const std::vector<int>& ids) const {
  std::string out;
  const RankTable& ranks = impl_->ranks;
  for (int id : ids) {
    if (id >= 0 && static_cast<size_t>(id) < ranks.Size()) {
      out += ranks.Bytes(static_cast<uint32_t>(id));
    } else if (auto it = impl_->special.find(id); it != impl_->special.end()) {
      out += it->second;
    }
  }
  return out;
}

bool IsKnownEncoding(std::string_view name) {
  return name == "cl100k_base" || name == "o200k_base" || name == "p50k_base";
}

std::string TableDir() {
  const char* env = std::getenv("QUILLORY_TOKENIZER_DIR");
  if (env && *env) return env;
  return (std::filesystem::path(ExecutableDir()) / "share" / "tokenizer").string();
}

std::string DescribeTables() {
  std::string dir = TableDir();
  std::string found, missing;
  for (const char* name : {"cl100k_base", "o200k_base", "p50k_base"}) {
    std::error_code ec;
    bool present = std::filesystem::is_regular_file(std::filesystem::path(dir) / (std::string(name) + ".json"), ec);
    std::string& list = present ? found : missing;
    list += (list.empty() ? "" : ", ") + std::string(name);
  }
  if (found.empty()) return "Tokenizer: rule-based estimate (no byte-pair tables in " + dir + ")";
  std::string line = "Tokenizer: byte-pair encodings " + found + " from " + dir;
  if (!missing.empty()) line += "; rule-based estimate for " + missing;
  return line;
}

util::Result<const Encoding*> GetEncoding(std::string_view name) {
  if (!IsKnownEncoding(name)) return util::Fail("unknown encoding: " + std::string(name));
  std::string path = (std::filesystem::path(TableDir()) / (std::string(name) + ".json")).string();

  struct Slot {
    util::Mutex mu;
    std::unique_ptr<Encoding> enc GUARDED_BY(mu);
    std::atomic<const Encoding*> ready{nullptr};
  };
  static util::Mutex mu;
  static auto* slots PT_GUARDED_BY(mu) = new std::map<std::string, std::unique_ptr<Slot>>();
  Slot* slot;
  {
    util::MutexLock lock(mu);
    auto& s = (*slots)[path];
    if (!s) s = std::make_unique<Slot>();
    slot = s.get();
  }
  if (const Encoding* e = slot->ready.load(std::memory_order_acquire)) return e;
  util::MutexLock lock(slot->mu);
  if (!slot->enc) {
    auto enc = Encoding::Load(std::string(name), path);
    if (!enc) return util::Fail(enc.error());
    slot->enc = std::move(*enc);
    slot->ready.store(slot->enc.get(), std::memory_order_release);
  }
  return slot->enc.get();
}

}  // namespace ai::tokenizer
