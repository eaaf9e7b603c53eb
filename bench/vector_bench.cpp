// The semantic index's search: 10,000 chunks of 1536 dimensions (VECTOR_BENCH_CHUNKS sets another
// number) searched for the best 10, one thread. Prints the time to open the index and decode its stored vectors, the resident memory
// the decoded copy adds, the time of one search, and, when faiss is installed, the time of
// faiss's exact inner-product index (IndexFlatIP) over the same vectors with the comparison of
// the ten ids found.
//
// The vectors are what a provider sends: single-precision values written in their shortest
// decimal form, read as doubles. faiss gets the single-precision values, normalised, so that its
// inner product is the cosine similarity that the index computes.
//
// Last, a rebuild of a 2,000-chapter novel through the vector store (chapters of four paragraphs
// of 250 characters, a chunk each, embedded by an in-process client that answers 1,536 numbers per
// text): its time and the peak resident memory it adds to the process.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/vectorstore/index.h"
#include "ai/vectorstore/vector_store.h"
#include "big_novel.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "support/temp_dir.h"

#ifdef QUILLORY_WITH_FAISS
#include <faiss/IndexFlat.h>
#include <omp.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using ai::vectorstore::VectorChunk;
using ai::vectorstore::VectorIndex;

int ChunkCount() {
  const char* env = std::getenv("VECTOR_BENCH_CHUNKS");
  return env && std::atoi(env) > 0 ? std::atoi(env) : 10000;
}
const int kChunks = ChunkCount();
constexpr int kDims = 1536;
constexpr int kTopK = 10;
constexpr int kQueries = 20;

double Ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

long ResidentKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The CPU time of the process so far (user and system, every thread).
double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A float written in its shortest form, read back as a double.
double AsSent(float f) { return std::stod(fmt::format("{}", f)); }

std::vector<float> RandomUnit(std::mt19937& rng) {
  std::normal_distribution<float> dist;
  std::vector<float> v(kDims);
  double n = 0;
  for (auto& x : v) {
    x = dist(rng);
    n += static_cast<double>(x) * x;
  }
  const float inv = static_cast<float>(1 / std::sqrt(n));
  for (auto& x : v) x *= inv;
  return v;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- the rebuild ----

constexpr int kRebuildChapters = 2000;
constexpr int kRebuildChapterChars = 1000;
constexpr int kRebuildParagraphs = 4;  // a chunk each

long StatusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  }
  return -1;
}

// Sets the peak resident memory back to what is resident now ("5" to clear_refs).
bool ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// Numbers as a provider sends them (about ten significant digits), from a seed of the text.
struct BenchEmbedder : ai::vectorstore::Embedder {
  util::Result<std::vector<ai::vectorstore::Embedding>> EmbedStrings(const ai::CallContext&,
                                                                     const std::vector<std::string>& texts) override {
    std::vector<ai::vectorstore::Embedding> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
      uint64_t x = std::hash<std::string>{}(t) | 1;
      ai::vectorstore::Embedding v(kDims);
      for (auto& d : v) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        d = static_cast<double>(static_cast<int64_t>(x % 100000001) - 50000000) / 1e9;
      }
      out.push_back(std::move(v));
    }
    return out;
  }
};

