#include "ai/vectorstore/index.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "util/fileio.h"

namespace ai::vectorstore {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kLanes = 8;       // rows scored side by side, one lane each
constexpr size_t kPageBlocks = 8;  // blocks of a page added after the first read

const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS chunks (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL,
    chapter_id TEXT NOT NULL,
    chapter_title TEXT NOT NULL DEFAULT '',
    chapter_index INTEGER NOT NULL DEFAULT 0,
    chunk_index INTEGER NOT NULL DEFAULT 0,
    content TEXT NOT NULL,
    vector BLOB NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_chunks_novel_id ON chunks(novel_id);
CREATE INDEX IF NOT EXISTS idx_chunks_chapter_id ON chunks(chapter_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_chunks_chapter_chunk ON chunks(chapter_id, chunk_index);
CREATE TABLE IF NOT EXISTS index_metadata (
    novel_id TEXT PRIMARY KEY,
    last_indexed_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    chunk_count INTEGER NOT NULL DEFAULT 0,
    version TEXT NOT NULL DEFAULT '1.0'
);
)";

const char* const kUpsert =
    "INSERT INTO chunks (id, novel_id, chapter_id, chapter_title, chapter_index, chunk_index, content, vector, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET content = excluded.content, vector = excluded.vector, "
    "updated_at = excluded.updated_at";
const char* const kUpsertMetadata =
    "INSERT INTO index_metadata (novel_id, last_indexed_at, chunk_count, version) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(novel_id) DO UPDATE SET last_indexed_at = excluded.last_indexed_at, "
    "chunk_count = excluded.chunk_count, version = excluded.version";

// The staging table of rebuilds, in the connection's temporary database (a file of its own that
// SQLite removes with the connection; the page cache keeps it off the heap). Rows of several
// rebuilds under way are told apart by their number.
const char* const kStagingSchema = R"(
CREATE TEMP TABLE IF NOT EXISTS staged_chunks (
    rebuild INTEGER NOT NULL,
    id TEXT NOT NULL,
    novel_id TEXT NOT NULL,
    chapter_id TEXT NOT NULL,
    chapter_title TEXT NOT NULL,
    chapter_index INTEGER NOT NULL,
    chunk_index INTEGER NOT NULL,
    content TEXT NOT NULL,
    vector BLOB NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)";
const char* const kStage =
    "INSERT INTO temp.staged_chunks (rebuild, id, novel_id, chapter_id, chapter_title, chapter_index, chunk_index, "
    "content, vector, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The staged rows in their order, with the upsert's rule for an id already stored.
const char* const kUnstage =
    "INSERT INTO main.chunks (id, novel_id, chapter_id, chapter_title, chapter_index, chunk_index, content, vector, "
    "created_at, updated_at) SELECT id, novel_id, chapter_id, chapter_title, chapter_index, chunk_index, content, "
    "vector, created_at, updated_at FROM temp.staged_chunks WHERE rebuild = ? ORDER BY rowid "
    "ON CONFLICT(id) DO UPDATE SET content = excluded.content, vector = excluded.vector, "
    "updated_at = excluded.updated_at";

std::string TimeText(const util::Time& t) { return t.FormatNano(); }

util::Time ParseTimeText(const std::string& s) {
  if (auto t = util::Time::Parse(s)) return *t;
  return {};
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// a·b over the positions in order, for kLanes rows at once: each lane is one row's running sum,
// so every row's sum is added up in the same order as a plain loop would.
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));

#define QUILLORY_DOT_BLOCKS_BODY                                                  \
  size_t b = 0;                                                                 \
  for (; b + 1 < blocks; b += 2) {                                              \
    const double* x = data + b * dim * kLanes;                                  \
    const double* y = x + dim * kLanes;                                         \
    Lanes acc0 = {}, acc1 = {};                                                 \
    for (size_t d = 0; d < dim; ++d) {                                          \
      Lanes vx, vy;                                                             \
      std::memcpy(&vx, x + d * kLanes, sizeof(Lanes));                          \
      std::memcpy(&vy, y + d * kLanes, sizeof(Lanes));                          \
      Lanes p0 = q[d] * vx;                                                     \
      Lanes p1 = q[d] * vy;                                                     \
      acc0 += p0;                                                               \
      acc1 += p1;                                                               \
    }                                                                           \
    std::memcpy(out + b * kLanes, &acc0, sizeof(Lanes));                        \
    std::memcpy(out + (b + 1) * kLanes, &acc1, sizeof(Lanes));                  \
  }                                                                             \
  for (; b < blocks; ++b) {                                                     \
    const double* x = data + b * dim * kLanes;                                  \
    Lanes acc = {};                                                             \
    for (size_t d = 0; d < dim; ++d) {                                          \
      Lanes vx;                                                                 \
      std::memcpy(&vx, x + d * kLanes, sizeof(Lanes));                          \
      Lanes p = q[d] * vx;                                                      \
      acc += p;                                                                 \
    }                                                                           \
    std::memcpy(out + b * kLanes, &acc, sizeof(Lanes));                         \
  }

// One body compiled for three instruction sets; the widest the processor has is chosen on first
// use (a plain function pointer, so that no resolver runs before the program starts).
using DotFn = void (*)(const double*, size_t, const double*, size_t, double*);
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx512f"))) void DotBlocksAVX512(const double* q, size_t dim, const double* data,
                                                        size_t blocks, double* out) {
  QUILLORY_DOT_BLOCKS_BODY
}
__attribute__((target("avx2"))) void DotBlocksAVX2(const double* q, size_t dim, const double* data, size_t blocks,
                                                   double* out) {
  QUILLORY_DOT_BLOCKS_BODY
}
#endif
void DotBlocksBase(const double* q, size_t dim, const double* data, size_t blocks, double* out) {
  QUILLORY_DOT_BLOCKS_BODY
}
#undef QUILLORY_DOT_BLOCKS_BODY

void DotBlocks(const double* q, size_t dim, const double* data, size_t blocks, double* out) {
  static const DotFn fn = []() -> DotFn {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return &DotBlocksAVX512;
    if (__builtin_cpu_supports("avx2")) return &DotBlocksAVX2;
#endif
    return &DotBlocksBase;
  }();
  fn(q, dim, data, blocks, out);
}

double SumSquares(const double* v, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += v[i] * v[i];
  return s;
}

}  // namespace

// ---- records ----

util::json::Ordered ToJSON(const VectorChunk& c) {
  util::json::Ordered o = util::json::Ordered::object();
  o["id"] = c.ID;
  o["novel_id"] = c.NovelID;
  o["chapter_id"] = c.ChapterID;
  o["chapter_title"] = c.ChapterTitle;
  o["chapter_index"] = c.ChapterIndex;
  o["chunk_index"] = c.ChunkIndex;
  o["content"] = c.Content;
  o["created_at"] = c.CreatedAt.FormatNano();
  o["updated_at"] = c.UpdatedAt.FormatNano();
  return o;
}

