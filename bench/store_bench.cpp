// The chapter store on a generated novel of 2000 chapters of about 3000
// Chinese characters each, in 10 volumes: the listing, the lookup of the last
// chapter, and reading the same files raw (open, read, close each), with the
// ratio of the listing to the raw read; then the same listing and a chapter
// save over HTTP against the real server, with the ratio of the HTTP listing
// to the store-level one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "api/hooks.h"
#include "big_novel.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/volumes.h"
#include "support/http_client.h"
#include "support/test_app.h"
#include "util/fileio.h"
#include "util/id.h"
#include "api/app.h"
#include "ws/hub.h"

namespace {

using filestore::FileStore;

using bench_corpus::Build;
using bench_corpus::ChineseText;
using bench_corpus::Corpus;
using bench_corpus::kChapters;
using bench_corpus::kCharsPerChapter;
using bench_corpus::kVolumes;

Corpus* g_corpus = nullptr;

void BM_ListChapters(benchmark::State& state) {
  for (auto _ : state) {
    auto list = filestore::ListChapters(*g_corpus->fs, g_corpus->novel_id);
    if (!list || list->size() != kChapters) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListChapters)->Unit(benchmark::kMillisecond);

void BM_GetLastChapter(benchmark::State& state) {
  for (auto _ : state) {
    auto ch = filestore::GetChapter(*g_corpus->fs, g_corpus->novel_id, g_corpus->last_chapter_id);
    if (!ch || ch->index != kChapters) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(ch);
  }
}
BENCHMARK(BM_GetLastChapter)->Unit(benchmark::kMillisecond);

size_t RawReadAll() {
  size_t total = 0;
  for (const auto& f : g_corpus->files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char chunk[16384];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) total += static_cast<size_t>(n);
    ::close(fd);
  }
  return total;
}

void BM_RawReadSameFiles(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RawReadAll());
}
BENCHMARK(BM_RawReadSameFiles)->Unit(benchmark::kMillisecond);

void BM_HttpListChapters(benchmark::State& state) {
  testing_support::HttpClient client(testing_support::StartTestApp().base_url);
  std::string path = "/api/novels/" + g_corpus->novel_id + "/chapters";
  for (auto _ : state) {
    auto r = client.Get(path);
    if (r.status != 200) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HttpListChapters)->Unit(benchmark::kMillisecond);

void BM_HttpSaveChapter(benchmark::State& state) {
  testing_support::HttpClient client(testing_support::StartTestApp().base_url);
  std::string path = "/api/novels/" + g_corpus->novel_id + "/chapters/" + g_corpus->last_chapter_id;
  std::string bodies[2] = {"{\"title\":\"末章\",\"content\":\"" + ChineseText(3000, 1) + "\"}",
                           "{\"title\":\"末章\",\"content\":\"" + ChineseText(3000, 2) + "\"}"};
  for (std::string& b : bodies) {
    std::string esc;
    for (char ch : b) esc += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    b = esc;
  }
  int i = 0;
  for (auto _ : state) {
    auto r = client.Put(path, bodies[i++ % 2], {{"Content-Type", "application/json"}});
    if (r.status != 200) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_HttpSaveChapter)->Unit(benchmark::kMillisecond);

// The listing and the raw read taken in turns, so that a change of the machine's load between the
// two benchmarks does not tilt their ratio: the median of the rounds' ratios.
double PairedRatio(int rounds) {
  using clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = clock::now();
    benchmark::DoNotOptimize(RawReadAll());
    auto t1 = clock::now();
    auto list = filestore::ListChapters(*g_corpus->fs, g_corpus->novel_id);
    auto t2 = clock::now();
    benchmark::DoNotOptimize(list);
    ratios.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

// Keeps the mean real time of each benchmark for the closing summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;  // in the benchmark's unit (ms)
};

// The time the disk syncs add to one chapter file's write: the median of writes taken in turns
// with and without them, in milliseconds.
std::pair<double, double> SyncedAndUnsyncedWrite(const std::string& dir, int rounds) {
  std::string text(kCharsPerChapter * 3, 'x');
  std::vector<double> synced, plain;
  auto time_one = [&](bool sync) {
    auto start = std::chrono::steady_clock::now();
    if (sync) {
      (void)util::WriteFileAtomic(dir + "/content.md", text);
    } else {
      // The same write without its syncs: a temporary file written and renamed into place.
      std::ofstream(dir + "/.content.md.plain", std::ios::binary) << text;
      std::filesystem::rename(dir + "/.content.md.plain", dir + "/content.md");
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (int i = 0; i < rounds; ++i) {
    synced.push_back(time_one(true));
    plain.push_back(time_one(false));
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(synced), median(plain)};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fprintf(stderr, "generating %d chapters of %d characters in %d volumes...\n", kChapters, kCharsPerChapter,
               kVolumes);
  g_corpus = Build();
  // The save is measured without the AI hooks behind it.
  testing_support::StartTestApp().app->SetHooks(api::ChapterHooks{});
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double list = reporter.times["BM_ListChapters"];
  double get = reporter.times["BM_GetLastChapter"];
  double raw = reporter.times["BM_RawReadSameFiles"];
  std::printf("\nListChapters: %.2f ms\nGetChapter (last): %.2f ms\nraw read of the same %zu files: %.2f ms\n",
              list, get, g_corpus->files.size(), raw);
  if (raw > 0) std::printf("ListChapters / raw read: %.2f (goal: at most 2)\n", list / raw);
  std::printf("ListChapters / raw read, taken in turns (median of 30 rounds): %.2f\n", PairedRatio(30));
  double http_list = reporter.times["BM_HttpListChapters"];
  double http_save = reporter.times["BM_HttpSaveChapter"];
  std::printf("GET /api/novels/:id/chapters: %.2f ms\nPUT /api/novels/:id/chapters/:chapter_id: %.2f ms\n",
              http_list, http_save);
  if (list > 0) std::printf("HTTP listing / ListChapters: %.2f (goal: at most 1.5)\n", http_list / list);
  {
    std::string dir = testing_support::StartTestApp().home + "/sync-bench";
    std::filesystem::create_directories(dir);
    auto [synced, plain] = SyncedAndUnsyncedWrite(dir, 50);
    std::printf("chapter file write: %.3f ms synced, %.3f ms without syncs; added save latency: %.3f ms\n", synced,
                plain, synced - plain);
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(testing_support::StartTestApp().home);
  return 0;
}
