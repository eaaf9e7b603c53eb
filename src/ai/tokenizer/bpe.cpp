#include "ai/tokenizer/bpe.h"

#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

#include "ai/tokenizer/presplit.h"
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
    size_t lines = 1;
    while (lines * 512 < tokens.size() * 16) lines <<= 1;
    filter_.assign(lines, FilterLine{});
    filter_mask_ = lines - 1;
    single_.fill(kNone);
    pair_.assign(65536, kNone);
    char3_.assign(65536, kNone);
    for (uint32_t r = 0; r < tokens.size(); ++r) {
      size_t n = tokens[r].size();
      if (n == 0) continue;  // a rank the table leaves unused
      const auto* p = reinterpret_cast<const uint8_t*>(arena_.data() + offsets_[r]);
      if (Find(p, n) != kNone) continue;  // the first rank of a key wins
      if (n == 1) {
        single_[p[0]] = r;
      } else if (n == 2) {
        pair_[p[0] | (p[1] << 8)] = r;
      } else if (n == 3 && IsChar3(p)) {
        char3_[Char3(p)] = r;
      }
      uint64_t head = Load64(p, n);
      uint64_t h = Hash(p, n, head);
      if (n >= 3) {
        FilterLine& line = filter_[FilterLineOf(p, n)];
        for (uint32_t bit : {FilterBit(h, 0), FilterBit(h, 1)}) line.w[bit >> 6] |= 1ULL << (bit & 63);
      }
      size_t i = h & mask_;
      while (slots_[i].len != 0) i = (i + 1) & mask_;
      slots_[i] = Slot{head, r, static_cast<uint32_t>(n)};
    }
  }

  __attribute__((always_inline)) uint32_t Find(const uint8_t* p, size_t n) const {
    if (n == 1) return single_[p[0]];
    if (n == 2) return pair_[p[0] | (p[1] << 8)];
    if (n == 3 && IsChar3(p)) return char3_[Char3(p)];
    if (n <= 8) return FindHead(p, n);
    return FindLong(p, n);
  }

  // A key of three to eight bytes, given by its bytes as a number.
  __attribute__((noinline)) uint32_t FindHead(const uint8_t* p, size_t n) const { return FindHead(p, n, Load64(p, n)); }
  uint32_t FindHead(const uint8_t* p, size_t n, uint64_t head) const {
    uint64_t h = Hash(nullptr, n, head);
    if (!MayHold(p, n, h)) return kNone;
    size_t i = h & mask_;
    while (true) {
      const Slot& s = slots_[i];
      if (s.len == 0) return kNone;
      if (s.head == head && s.len == n) return s.rank;
      i = (i + 1) & mask_;
    }
  }

  // This table among all the tables built, for the caches of recent lookups.
  uint32_t Id() const { return id_; }

  size_t Size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  std::string_view Bytes(uint32_t rank) const {
    return std::string_view(arena_.data() + offsets_[rank], offsets_[rank + 1] - offsets_[rank]);
  }

 private:
  struct Slot {
    uint64_t head = 0;
    uint32_t rank = 0, len = 0;
  };
  // A three-byte character of UTF-8 (most Chinese, Japanese and Korean text),
  // the commonest key of the merges in those scripts, has a direct table.
  static bool IsChar3(const uint8_t* p) {
    return (p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80;
  }
  static size_t Char3(const uint8_t* p) { return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F); }

  __attribute__((noinline)) uint32_t FindLong(const uint8_t* p, size_t n) const {
    uint64_t head = Load64(p, n);
    uint64_t h = Hash(p, n, head);
    if (!MayHold(p, n, h)) return kNone;
    size_t i = h & mask_;
    while (true) {
      const Slot& s = slots_[i];
      if (s.len == 0) return kNone;
      if (s.head == head && s.len == n && std::memcmp(arena_.data() + offsets_[s.rank] + 8, p + 8, n - 8) == 0) {
        return s.rank;
      }
      i = (i + 1) & mask_;
    }
  }
  // Most keys asked for while merging are not tokens; a filter of 16 bits
  // per token turns most of them away before the slot table is touched. A key
  // of three or more bytes sets two bits in one line of 512, the line chosen
  // by its first three bytes and its length: the keys a merge asks for around
  // one part share a few lines, which stay in the processor's cache.
  struct alignas(64) FilterLine {
    uint64_t w[8] = {};
  };
  size_t FilterLineOf(const uint8_t* p, size_t n) const {
    uint64_t k = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint64_t>(std::min<size_t>(n, 255)) << 24);
    return ((k * 0x9E3779B97F4A7C15ULL) >> 40) & filter_mask_;
  }
  static uint32_t FilterBit(uint64_t h, int k) { return static_cast<uint32_t>(h >> (20 + 9 * k)) & 511; }
  bool MayHold(const uint8_t* p, size_t n, uint64_t h) const {
    const FilterLine& line = filter_[FilterLineOf(p, n)];
    uint32_t a = FilterBit(h, 0), b = FilterBit(h, 1);
    return ((line.w[a >> 6] >> (a & 63)) & (line.w[b >> 6] >> (b & 63)) & 1) != 0;
  }
  static uint64_t Hash(const uint8_t* p, size_t n, uint64_t head) {
    if (n > 8) return HashBytes(p, n);
    uint64_t h = (head ^ (static_cast<uint64_t>(n) << 59)) * 0xff51afd7ed558ccdULL;  // one multiply for short keys
    return h ^ (h >> 32);
  }
  std::string arena_;
  std::vector<uint32_t> offsets_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::vector<FilterLine> filter_;
  size_t filter_mask_ = 0;
  std::array<uint32_t, 256> single_{};
  std::vector<uint32_t> pair_;
  std::vector<uint32_t> char3_;
  uint32_t id_ = NextId();

  static uint32_t NextId() {
    static std::atomic<uint32_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed) & 0xFFFFFF;
  }
};