util::json::Ordered ToJSON(const SearchResult& r) {
  util::json::Ordered o = util::json::Ordered::object();
  o["chapter_id"] = r.ChapterID;
  o["chapter_title"] = r.ChapterTitle;
  o["chapter_index"] = r.ChapterIndex;
  o["content"] = r.Content;
  o["similarity"] = r.Similarity;
  o["chunk_index"] = r.ChunkIndex;
  if (!r.Summary.empty()) o["summary"] = r.Summary;
  return o;
}

util::json::Ordered ToJSON(const IndexMetadata& m) {
  util::json::Ordered o = util::json::Ordered::object();
  o["novel_id"] = m.NovelID;
  o["last_indexed_at"] = m.LastIndexedAt.FormatNano();
  o["chunk_count"] = m.ChunkCount;
  o["version"] = m.Version;
  return o;
}

double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double aa = 0, ab = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    aa += a[i] * a[i];
    ab += a[i] * b[i];
    bb += b[i] * b[i];
  }
  if (aa == 0 || bb == 0) return 0;
  return ab / (std::sqrt(aa) * std::sqrt(bb));
}

util::Result<std::string> EncodeVector(const std::vector<double>& v) {
  std::string out;
  out.reserve(v.size() * 22 + 2);
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) {
      return util::Fail(fmt::format("json: unsupported value: {}", v[i]));
    }
    if (i) out += ',';
    out += util::json::FormatDouble(v[i]);
  }
  out += ']';
  return out;
}

namespace {

// Reads one JSON number at s[i..]: digits with an optional fraction and exponent. Short
// decimals (at most 15 significant digits and a small power of ten) are computed exactly as one
// correctly rounded product or quotient of two exact doubles; the rest go to from_chars.
bool ReadNumber(std::string_view s, size_t& i, double& out) {
  const size_t start = i;
  size_t p = i;
  bool neg = false;
  if (p < s.size() && s[p] == '-') {
    neg = true;
    ++p;
  }
  uint64_t mant = 0;
  int digits = 0, exp10 = 0;
  bool any = false;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
    any = true;
    if (mant == 0 && s[p] == '0') {
      ++p;
      continue;
    }
    if (digits < 19) {
      mant = mant * 10 + static_cast<uint64_t>(s[p] - '0');
      ++digits;
    } else {
      ++exp10;
      digits = 99;
    }
    ++p;
  }
  if (p < s.size() && s[p] == '.') {
    ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      any = true;
      if (mant == 0 && s[p] == '0') {
        --exp10;
      } else if (digits < 19) {
        mant = mant * 10 + static_cast<uint64_t>(s[p] - '0');
        ++digits;
        --exp10;
      } else {
        digits = 99;
      }
      ++p;
    }
  }
  bool exp_ok = true;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    bool eneg = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) eneg = s[p++] == '-';
    int e = 0;
    bool edig = false;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      edig = true;
      if (e < 100000) e = e * 10 + (s[p] - '0');
      ++p;
    }
    if (!edig) return false;
    exp10 += eneg ? -e : e;
    exp_ok = e < 100000;
  }
  if (!any) return false;
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (exp_ok && digits <= 15 && exp10 >= -22 && exp10 <= 22) {
    double d = static_cast<double>(mant);
    d = exp10 < 0 ? d / kPow10[-exp10] : d * kPow10[exp10];
    out = neg ? -d : d;
    i = p;
    return true;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(s.data() + start, s.data() + p, d);
  if (ec != std::errc() || end != s.data() + p || !std::isfinite(d)) return false;
  out = d;
  i = p;
  return true;
}

}  // namespace

namespace {

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// ReadNumber for the form a stored vector's numbers take: an optional minus, digits and an
// optional fraction, at most 15 significant digits, no exponent. Gives the same value by the same
// computation; any other form goes to ReadNumber.
inline bool ReadPlainNumber(std::string_view s, size_t& i, double& out) {
  const char* const end = s.data() + s.size();
  const char* q = s.data() + i;
  const bool neg = q < end && *q == '-';
  q += neg;
  const char* const first = q;
  while (q < end && *q == '0') ++q;  // zeros before the first significant digit
  uint64_t mant = 0;
  const char* const sig = q;
  while (q < end && IsDigit(*q)) mant = mant * 10 + static_cast<uint64_t>(*q++ - '0');
  ptrdiff_t digits = q - sig;
  bool any = q > first;
  ptrdiff_t fraction = 0;
  if (q < end && *q == '.') {
    ++q;
    const char* const f = q;
    if (mant == 0) {
      while (q < end && *q == '0') ++q;
    }
    const char* const fs = q;
    while (q < end && IsDigit(*q)) mant = mant * 10 + static_cast<uint64_t>(*q++ - '0');
    digits += q - fs;
    fraction = q - f;
    any = any || q > f;
  }
  if (!any || digits > 15 || fraction > 22 || (q < end && (*q == 'e' || *q == 'E'))) return ReadNumber(s, i, out);
  const double d = static_cast<double>(mant) / kExactPow10[fraction];
  out = neg ? -d : d;
  i = static_cast<size_t>(q - s.data());
  return true;
}

// ---- the common form, read sixteen bytes at a time ----
//
// What a provider's vectors turn into is almost always a run of numbers like "-0.0123456789,":
// a minus or not, digits with a point among them or not, at most 15 digits in all, a comma right
// after. Such a number is read whole from the 16 bytes that end at its comma, and the next one is
// found from a mask of the commas, so that no number waits for the one before it to be read
// character by character. Its value is the same correctly rounded quotient of two exact doubles
// that ReadPlainNumber computes; any other form is left to ReadPlainNumber.
#if defined(__SSE2__)

// For k = 0..16: the top k of 16 bytes.
alignas(16) constexpr auto kTopBytes = [] {
  std::array<std::array<uint8_t, 16>, 17> t{};
  for (unsigned k = 0; k <= 16; ++k) {
    for (unsigned b = 16 - k; b < 16; ++b) t[k][b] = 0xFF;
  }
  return t;
}();

inline __m128i TopBytes(unsigned k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(kTopBytes[k].data())); }