int RebuildBench() {
  testing_support::TempDir dir("vector-rebuild-bench");
  auto fs = filestore::FileStore::Open(dir.Sub("data"));
  if (!fs) {
    std::printf("cannot open the store: %s\n", fs.error().message.c_str());
    return 1;
  }
  auto st = (*fs)->UpdateConfig([](filestore::AppConfig& c) -> util::Status {
    filestore::AIProvider p;
    p.id = "bench";
    p.name = "bench";
    p.baseUrl = "http://127.0.0.1:9/v1";
    p.apiKey = "sk-bench";
    p.isActive = true;
    filestore::AIModel m;
    m.id = m.name = "embed";
    m.type = "embedding";
    p.models = std::vector<filestore::AIModel>{m};
    c.providers = {p};
    return {};
  });
  filestore::Novel novel;
  novel.title = "重建";
  if (st) st = filestore::CreateNovel(**fs, novel);
  for (int i = 0; st && i < kRebuildChapters; ++i) {
    filestore::Chapter ch;
    ch.novel_id = novel.id;
    ch.title = "第" + std::to_string(i + 1) + "章";
    for (int k = 0; k < kRebuildParagraphs; ++k) {
      if (k) ch.content += "\n\n";
      ch.content += bench_corpus::ChineseText(kRebuildChapterChars / kRebuildParagraphs, i * kRebuildParagraphs + k);
    }
    st = filestore::CreateChapter(**fs, ch, "");
  }
  if (!st) {
    std::printf("cannot make the novel: %s\n", st.error().message.c_str());
    return 1;
  }
  ai::vectorstore::StoreOptions opts;
  opts.embedder_factory = [](const ai::vectorstore::EmbedderSettings&)
      -> util::Result<std::shared_ptr<ai::vectorstore::Embedder>> {
    return std::shared_ptr<ai::vectorstore::Embedder>(std::make_shared<BenchEmbedder>());
  };
  auto vs = ai::vectorstore::VectorStore::NewVectorStore(fs->get(), opts);
  if (!vs) {
    std::printf("cannot open the vector store: %s\n", vs.error().message.c_str());
    return 1;
  }
  malloc_trim(0);
  const long rss_before = StatusKB("VmRSS:");
  const bool reset = ResetPeak();
  auto t0 = Clock::now();
  auto rebuilt = (*vs)->IndexAllChapters(ai::CallContext::Background(), novel.id);
  const double rebuild_ms = Ms(t0);
  const long peak = StatusKB("VmHWM:");
  if (!rebuilt) {
    std::printf("the rebuild failed: %s\n", rebuilt.error().message.c_str());
    return 1;
  }
  const auto meta = (*vs)->GetMetadata(novel.id);
  std::printf("rebuild of %d chapters (%lld chunks of %d dimensions): %.1f s; peak resident memory added: %.0f MB "
              "(resident before %.0f MB)%s\n",
              kRebuildChapters, meta ? static_cast<long long>(meta->ChunkCount) : -1LL, kDims, rebuild_ms / 1000,
              static_cast<double>(peak - rss_before) / 1024, static_cast<double>(rss_before) / 1024,
              reset ? "" : " [the peak could not be reset: it is the process's peak]");
  (*vs)->Close();
  return 0;
}

}  // namespace