// The lookups of one call: the rank table behind a small direct-mapped cache of
// the keys of three to eight bytes this thread asked for lately (found or
// not), which stays in the processor's cache where the table cannot.
class Lookup {
 public:
  explicit Lookup(const RankTable& table) : table_(table), recent_(ThisThread()), id_(table.Id() << 8) {}

  uint32_t Find(const uint8_t* p, size_t n) const {
    if (n <= 2) return n == 1 ? table_.Find(p, 1) : table_.Find(p, 2);
    if (n > 8) return table_.Find(p, n);
    uint64_t head = Load64(p, n);
    uint32_t tag = id_ | static_cast<uint32_t>(n);
    Recent& r = recent_[((head ^ (static_cast<uint64_t>(n) << 59)) * 0x9E3779B97F4A7C15ULL) >> (64 - kRecentBits)];
    if (r.tag == tag && r.head == head) return r.rank;
    uint32_t rank = table_.FindHead(p, n, head);
    r = Recent{head, tag, rank};
    return rank;
  }

 private:
  struct Recent {
    uint64_t head = 0;
    uint32_t tag = 0;  // table id and key length; 0 for an empty entry
    uint32_t rank = 0;
  };
  static constexpr int kRecentBits = 12;
  static Recent* ThisThread() {
    thread_local std::unique_ptr<Recent[]> recent(new Recent[size_t{1} << kRecentBits]);
    return recent.get();
  }
  const RankTable& table_;
  Recent* recent_;
  uint32_t id_;
};

namespace {

// Pieces of up to this many bytes merge with a plain scan for the lowest
// pair; longer ones through a heap, so a long run (a Chinese sentence is one
// piece) costs n log n, not n squared.
constexpr size_t kScanLimit = 48;

// The lowest of v[0, n).
inline uint32_t LowestOf(const uint32_t* v, size_t n) {
#ifdef __SSE2__
  if (n >= 4) {  // four at a time, compared as signed after flipping the top bit; the last four overlap
    const __m128i flip = _mm_set1_epi32(INT32_MIN);
    __m128i low = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + n - 4)), flip);
    for (size_t i = 0; i + 4 < n; i += 4) {
      __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i)), flip);
      __m128i gt = _mm_cmpgt_epi32(low, x);
      low = _mm_or_si128(_mm_and_si128(gt, x), _mm_andnot_si128(gt, low));
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_xor_si128(low, flip));
    return std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3]));
  }
#endif
  uint32_t low = kNone;
  for (size_t i = 0; i < n; ++i) low = std::min(low, v[i]);
  return low;
}