// The number from p to the comma at e, when it has the common form. Reads p[0] and the 16 bytes
// before e.
inline bool ReadCommonNumber(const char* p, const char* e, double& out) {
  const uint64_t neg = *p == '-';
  p += neg;
  const ptrdiff_t len = e - p;
  if (len < 1 || len > 16) return false;
  const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e - 16));
  const __m128i values = _mm_sub_epi8(text, _mm_set1_epi8('0'));
  const auto digits = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(values, _mm_set1_epi8(9)), values)));
  const unsigned number = (0xFFFFu << (16 - len)) & 0xFFFFu;  // the number's bytes: the top len
  const unsigned others = ~digits & number;
  __m128i d = values;
  unsigned count = static_cast<unsigned>(len), fraction = 0;
  if (len >= 3 && p[0] == '0' && p[1] == '.' && others == 1u << (17 - len)) {
    // "0." and digits, the form of nearly every value of a vector of unit length: the digits after
    // the point are all the number's, and the two bytes before them drop out as leading zeros.
    count = fraction = static_cast<unsigned>(len - 2);
  } else if (others) {
    // One point, with a digit before it and one after it; the digits before it move up one byte.
    const auto point = static_cast<unsigned>(__builtin_ctz(others));
    const auto points = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8('.'))));
    if (others != (1u << point) || !(points & others) || point == 16 - count || point == 15) return false;
    const __m128i after = TopBytes(15 - point);
    d = _mm_or_si128(_mm_and_si128(after, values), _mm_andnot_si128(after, _mm_slli_si128(values, 1)));
    --count;
    fraction = 15 - point;
  }
  if (count > 15) return false;
  d = _mm_and_si128(d, TopBytes(count));  // the bytes below read as leading zeros
  // Sixteen digits, the first in the lowest byte: pairs, fours, then two runs of eight.
  const __m128i zero = _mm_setzero_si128();
  const __m128i ten_one = _mm_set1_epi32(0x0001000A);
  const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(d, zero), ten_one),
                                        _mm_madd_epi16(_mm_unpackhi_epi8(d, zero), ten_one));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
  const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));
  const auto both = static_cast<uint64_t>(_mm_cvtsi128_si64(eights));
  const uint64_t mant = (both & 0xFFFFFFFFull) * 100000000 + (both >> 32);
  const double v = static_cast<double>(mant) / kExactPow10[fraction];
  out = std::bit_cast<double>(std::bit_cast<uint64_t>(v) | neg << 63);
  return true;
}
// Bit k: p[k] is a comma, for the 64 bytes from p.
inline uint64_t CommaMask(const char* p) {
  const __m128i comma = _mm_set1_epi8(',');
  uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)))) << (16 * k);
  }
  return m;
}
// Numbers of the common form from s[i], each straight followed by a comma, as long as they come
// (and the bytes they are read from, 16 before a number's comma to 64 after its start, lie inside
// s); gives the position after the last comma taken.
size_t ReadCommonRun(std::string_view s, size_t i, std::vector<double>& out) {
  constexpr ptrdiff_t kWindow = 64;
  const char* p = s.data() + i;
  const char* const end = s.data() + s.size();
  if (end - p < 2 * kWindow || i < 16) return i;
  const char* w = p;
  uint64_t commas = CommaMask(w);
  double batch[64];  // the values go to out a batch at a time
  size_t n = 0;
  for (;;) {
    if (commas == 0) {
      w += kWindow;
      if (end - w < 2 * kWindow || w - p > 17) break;
      commas = CommaMask(w);
      continue;
    }
    const char* const e = w + __builtin_ctzll(commas);
    if (!ReadCommonNumber(p, e, batch[n])) break;
    p = e + 1;
    commas &= commas - 1;
    if (++n == std::size(batch)) {
      out.insert(out.end(), batch, batch + n);
      n = 0;
    }
  }
  out.insert(out.end(), batch, batch + n);
  return static_cast<size_t>(p - s.data());
}

#else

size_t ReadCommonRun(std::string_view, size_t i, std::vector<double>&) { return i; }

#endif

}  // namespace

bool DecodeVectorInto(std::string_view s, std::vector<double>& out) {
  out.clear();
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && IsJSONSpace(s[i])) ++i;
  };
  skip();
  if (i >= s.size() || s[i] != '[') return false;
  ++i;
  skip();
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    for (;;) {
      i = ReadCommonRun(s, i, out);
      skip();
      if (i >= s.size()) return false;
      const char c = s[i];
      if (!(c == '-' || IsDigit(c))) return false;
      double d = 0;
      if (!ReadPlainNumber(s, i, d)) return false;
      out.push_back(d);
      if (i < s.size() && s[i] == ',') {  // the usual case: no space around the comma
        ++i;
        continue;
      }
      skip();
      if (i >= s.size()) return false;
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] == ']') {
        ++i;
        break;
      }
      return false;
    }
  }
  skip();
  return i == s.size();
}

util::Result<std::vector<double>> DecodeVector(std::string_view s) {
  std::vector<double> out;
  if (!DecodeVectorInto(s, out)) return util::Fail("vector is not a JSON array of numbers");
  return out;
}

void ExchangeOrder(std::vector<Candidate>& c, size_t positions) {
  const size_t n = c.size();
  if (n < 2) return;
  const size_t last = std::min(positions, n - 1);
  if (last == n - 1) {
    // Settling every place: with no two equal similarities the procedure gives the plain
    // descending order, which a sort reaches in n log n.
    std::vector<double> sims;
    sims.reserve(n);
    bool has_nan = false;
    for (const auto& x : c) {
      has_nan |= std::isnan(x.similarity);
      sims.push_back(x.similarity);
    }
    if (!has_nan) {
      std::sort(sims.begin(), sims.end());
      if (std::adjacent_find(sims.begin(), sims.end()) == sims.end()) {
        std::sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.similarity > b.similarity; });
        return;
      }
    }
  }
  for (size_t i = 0; i < last; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (c[j].similarity > c[i].similarity) std::swap(c[i], c[j]);
    }
  }
}

// ---- the decoded copy of one search scope ----

// Not in the anonymous namespace: the pages of VectorIndex::Snapshot hold this deleter, and g++ warns about a member of a
// type of the anonymous namespace in a file that a unit of several files includes.
//
// Pages come zeroed without a memset: a large one is mapped afresh, in huge pages where the system
// allows (on a virtual machine the first write to every fresh 4 KB page is costly: a copy of
// 100 MB took about a second in small pages and some 40 ms in huge ones), a small one comes from
// calloc.
struct PageFree {
  void* base = nullptr;     // the mapping, when mapped
  size_t mapped_bytes = 0;  // 0: from calloc
  void operator()(double* p) const {
    if (mapped_bytes) {
      ::munmap(base, mapped_bytes);
    } else {
      std::free(p);
    }
  }
};

namespace {

// Writes a zero to each page that lies wholly in [p, p + count), fresh memory of the caller's
// alone, so that the system maps them now, in huge pages where it can. Unlike
// MADV_POPULATE_WRITE this holds no lock of the whole address space: threads that start, open
// files or grow their heaps meanwhile do not wait for it.
void TouchPages(double* p, size_t count) {
  constexpr uintptr_t kPage = 4096;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(p + count) & ~(kPage - 1);
  for (uintptr_t a = begin; a < end; a += kPage) *reinterpret_cast<volatile char*>(a) = 0;
}

// A large copy's pages are mapped ahead here unless map_ahead is false (then the caller does it).
std::unique_ptr<double[], PageFree> ZeroedDoubles(size_t count, bool map_ahead = true) {
  constexpr size_t kMapFrom = size_t{4} << 20;
  constexpr size_t kHugePage = size_t{2} << 20;
  const size_t bytes = count * sizeof(double);
  if (bytes >= kMapFrom) {
    // Room to start the values on a huge page's boundary.
    const size_t mapped = bytes + kHugePage;
    void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    const auto at = (reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1);
    auto* p = reinterpret_cast<double*>(at);
#ifdef MADV_HUGEPAGE
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    // Mapped in one call, not by the first writes: first writes to fresh memory interleaved with
    // decoding on several threads cost a virtual machine far more processor time in all (decoding
    // 100,000 rows once took 24 s of it that way, against 7 s mapped ahead).
    if (map_ahead) (void)::madvise(p, bytes, MADV_POPULATE_WRITE);  // older kernels refuse it: then faulted in as filled
#endif
    return std::unique_ptr<double[], PageFree>(p, PageFree{base, mapped});
  }
  auto* p = static_cast<double*>(std::calloc(count, sizeof(double)));
  if (!p) throw std::bad_alloc();
  return std::unique_ptr<double[], PageFree>(p, PageFree{nullptr, 0});
}
}  // namespace