int main() {
  std::mt19937 rng(42);
  std::vector<float> flat;  // the single-precision vectors, row after row
  flat.reserve(static_cast<size_t>(kChunks) * kDims);
  testing_support::TempDir dir("vector-bench");
  const std::string path = dir.Sub("vectorstore/index.db");
  {
    auto idx = VectorIndex::NewVectorIndex(path);
    if (!idx) {
      std::printf("cannot open the index: %s\n", idx.error().message.c_str());
      return 1;
    }
    std::vector<VectorChunk> batch;
    for (int i = 0; i < kChunks; ++i) {
      std::vector<float> f = RandomUnit(rng);
      VectorChunk c;
      c.ID = std::to_string(i);
      c.NovelID = "bench";
      c.ChapterID = "chapter-" + std::to_string(i / 20);
      c.ChunkIndex = i % 20;
      c.Content = std::to_string(i);
      c.Vector.reserve(kDims);
      for (float x : f) c.Vector.push_back(AsSent(x));
      flat.insert(flat.end(), f.begin(), f.end());
      batch.push_back(std::move(c));
      if (batch.size() == 500) {
        if (auto st = (*idx)->UpsertChunks(batch); !st) {
          std::printf("cannot store the chunks: %s\n", st.error().message.c_str());
          return 1;
        }
        batch.clear();
      }
    }
  }
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < kQueries; ++q) queries.push_back(RandomUnit(rng));
  malloc_trim(0);

  // Opening: the schema script, then the first search, which decodes every stored vector.
  const long rss_before = ResidentKB();
  auto t0 = Clock::now();
  auto opened = VectorIndex::NewVectorIndex(path);
  if (!opened) return 1;
  VectorIndex& idx = **opened;
  const double open_ms = Ms(t0);
  std::vector<double> q0;
  for (float x : queries[0]) q0.push_back(AsSent(x));
  const double cpu0 = ProcessCpuMs();
  t0 = Clock::now();
  auto first = idx.Search(q0, "bench", kTopK);
  const double first_ms = Ms(t0);
  const double first_cpu_ms = ProcessCpuMs() - cpu0;
  if (!first || first->size() != kTopK) {
    std::printf("search failed\n");
    return 1;
  }
  const long rss_after = ResidentKB();

  std::vector<std::vector<std::string>> ours(kQueries);
  std::vector<double> ours_ms;
  for (int round = 0; round < 3; ++round) {
    for (int q = 0; q < kQueries; ++q) {
      std::vector<double> qd;
      for (float x : queries[q]) qd.push_back(AsSent(x));
      t0 = Clock::now();
      auto r = idx.Search(qd, "bench", kTopK);
      ours_ms.push_back(Ms(t0));
      ours[q].clear();
      for (const auto& hit : *r) ours[q].push_back(hit.Content);
    }
  }
  const double ours_median = Median(ours_ms);
  const double ours_best = *std::min_element(ours_ms.begin(), ours_ms.end());
  std::printf("vector index over %d chunks of %d dimensions (stored as JSON in SQLite, %.0f MB file)\n", kChunks,
              kDims, static_cast<double>(std::ifstream(path, std::ios::ate | std::ios::binary).tellg()) / 1e6);
  std::printf("open: %.1f ms; first search with decoding of every vector: %.0f ms (CPU time of all threads %.0f ms); "
              "resident memory added: %.0f MB (decoded copy %.0f MB)\n",
              open_ms, first_ms, first_cpu_ms, static_cast<double>(rss_after - rss_before) / 1024,
              static_cast<double>(idx.CachedBytes()) / 1e6);
  std::printf("search top %d, one thread: median %.2f ms, best %.2f ms over %zu searches\n", kTopK, ours_median,
              ours_best, ours_ms.size());

  // A chapter re-indexed through the same index changes the decoded copy in place.
  {
    std::vector<VectorChunk> chapter;
    for (int k = 0; k < 20; ++k) {
      VectorChunk c;
      c.ID = "again-" + std::to_string(k);
      c.NovelID = "bench";
      c.ChapterID = "chapter-0";
      c.ChunkIndex = k;
      c.Content = "again";
      for (float x : RandomUnit(rng)) c.Vector.push_back(AsSent(x));
      chapter.push_back(std::move(c));
    }
    t0 = Clock::now();
    if (auto st = idx.ReplaceChapterChunks("chapter-0", chapter); !st) {
      std::printf("re-indexing failed: %s\n", st.error().message.c_str());
      return 1;
    }
    const double write_ms = Ms(t0);
    t0 = Clock::now();
    auto after = idx.Search(q0, "bench", kTopK);
    std::printf("re-indexing one chapter of 20 chunks: %.1f ms; the next search: %.2f ms (no decoding again)\n",
                write_ms, Ms(t0));
    if (!after) return 1;
  }

#ifdef QUILLORY_WITH_FAISS
  omp_set_num_threads(1);
  faiss::IndexFlatIP flat_ip(kDims);
  flat_ip.add(kChunks, flat.data());
  std::vector<double> faiss_ms;
  int same = 0;
  for (int round = 0; round < 3; ++round) {
    for (int q = 0; q < kQueries; ++q) {
      std::vector<float> dist(kTopK);
      std::vector<faiss::Index::idx_t> labels(kTopK);
      t0 = Clock::now();
      flat_ip.search(1, queries[q].data(), kTopK, dist.data(), labels.data());
      faiss_ms.push_back(Ms(t0));
      if (round == 0) {
        std::vector<std::string> ids;
        for (auto l : labels) ids.push_back(std::to_string(l));
        if (ids == ours[q]) ++same;
      }
    }
  }
  const double faiss_median = Median(faiss_ms);
  std::printf("faiss IndexFlatIP, one thread: median %.2f ms, best %.2f ms; speed of the index against faiss: %.2fx "
              "(goal >= 0.5x); identical top-%d ids for %d of %d queries\n",
              faiss_median, *std::min_element(faiss_ms.begin(), faiss_ms.end()), faiss_median / ours_median, kTopK,
              same, kQueries);
#else
  std::printf("faiss is not installed: the comparison with IndexFlatIP is skipped\n");
#endif
  opened->reset();  // the decoded copy goes before the rebuild is measured
  return RebuildBench();
}