// Merges a piece of at most kScanLimit bytes whose parts start at the bits of
// `alive` (bit n set, bit 0 set), calling emit(begin, end) for each token.
template <class Emit>
void MergeScan(const RankTable& ranks, const uint8_t* p, size_t n, uint64_t alive, Emit&& emit) {
  static_assert(kScanLimit < 63);
  // The boundaries between parts are byte offsets 0..n; `alive` has a bit for
  // each one still standing, so a merge clears a bit instead of moving the
  // arrays. rank[i] is the rank of the part at boundary i joined with the
  // part after it: kNone when that is no token, when i is gone and for the
  // last part.
  auto next = [&](size_t i) { return static_cast<size_t>(__builtin_ctzll(alive & (~uint64_t{1} << i))); };
  uint32_t rank[kScanLimit];
  if (alive == (uint64_t{2} << n) - 1) {  // parts of one byte each
    for (size_t i = 0; i + 1 < n; ++i) rank[i] = ranks.Find(p + i, 2);
    rank[n - 1] = kNone;
  } else {
    for (size_t i = 0; i < n; ++i) rank[i] = kNone;
    for (size_t i = 0, j = next(0); j < n; i = j, j = next(j)) rank[i] = ranks.Find(p + i, next(j) - i);
  }
  while (true) {
    // The lowest rank, then the leftmost pair of that rank.
    uint32_t low = LowestOf(rank, n);
    if (low == kNone) break;
    size_t i = 0;
    while (rank[i] != low) ++i;
    size_t j = next(i);  // the boundary that goes
    alive &= ~(uint64_t{1} << j);
    rank[j] = kNone;
    size_t k = next(i);  // the end of the joined part
    rank[i] = k < n ? ranks.Find(p + i, next(k) - i) : kNone;
    if (i > 0) {
      size_t h = static_cast<size_t>(63 - __builtin_clzll(alive & ((uint64_t{1} << i) - 1)));
      rank[h] = ranks.Find(p + h, k - h);
    }
  }
  for (size_t i = 0; i < n;) {
    size_t e = next(i);
    emit(static_cast<uint32_t>(i), static_cast<uint32_t>(e));
    i = e;
  }
}

}  // namespace

// Not in the anonymous namespace either: Encoding::Impl holds it (see RankTable).
//
// What the merges do inside each three-byte character of UTF-8, for pieces
// made of such characters only (Chinese, Japanese and Korean text). While no
// token that joins the end of one character to the start of the next ranks
// below the highest merge inside any character of a piece, every character
// first merges as it would alone; the piece's merges can then start from
// those parts instead of from single bytes.
class CharMerges {
 public:
  void Build(const RankTable& ranks) {
    // The lowest rank of a token made of the end of one character (its last
    // one, two or three bytes) and the start of the next (its first one, two
    // or three bytes), by that end and whether the start is whole, and by
    // that start and whether the end is whole.
    enum { kPart = 0, kWhole = 1 };
    std::vector<uint32_t> end1(64, kNone), end2(4096, kNone), end3[2], start1(16, kNone), start2(1024, kNone),
        start3[2];
    for (int w = 0; w < 2; ++w) {
      end3[w].assign(65536, kNone);
      start3[w].assign(65536, kNone);
    }
    auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    auto lead = [](uint8_t b) { return (b & 0xF0) == 0xE0; };
    auto lower = [](uint32_t& slot, uint32_t r) { slot = std::min(slot, r); };
    for (uint32_t r = 0; r < ranks.Size(); ++r) {
      std::string_view t = ranks.Bytes(r);
      const auto* b = reinterpret_cast<const uint8_t*>(t.data());
      size_t len = t.size();
      if (len < 2 || len > 6 || ranks.Find(b, len) != r) continue;
      for (size_t cut = 1; cut <= 3 && cut < len; ++cut) {
        size_t tail = len - cut;
        if (tail > 3) continue;
        bool end_ok = cut == 3 ? lead(b[0]) && cont(b[1]) && cont(b[2]) : cont(b[0]) && (cut == 1 || cont(b[1]));
        bool start_ok = lead(b[cut]) && (tail < 2 || cont(b[cut + 1])) && (tail < 3 || cont(b[cut + 2]));
        if (!end_ok || !start_ok) continue;
        const uint8_t* s = b + cut;
        if (cut == 1) lower(end1[b[0] & 0x3F], r);
        if (cut == 2) lower(end2[((b[0] & 0x3F) << 6) | (b[1] & 0x3F)], r);
        if (cut == 3) lower(end3[tail == 3 ? kWhole : kPart][Index(b)], r);
        if (tail == 1) lower(start1[s[0] & 0x0F], r);
        if (tail == 2) lower(start2[((s[0] & 0x0F) << 6) | (s[1] & 0x3F)], r);
        if (tail == 3) lower(start3[cut == 3 ? kWhole : kPart][Index(s)], r);
      }
    }
    chars_.assign(65536, Char{});
    for (uint32_t c = 0; c < 65536; ++c) {
      const uint8_t b[3] = {static_cast<uint8_t>(0xE0 | (c >> 12)), static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)),
                            static_cast<uint8_t>(0x80 | (c & 0x3F))};
      Char& ch = chars_[c];
      // The character merged alone: the lower of its two pairs, then the whole.
      uint32_t r01 = ranks.Find(b, 2), r12 = ranks.Find(b + 1, 2), all = ranks.Find(b, 3);
      if (r01 == kNone && r12 == kNone) {
        ch.cuts = 3;
      } else if (r01 < r12) {
        ch.cuts = all == kNone ? 2 : 0;
        ch.top = all == kNone ? r01 : std::max(r01, all);
      } else {
        ch.cuts = all == kNone ? 1 : 0;
        ch.top = all == kNone ? r12 : std::max(r12, all);
      }
      ch.end_part = std::min(end2[((b[1] & 0x3F) << 6) | (b[2] & 0x3F)], end1[b[2] & 0x3F]);
      ch.end_whole_to_part = end3[kPart][c];
      ch.end_whole_to_whole = end3[kWhole][c];
      ch.start_part = std::min(start2[((b[0] & 0x0F) << 6) | (b[1] & 0x3F)], start1[b[0] & 0x0F]);
      ch.start_whole_from_part = start3[kPart][c];
      ch.start_whole_from_whole = start3[kWhole][c];
    }
  }

  // The boundaries the piece's merges may start from (bit i for byte offset
  // i), or 0 when the piece is not made of three-byte characters only or its
  // characters may not merge alone first.
  uint64_t Start(const RankTable& ranks, const uint8_t* p, size_t n) const {
    if (n % 3 != 0 || n < 6 || n > kScanLimit || chars_.empty()) return 0;
    uint64_t alive = 1;
    uint32_t top = 0;  // the highest merge inside a character
    for (size_t i = 0; i < n; i += 3) {
      if ((p[i] & 0xF0) != 0xE0) return 0;
      const Char& ch = chars_[Index(p + i)];
      top = std::max(top, ch.top);
      alive |= static_cast<uint64_t>(ch.cuts & 1) << (i + 1) | static_cast<uint64_t>(ch.cuts >> 1) << (i + 2) |
               uint64_t{1} << (i + 3);
    }
    // Every join across a boundary must rank above `top`: those with a part
    // of a character on either side by the bounds, one of two whole
    // characters by looking it up where the bounds do not settle it.
    for (size_t i = 3; i < n; i += 3) {
      const Char& a = chars_[Index(p + i - 3)];
      const Char& b = chars_[Index(p + i)];
      if (std::max(a.end_part, std::min(b.start_part, b.start_whole_from_part)) <= top) return 0;
      if (std::max(a.end_whole_to_part, b.start_part) <= top) return 0;
      if (std::max(a.end_whole_to_whole, b.start_whole_from_whole) <= top && ranks.Find(p + i - 3, 6) <= top) return 0;
    }
    return alive;
  }

 private:
  struct Char {
    uint32_t top = 0;  // the highest rank of the character's own merges
    uint32_t cuts = 0;  // bit 0: a part ends after its first byte; bit 1: after its second
    // The lowest ranks of joins to the next character: from the character's
    // last one or two bytes; from the whole character to a part of the next;
    // from the whole to the whole next.
    uint32_t end_part = kNone, end_whole_to_part = kNone, end_whole_to_whole = kNone;
    // The same from the previous character to this one's start.
    uint32_t start_part = kNone, start_whole_from_part = kNone, start_whole_from_whole = kNone;
  };
  static size_t Index(const uint8_t* p) { return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F); }
  std::vector<Char> chars_;
};