struct VectorIndex::Snapshot {
  struct Row {
    std::string chapter_id, chapter_title, content;
    int64_t chapter_index = 0, chunk_index = 0;
    size_t dim = 0;
    double norm2 = 0;  // b·b
    bool alive = true;  // false once its chunk is deleted (left out until the copy is rebuilt)
  };
  // The rows of one vector length, kLanes rows interleaved per block: block k holds, for each
  // position d, the values of its rows at d side by side (missing rows of the last block are 0).
  // Blocks live in pages, so that rows added later never move the ones already there.
  struct Page {
    std::unique_ptr<double[], PageFree> data;
    size_t capacity = 0;  // blocks
    size_t used = 0;      // blocks
  };
  struct Group {
    size_t dim = 0;
    std::vector<uint32_t> rows;
    std::vector<Page> pages;
  };
  std::vector<Row> rows;  // in the order the database gives them
  std::vector<Group> groups;
  std::unordered_map<size_t, size_t> group_of_dim;
  size_t dead = 0;

  // Adds a row after the others, as a newly inserted chunk comes after the stored ones.
  void Append(Row r, const std::vector<double>& vec, size_t expected_rows) {
    const double norm2 = SumSquares(vec.data(), vec.size());
    size_t lane = 0;
    double* block = Place(std::move(r), vec.size(), norm2, expected_rows, lane);
    if (block) Fill(block, lane, vec);
  }
  // Adds a row whose vector has dim values and the given b·b, and gives the block (and the lane in
  // it) that its values go to with Fill; none for an empty vector.
  double* Place(Row r, size_t dim, double norm2, size_t expected_rows, size_t& lane) {
    const auto i = static_cast<uint32_t>(rows.size());
    r.dim = dim;
    r.norm2 = norm2;
    rows.push_back(std::move(r));
    if (dim == 0) return nullptr;
    auto [it, fresh] = group_of_dim.try_emplace(dim, groups.size());
    if (fresh) groups.push_back(Group{.dim = dim, .rows = {}, .pages = {}});
    Group& grp = groups[it->second];
    const size_t k = grp.rows.size();
    if (k % kLanes == 0) {
      if (grp.pages.empty() || grp.pages.back().used == grp.pages.back().capacity) {
        // The first page of a read takes every expected row; later ones a few blocks each.
        size_t blocks = kPageBlocks;
        if (grp.pages.empty() && expected_rows > 0) blocks = std::max<size_t>(1, (expected_rows + kLanes - 1) / kLanes);
        Page page;
        page.data = ZeroedDoubles(blocks * grp.dim * kLanes);
        page.capacity = blocks;
        grp.pages.push_back(std::move(page));
      }
      ++grp.pages.back().used;
    }
    Page& page = grp.pages.back();
    lane = k % kLanes;
    grp.rows.push_back(i);
    return page.data.get() + (page.used - 1) * grp.dim * kLanes;
  }
  static void Fill(double* block, size_t lane, const std::vector<double>& vec) {
    for (size_t d = 0; d < vec.size(); ++d) block[d * kLanes + lane] = vec[d];
  }
  // Leaves out the rows of the chapter.
  void Remove(const std::string& chapter_id) {
    for (auto& r : rows) {
      if (r.alive && r.chapter_id == chapter_id) {
        r.alive = false;
        ++dead;
      }
    }
  }
  // More rows left out than kept: cheaper to read it again when next needed.
  bool Worn() const { return dead > 64 && dead * 2 > rows.size(); }
  size_t Bytes() const {
    size_t bytes = 0;
    for (const auto& g : groups) {
      bytes += g.rows.capacity() * sizeof(uint32_t);
      for (const auto& p : g.pages) bytes += p.capacity * g.dim * kLanes * sizeof(double);
    }
    for (const auto& r : rows) {
      bytes += sizeof(Row) + r.chapter_id.capacity() + r.chapter_title.capacity() + r.content.capacity();
    }
    return bytes;
  }
};

// ---- the index ----

util::Result<std::unique_ptr<VectorIndex>> VectorIndex::NewVectorIndex(const std::string& db_path) {
  const size_t slash = db_path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = util::MakeDirs(db_path.substr(0, slash), 0755); !st) {
      return util::Fail(st.error().Wrap("创建索引目录失败"));
    }
  }
  auto db = sql::Database::Open(db_path, kBusyTimeoutMs);
  if (!db) return util::Fail(db.error().Wrap("打开索引数据库失败"));
  std::unique_ptr<VectorIndex> idx(new VectorIndex());
  idx->dbPath = db_path;
  util::MutexLock g(idx->conn_mu_);  // nobody else has the index yet
  idx->db = std::move(*db);
  auto st = idx->db.Exec("PRAGMA journal_mode=WAL");
  // The staging of rebuilds goes to a file, which gives its pages back once they are unstaged.
  if (st) st = idx->db.Exec("PRAGMA temp_store = FILE");
  if (st) st = idx->db.Exec("PRAGMA temp.auto_vacuum = FULL");
  if (st) st = idx->db.Exec(kSchema);
  if (!st) {
    (void)idx->db.Close();
    return util::Fail(st.error().Wrap("创建索引表失败"));
  }
  return idx;
}

VectorIndex::~VectorIndex() = default;

void VectorIndex::invalidate() {
  util::MutexLock g(cache_mu_);
  cache_.clear();
}

util::Status VectorIndex::upsertLocked(const std::vector<VectorChunk>& chunks) {
  auto stmt = db.Prepare(kUpsert);
  if (!stmt) return util::Fail(stmt.error().Wrap("准备语句失败"));
  for (const VectorChunk& c : chunks) {
    auto vec = EncodeVector(c.Vector);
    if (!vec) return util::Fail(vec.error().Wrap("序列化向量失败"));
    stmt->Reset();
    util::Status st = stmt->BindText(1, c.ID);
    if (st) st = stmt->BindText(2, c.NovelID);
    if (st) st = stmt->BindText(3, c.ChapterID);
    if (st) st = stmt->BindText(4, c.ChapterTitle);
    if (st) st = stmt->BindInt(5, c.ChapterIndex);
    if (st) st = stmt->BindInt(6, c.ChunkIndex);
    if (st) st = stmt->BindText(7, c.Content);
    if (st) st = stmt->BindBlob(8, *vec);
    if (st) st = stmt->BindText(9, TimeText(c.CreatedAt));
    if (st) st = stmt->BindText(10, TimeText(c.UpdatedAt));
    if (st) st = stmt->Run();
    if (!st) return util::Fail(st.error().Wrap("插入chunk失败"));
  }
  return {};
}

util::Status VectorIndex::UpsertChunks(const std::vector<VectorChunk>& chunks) {
  util::WriterLock lock(mu);
  util::Status result;
  {
    util::MutexLock g(conn_mu_);
    auto tx = sql::Transaction::Begin(db);
    if (!tx) return util::Fail(tx.error().Wrap("开始事务失败"));
    result = upsertLocked(chunks);
    if (result) result = tx->Commit();
  }
  invalidate();
  return result;
}

util::Status VectorIndex::DeleteChapterChunks(const std::string& chapter_id) {
  util::WriterLock lock(mu);
  util::Status result;
  {
    util::MutexLock g(conn_mu_);
    auto stmt = db.Prepare("DELETE FROM chunks WHERE chapter_id = ?");
    if (!stmt) return util::Fail(stmt.error());
    result = stmt->BindText(1, chapter_id);
    if (result) result = stmt->Run();
  }
  if (result) {
    applyChapterChange(chapter_id, {});
  } else {
    invalidate();
  }
  return result;
}

util::Status VectorIndex::DeleteNovelChunks(const std::string& novel_id) {
  util::WriterLock lock(mu);
  util::Status result;
  {
    util::MutexLock g(conn_mu_);
    auto tx = sql::Transaction::Begin(db);
    if (!tx) return util::Fail(tx.error());
    for (const char* q : {"DELETE FROM chunks WHERE novel_id = ?", "DELETE FROM index_metadata WHERE novel_id = ?"}) {
      auto stmt = db.Prepare(q);
      if (!stmt) return util::Fail(stmt.error());
      result = stmt->BindText(1, novel_id);
      if (result) result = stmt->Run();
      if (!result) break;
    }
    if (result) result = tx->Commit();
  }
  invalidate();
  return result;
}

util::Status VectorIndex::ReplaceChapterChunks(const std::string& chapter_id, const std::vector<VectorChunk>& chunks) {
  util::WriterLock lock(mu);
  util::Status result;
  {
    util::MutexLock g(conn_mu_);
    auto tx = sql::Transaction::Begin(db);
    if (!tx) return util::Fail(tx.error().Wrap("开始事务失败").Wrap("保存索引失败"));
    auto del = db.Prepare("DELETE FROM chunks WHERE chapter_id = ?");
    if (!del) return util::Fail(del.error().Wrap("删除旧索引失败"));
    result = del->BindText(1, chapter_id);
    if (result) result = del->Run();
    if (!result) return util::Fail(result.error().Wrap("删除旧索引失败"));
    result = upsertLocked(chunks);
    if (result) result = tx->Commit();
    if (!result) result = util::Fail(result.error().Wrap("保存索引失败"));
  }
  // The chapter's rows are all new, so they come after every stored row, as a fresh read gives.
  if (result) {
    applyChapterChange(chapter_id, chunks);
  } else {
    invalidate();
  }
  return result;
}

util::Status VectorIndex::ReplaceNovelChunks(const std::string& novel_id, const std::vector<VectorChunk>& chunks,
                                             const std::vector<std::string>& keep_chapters, IndexMetadata meta) {
  auto rebuild = BeginRebuild(novel_id);
  if (!rebuild) return util::Fail(rebuild.error());
  if (auto st = (*rebuild)->Stage(chunks); !st) return st;
  return (*rebuild)->Swap(keep_chapters, std::move(meta));
}

// ---- rebuilds ----

util::Result<std::unique_ptr<VectorIndex::Rebuild>> VectorIndex::BeginRebuild(const std::string& novel_id) {
  util::MutexLock g(conn_mu_);
  util::Status st = db.Exec(kStagingSchema);
  // Staged rows are dropped as soon as they are in place; overwriting them first is wasted work.
  if (st) st = db.Exec("PRAGMA temp.secure_delete = OFF");
  if (!st) return util::Fail(st.error().Wrap("创建暂存表失败"));
  return std::unique_ptr<Rebuild>(new Rebuild(*this, novel_id, ++last_rebuild_));
}

int64_t VectorIndex::StagedChunks() {
  util::MutexLock g(conn_mu_);
  auto stmt = db.Prepare("SELECT COUNT(*) FROM temp.staged_chunks");
  if (!stmt) return 0;  // no rebuild has begun on this connection
  auto row = stmt->Step();
  return row && *row ? stmt->ColumnInt(0) : 0;
}

VectorIndex::Rebuild::~Rebuild() {
  util::MutexLock g(idx_.conn_mu_);
  auto stmt = idx_.db.Prepare("DELETE FROM temp.staged_chunks WHERE rebuild = ?");
  if (stmt && stmt->BindInt(1, id_)) (void)stmt->Run();
}

util::Status VectorIndex::Rebuild::Stage(const std::vector<VectorChunk>& chunks) {
  util::MutexLock g(idx_.conn_mu_);
  auto tx = sql::Transaction::Begin(idx_.db);
  if (!tx) return util::Fail(tx.error().Wrap("开始事务失败"));
  auto stmt = idx_.db.Prepare(kStage);
  if (!stmt) return util::Fail(stmt.error().Wrap("准备语句失败"));
  for (const VectorChunk& c : chunks) {
    auto vec = EncodeVector(c.Vector);
    if (!vec) return util::Fail(vec.error().Wrap("序列化向量失败"));
    stmt->Reset();
    util::Status st = stmt->BindInt(1, id_);
    if (st) st = stmt->BindText(2, c.ID);
    if (st) st = stmt->BindText(3, c.NovelID);
    if (st) st = stmt->BindText(4, c.ChapterID);
    if (st) st = stmt->BindText(5, c.ChapterTitle);
    if (st) st = stmt->BindInt(6, c.ChapterIndex);
    if (st) st = stmt->BindInt(7, c.ChunkIndex);
    if (st) st = stmt->BindText(8, c.Content);
    if (st) st = stmt->BindBlob(9, *vec);
    if (st) st = stmt->BindText(10, TimeText(c.CreatedAt));
    if (st) st = stmt->BindText(11, TimeText(c.UpdatedAt));
    if (st) st = stmt->Run();
    if (!st) return util::Fail(st.error().Wrap("插入chunk失败"));
  }
  if (auto st = tx->Commit(); !st) return st;
  staged_ += chunks.size();
  return {};
}