namespace {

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
    MergeScan(ranks, p, n, (uint64_t{2} << n) - 1, emit);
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
      while (i + 8 <= n) {  // a run of ASCII, eight bytes at a time
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) break;
        i += 8;
      }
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
  CharMerges chars;
  std::unordered_map<int, std::string> special;
  std::unique_ptr<PreSplit> split;

  // Calls piece(begin, end) for each piece of the text.
  template <class Piece>
  void SplitInto(std::string_view text, Piece&& piece) const {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
      size_t run = ValidRun(p, i, n);
      if (run == 0) {  // a byte outside valid UTF-8
        piece(i, i + 1);
        ++i;
        continue;
      }
      split->Split(p + i, run, [&](size_t b, size_t e) { piece(i + b, i + e); });
      i += run;
    }
  }

  template <class Emit>
  void Tokens(std::string_view text, Emit&& emit) const {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const Lookup ranks(this->ranks);
    SplitInto(text, [&](size_t b, size_t e) {
      size_t len = e - b;
      uint32_t whole = len <= 1 ? kNone : ranks.Find(p + b, len);
      if (len == 1 || whole != kNone) {
        emit(p + b, len, len == 1 ? ranks.Find(p + b, 1) : whole);
        return;
      }
      auto token = [&](uint32_t tb, uint32_t te) { emit(p + b + tb, te - tb, kNone); };
      if (uint64_t alive = chars.Start(this->ranks, p + b, len)) {
        MergeScan(this->ranks, p + b, len, alive, token);
      } else {
        Merge(this->ranks, p + b, len, token);
      }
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
  enc->impl_->chars.Build(enc->impl_->ranks);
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
  auto split = PreSplit::Compile(pat->get_ref<const std::string&>());
  if (!split) return fail(split.error().message);
  enc->impl_->split = std::move(*split);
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
  const Lookup ranks(impl_->ranks);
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