util::Status VectorIndex::Rebuild::Swap(const std::vector<std::string>& keep_chapters, IndexMetadata meta) {
  util::WriterLock lock(idx_.mu);
  util::Status result;
  {
    util::MutexLock g(idx_.conn_mu_);
    sql::Database& db = idx_.db;
    auto tx = sql::Transaction::Begin(db);
    if (!tx) return util::Fail(tx.error().Wrap("开始事务失败"));
    // The chapters whose old rows go: every chapter the novel has rows of, but those kept.
    std::vector<std::string> stored;
    {
      auto stmt = db.Prepare("SELECT DISTINCT chapter_id FROM chunks WHERE novel_id = ?");
      if (!stmt) return util::Fail(stmt.error());
      if (auto st = stmt->BindText(1, novel_id_); !st) return st;
      for (;;) {
        auto row = stmt->Step();
        if (!row) return util::Fail(row.error());
        if (!*row) break;
        stored.push_back(stmt->ColumnText(0));
      }
    }
    auto del = db.Prepare("DELETE FROM chunks WHERE novel_id = ? AND chapter_id = ?");
    if (!del) return util::Fail(del.error());
    for (const std::string& ch : stored) {
      if (std::find(keep_chapters.begin(), keep_chapters.end(), ch) != keep_chapters.end()) continue;
      del->Reset();
      result = del->BindText(1, novel_id_);
      if (result) result = del->BindText(2, ch);
      if (result) result = del->Run();
      if (!result) return result;
    }
    {
      auto ins = db.Prepare(kUnstage);
      if (!ins) return util::Fail(ins.error().Wrap("准备语句失败"));
      result = ins->BindInt(1, id_);
      if (result) result = ins->Run();
      if (!result) return util::Fail(result.error().Wrap("插入chunk失败"));
    }
    auto count = idx_.countLocked(novel_id_);
    if (!count) result = util::Fail(count.error());
    else meta.ChunkCount = *count;
    if (result) result = idx_.updateMetadataLocked(meta);
    if (result) result = tx->Commit();
  }
  idx_.invalidate();
  return result;
}

util::Result<int64_t> VectorIndex::countLocked(const std::string& novel_id) {
  auto stmt = db.Prepare("SELECT COUNT(*) FROM chunks WHERE novel_id = ?");
  if (!stmt) return util::Fail(stmt.error());
  if (auto st = stmt->BindText(1, novel_id); !st) return util::Fail(st.error());
  auto row = stmt->Step();
  if (!row) return util::Fail(row.error());
  return *row ? stmt->ColumnInt(0) : 0;
}

util::Result<int64_t> VectorIndex::GetNovelChunkCount(const std::string& novel_id) {
  util::ReaderLock lock(mu);
  util::MutexLock g(conn_mu_);
  return countLocked(novel_id);
}

util::Status VectorIndex::updateMetadataLocked(const IndexMetadata& meta) {
  auto stmt = db.Prepare(kUpsertMetadata);
  if (!stmt) return util::Fail(stmt.error());
  util::Status st = stmt->BindText(1, meta.NovelID);
  if (st) st = stmt->BindText(2, TimeText(meta.LastIndexedAt));
  if (st) st = stmt->BindInt(3, meta.ChunkCount);
  if (st) st = stmt->BindText(4, meta.Version);
  if (st) st = stmt->Run();
  return st;
}

util::Status VectorIndex::UpdateMetadata(const IndexMetadata& meta) {
  util::WriterLock lock(mu);
  util::MutexLock g(conn_mu_);
  return updateMetadataLocked(meta);
}

util::Result<IndexMetadata> VectorIndex::GetMetadata(const std::string& novel_id) {
  util::ReaderLock lock(mu);
  util::MutexLock g(conn_mu_);
  auto stmt = db.Prepare("SELECT novel_id, last_indexed_at, chunk_count, version FROM index_metadata WHERE novel_id = ?");
  if (!stmt) return util::Fail(stmt.error());
  if (auto st = stmt->BindText(1, novel_id); !st) return util::Fail(st.error());
  auto row = stmt->Step();
  if (!row) return util::Fail(row.error());
  if (!*row) return util::Fail("索引不存在", util::ErrorKind::kNotFound);
  IndexMetadata m;
  m.NovelID = stmt->ColumnText(0);
  m.LastIndexedAt = ParseTimeText(stmt->ColumnText(1));
  m.ChunkCount = stmt->ColumnInt(2);
  m.Version = stmt->ColumnText(3);
  return m;
}

util::Status VectorIndex::Close() {
  util::MutexLock g(conn_mu_);
  return db.Close();
}

size_t VectorIndex::CachedBytes() const {
  util::MutexLock g(cache_mu_);
  size_t n = 0;
  for (const auto& [k, snap] : cache_) n += snap->Bytes();
  return n;
}

namespace {

// Rows read from the database before their vectors are decoded, side by side on several threads.
constexpr size_t kDecodeBatchRows = 512;
// Fewer rows than this are decoded on the reading thread alone.
constexpr size_t kDecodeAloneRows = 64;

struct PendingRow {
  std::string chapter_id, chapter_title, content, vector_text;
  int64_t chapter_index = 0, chunk_index = 0;
  std::vector<double> vec;
  double norm2 = 0;
  bool ok = false;
  double* block = nullptr;  // where its values go, and the lane
  size_t lane = 0;
};

// Runs work(begin, end) over the rows below n in runs of whole blocks (rows of one block, which
// share cache lines, stay on one thread), on up to `threads` threads, the calling one among them.
template <class Work>
void SpreadRows(size_t n, unsigned threads, const Work& work) {
  if (threads <= 1 || n < kDecodeAloneRows) {
    work(0, n);
    return;
  }
  const size_t blocks = (n + kLanes - 1) / kLanes;
  const size_t t = std::min<size_t>(threads, blocks);
  auto range = [&](size_t k) {
    return std::pair<size_t, size_t>{std::min(n, blocks * k / t * kLanes), std::min(n, blocks * (k + 1) / t * kLanes)};
  };
  std::vector<std::thread> helpers;
  helpers.reserve(t - 1);
  for (size_t k = 1; k < t; ++k) {
    auto [b, e] = range(k);
    helpers.emplace_back(work, b, e);
  }
  auto [b, e] = range(0);
  work(b, e);
  for (auto& h : helpers) h.join();
}

}  // namespace

namespace {

// Fewer rows than this are read on the index's own connection alone.
constexpr size_t kSideBySideRows = 1024;
// Rows per reading connection at the least.
constexpr size_t kRowsPerReader = 512;
// The page cache of a reading connection, in pages: the table's path from its root to the rows.
const char* const kReaderCache = "PRAGMA cache_size = 16";

// The file's data_version on the connection (-1 when it cannot be read): it changes when another
// connection commits.
int64_t DataVersion(sql::Database& db) {
  auto stmt = db.Prepare("PRAGMA data_version");
  if (!stmt) return -1;
  auto row = stmt->Step();
  return row && *row ? stmt->ColumnInt(0) : -1;
}

}  // namespace

// The common index, every row's vector readable and of one length, read side by side: the rows'
// ids are split into runs, each run read in id order on a connection of its own and decoded
// straight into its place (the rows come in id order on one connection too, so places, values and
// norms are those of the read in one pass). Nothing (and the read in one pass goes ahead) for
// fewer rows, any other row, a failure, or a commit of another connection while the runs were
// read.
std::shared_ptr<VectorIndex::Snapshot> VectorIndex::loadSideBySide(const std::string& novel_id) {
  const int64_t version = DataVersion(db);
  if (version < 0) return nullptr;
  std::vector<int64_t> rowids;
  {
    auto stmt = novel_id.empty() ? db.Prepare("SELECT rowid FROM chunks ORDER BY rowid")
                                 : db.Prepare("SELECT rowid FROM chunks WHERE novel_id = ? ORDER BY rowid");
    if (!stmt || (!novel_id.empty() && !stmt->BindText(1, novel_id))) return nullptr;
    for (;;) {
      auto row = stmt->Step();
      if (!row) return nullptr;
      if (!*row) break;
      rowids.push_back(stmt->ColumnInt(0));
    }
  }
  const size_t n = rowids.size();
  const size_t readers =
      std::min<size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u), n / kRowsPerReader);
  if (n < kSideBySideRows || readers < 2) return nullptr;
  size_t dim = 0;
  {
    auto stmt = db.Prepare("SELECT vector FROM chunks WHERE rowid = ?");
    if (!stmt || !stmt->BindInt(1, rowids[0])) return nullptr;
    auto row = stmt->Step();
    std::vector<double> first;
    if (!row || !*row || !DecodeVectorInto(stmt->ColumnBytes(0), first) || first.empty()) return nullptr;
    dim = first.size();
  }

  auto snap = std::make_shared<Snapshot>();
  const size_t blocks = (n + kLanes - 1) / kLanes;
  Snapshot::Page page;
  // Each reader maps the pages of its own run (see read).
  page.data = ZeroedDoubles(blocks * dim * kLanes, /*map_ahead=*/false);
  page.capacity = page.used = blocks;
  double* const data = page.data.get();
  const bool mapped = page.data.get_deleter().mapped_bytes != 0;  // not from calloc
  snap->rows.resize(n);
  std::atomic<bool> failed{false};
  const std::string sql = novel_id.empty()
                              ? "SELECT rowid, chapter_id, chapter_title, chapter_index, chunk_index, content, vector "
                                "FROM chunks WHERE rowid BETWEEN ? AND ? ORDER BY rowid"
                              : "SELECT rowid, chapter_id, chapter_title, chapter_index, chunk_index, content, vector "
                                "FROM chunks WHERE rowid BETWEEN ? AND ? AND novel_id = ? ORDER BY rowid";
  // Rows [begin, end) of the ids; runs are whole blocks, so no two readers write one cache line.
  auto read = [&](size_t begin, size_t end) {
    if (begin >= end) return;
    // A row's vector is read through its overflow pages, which lie in a row in the file and are
    // each used once: they are fetched ahead many at a time, and a small page cache keeps what
    // passes through it in the processor's caches instead of filling fresh memory.
    auto conn = sql::Database::OpenReadAhead(dbPath, kBusyTimeoutMs);
    if (!conn || !conn->Exec(kReaderCache)) {
      failed = true;
      return;
    }
    auto stmt = conn->Prepare(sql);
    if (!stmt || !stmt->BindInt(1, rowids[begin]) || !stmt->BindInt(2, rowids[end - 1]) ||
        (!novel_id.empty() && !stmt->BindText(3, novel_id))) {
      failed = true;
      return;
    }
    // Fresh memory costs a virtual machine most when first touched (the host maps it too), so each
    // reader maps the pages of its own run before it decodes into them, side by side with the
    // others (the pages its run shares with a neighbour's are mapped by the first write to them).
    if (mapped) {
      const size_t first_block = begin / kLanes, end_block = (end + kLanes - 1) / kLanes;
      TouchPages(data + first_block * dim * kLanes, (end_block - first_block) * dim * kLanes);
    }
    // The rows of one block are decoded first and then written into it side by side, position
    // after position: a row written alone into its lane would touch every cache line of the block.
    std::vector<double> vecs[kLanes];
    for (auto& v : vecs) v.reserve(dim);
    size_t i = begin;
    while (i < end && !failed.load(std::memory_order_relaxed)) {
      const size_t first = i;
      for (; i < end && i - first < kLanes; ++i) {
        auto row = stmt->Step();
        if (!row || !*row || stmt->ColumnInt(0) != rowids[i]) {
          failed = true;
          return;
        }
        std::vector<double>& vec = vecs[i - first];
        if (!DecodeVectorInto(stmt->ColumnBytes(6), vec) || vec.size() != dim) {
          failed = true;
          return;
        }
        Snapshot::Row& r = snap->rows[i];
        r.chapter_id = stmt->ColumnText(1);
        r.chapter_title = stmt->ColumnText(2);
        r.chapter_index = stmt->ColumnInt(3);
        r.chunk_index = stmt->ColumnInt(4);
        r.content = stmt->ColumnText(5);
        r.dim = dim;
        r.norm2 = SumSquares(vec.data(), dim);
      }
      const size_t lanes = i - first;
      double* block = data + (first / kLanes) * dim * kLanes;
      for (size_t d = 0; d < dim; ++d) {
        for (size_t l = 0; l < lanes; ++l) block[d * kLanes + l] = vecs[l][d];
      }
    }
    if (failed.load()) return;
    auto row = stmt->Step();  // the run is read whole
    if (i != end || !row || *row) failed = true;
  };
  {
    std::vector<std::thread> helpers;
    helpers.reserve(readers - 1);
    auto run = [&](size_t k) {
      return std::pair<size_t, size_t>{std::min(n, blocks * k / readers * kLanes),
                                       std::min(n, blocks * (k + 1) / readers * kLanes)};
    };
    try {
      for (size_t k = 1; k < readers; ++k) {
        auto [b, e] = run(k);
        helpers.emplace_back(read, b, e);
      }
    } catch (const std::system_error&) {
      failed = true;  // no thread to read on: the read in one pass does it all
    }
    if (!failed) {
      auto [b, e] = run(0);
      read(b, e);
    }
    for (auto& h : helpers) h.join();
  }
  if (failed || DataVersion(db) != version) return nullptr;
  Snapshot::Group group{.dim = dim, .rows = std::vector<uint32_t>(n), .pages = {}};
  for (size_t i = 0; i < n; ++i) group.rows[i] = static_cast<uint32_t>(i);
  group.pages.push_back(std::move(page));
  snap->groups.push_back(std::move(group));
  snap->group_of_dim.emplace(dim, 0);
  return snap;
}

util::Result<std::shared_ptr<VectorIndex::Snapshot>> VectorIndex::loadSnapshot(const std::string& novel_id) {
  util::MutexLock g(conn_mu_);
  if (auto side_by_side = loadSideBySide(novel_id)) return side_by_side;
  auto snap = std::make_shared<Snapshot>();
  int64_t expected = 0;
  {
    auto count = db.Prepare(novel_id.empty() ? "SELECT COUNT(*) FROM chunks"
                                             : "SELECT COUNT(*) FROM chunks WHERE novel_id = ?");
    if (count && (novel_id.empty() || count->BindText(1, novel_id))) {
      auto row = count->Step();
      if (row && *row) expected = count->ColumnInt(0);
    }
  }
  snap->rows.reserve(static_cast<size_t>(expected));
  auto stmt = novel_id.empty()
                  ? db.Prepare("SELECT chapter_id, chapter_title, chapter_index, chunk_index, content, vector FROM chunks")
                  : db.Prepare(
                        "SELECT chapter_id, chapter_title, chapter_index, chunk_index, content, vector FROM chunks "
                        "WHERE novel_id = ?");
  if (!stmt) return util::Fail(stmt.error().Wrap("查询chunks失败"));
  if (!novel_id.empty()) {
    if (auto st = stmt->BindText(1, novel_id); !st) return util::Fail(st.error().Wrap("查询chunks失败"));
  }
  // The stored vectors are JSON text: the rows are read in batches and each batch's vectors are
  // decoded on every core, then added in the order the database gave them.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<PendingRow> batch(kDecodeBatchRows);
  size_t n = 0;
  auto flush = [&] {
    SpreadRows(n, threads, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        PendingRow& p = batch[i];
        p.ok = DecodeVectorInto(p.vector_text, p.vec);
        p.norm2 = p.ok ? SumSquares(p.vec.data(), p.vec.size()) : 0;
      }
    });
    // Places are given out in the database's order; the values are then copied side by side.
    for (size_t i = 0; i < n; ++i) {
      PendingRow& p = batch[i];
      p.block = nullptr;
      if (!p.ok) continue;  // a row whose vector cannot be read takes no part
      Snapshot::Row r;
      r.chapter_id = std::move(p.chapter_id);
      r.chapter_title = std::move(p.chapter_title);
      r.chapter_index = p.chapter_index;
      r.chunk_index = p.chunk_index;
      r.content = std::move(p.content);
      p.block = snap->Place(std::move(r), p.vec.size(), p.norm2, static_cast<size_t>(expected), p.lane);
    }
    SpreadRows(n, threads, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        if (batch[i].block) Snapshot::Fill(batch[i].block, batch[i].lane, batch[i].vec);
      }
    });
    n = 0;
  };
  for (;;) {
    auto row = stmt->Step();
    if (!row) return util::Fail(row.error().Wrap("查询chunks失败"));
    if (!*row) break;
    PendingRow& p = batch[n++];
    p.vector_text.assign(stmt->ColumnBytes(5));
    p.chapter_id = stmt->ColumnText(0);
    p.chapter_title = stmt->ColumnText(1);
    p.chapter_index = stmt->ColumnInt(2);
    p.chunk_index = stmt->ColumnInt(3);
    p.content = stmt->ColumnText(4);
    if (n == batch.size()) flush();
  }
  flush();
  return snap;
}

void VectorIndex::applyChapterChange(const std::string& chapter_id, const std::vector<VectorChunk>& added) {
  util::MutexLock g(cache_mu_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    const std::string& scope = it->first;
    Snapshot& snap = *it->second;
    snap.Remove(chapter_id);
    for (const VectorChunk& c : added) {
      if (!scope.empty() && c.NovelID != scope) continue;
      Snapshot::Row r;
      r.chapter_id = c.ChapterID;
      r.chapter_title = c.ChapterTitle;
      r.chapter_index = c.ChapterIndex;
      r.chunk_index = c.ChunkIndex;
      r.content = c.Content;
      snap.Append(std::move(r), c.Vector, 0);
    }
    it = snap.Worn() ? cache_.erase(it) : std::next(it);
  }
}

util::Result<std::shared_ptr<const VectorIndex::Snapshot>> VectorIndex::snapshot(const std::string& novel_id) {
  util::MutexLock g(cache_mu_);
  int64_t version = -1;
  {
    util::MutexLock c(conn_mu_);
    auto stmt = db.Prepare("PRAGMA data_version");
    if (!stmt) return util::Fail(stmt.error().Wrap("查询chunks失败"));
    auto row = stmt->Step();
    if (!row) return util::Fail(row.error().Wrap("查询chunks失败"));
    if (*row) version = stmt->ColumnInt(0);
  }
  // Another connection committed to the file since the copies were read.
  if (version != cache_version_) {
    cache_.clear();
    cache_version_ = version;
  }
  if (auto it = cache_.find(novel_id); it != cache_.end()) return it->second;
  auto snap = loadSnapshot(novel_id);
  if (!snap) return util::Fail(snap.error());
  cache_[novel_id] = *snap;
  return std::shared_ptr<const Snapshot>(*snap);
}

util::Result<std::vector<SearchResult>> VectorIndex::Search(const std::vector<double>& query,
                                                            const std::string& novel_id, int topK) {
  util::ReaderLock lock(mu);
  auto snap_r = snapshot(novel_id);
  if (!snap_r) return util::Fail(snap_r.error());
  const Snapshot& snap = **snap_r;

  std::vector<double> dots(snap.rows.size(), 0.0);
  std::vector<char> scored(snap.rows.size(), 0);
  const double aa = SumSquares(query.data(), query.size());
  for (const auto& g : snap.groups) {
    if (g.dim != query.size()) continue;  // another length scores 0
    const size_t blocks = (g.rows.size() + kLanes - 1) / kLanes;
    std::vector<double> out(blocks * kLanes);
    size_t first = 0;
    for (const auto& page : g.pages) {
      DotBlocks(query.data(), g.dim, page.data.get(), page.used, out.data() + first * kLanes);
      first += page.used;
    }
    for (size_t k = 0; k < g.rows.size(); ++k) {
      dots[g.rows[k]] = out[k];
      scored[g.rows[k]] = 1;
    }
  }
  std::vector<Candidate> cands;
  cands.reserve(snap.rows.size() - snap.dead);
  for (uint32_t i = 0; i < snap.rows.size(); ++i) {
    if (!snap.rows[i].alive) continue;
    const double bb = snap.rows[i].norm2;
    double sim = 0;
    if (scored[i] && aa != 0 && bb != 0) sim = dots[i] / (std::sqrt(aa) * std::sqrt(bb));
    cands.push_back(Candidate{sim, i});
  }
  const size_t n = cands.size();
  const bool all = topK <= 0 || static_cast<size_t>(topK) >= n;
  ExchangeOrder(cands, all ? n : static_cast<size_t>(topK));
  const size_t keep = all ? n : static_cast<size_t>(topK);
  std::vector<SearchResult> results;
  results.reserve(keep);
  for (size_t k = 0; k < keep; ++k) {
    const auto& r = snap.rows[cands[k].row];
    results.push_back(SearchResult{.ChapterID = r.chapter_id,
                                   .ChapterTitle = r.chapter_title,
                                   .ChapterIndex = r.chapter_index,
                                   .Content = r.content,
                                   .Similarity = cands[k].similarity,
                                   .ChunkIndex = r.chunk_index,
                                   .Summary = {}});
  }
  return results;
}

}  // namespace ai::vectorstore
