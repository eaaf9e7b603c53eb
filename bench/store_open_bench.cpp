// Opening the store on a big data folder: a novel of 2000 chapters of about 3000 Chinese
// characters each in 10 volumes (as in the store benchmarks), written through the store into a
// folder of its own, then opened again and again, as a start opens it. It uses the store alone,
// so that the same program can be built against an earlier build of the store to compare.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "filestore/volumes.h"
#if __has_include("filestore/stale_totals.h")
#include "filestore/stale_totals.h"
#define QUILLORY_HAS_STALE_TOTALS 1
#endif

namespace {

constexpr int kVolumes = 10;
constexpr int kChapters = 2000;
constexpr int kCharsPerChapter = 3000;

std::string ChineseText(int n, int seed) {
  static const char* kChars[] = {"天", "地", "玄", "黄", "宇", "宙", "洪", "荒", "日", "月", "盈", "昃",
                                 "辰", "宿", "列", "张", "寒", "来", "暑", "往", "，", "。"};
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += kChars[(i * 7 + seed) % 22];
    if (i % 60 == 59) s += "\n";
  }
  return s;
}

std::string g_dir;

void Build() {
  char tmpl[] = "/tmp/quillory-open-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) std::exit(1);
  g_dir = std::string(tmpl) + "/data";
  auto fs = filestore::FileStore::Open(g_dir);
  if (!fs) std::exit(1);
  filestore::Novel n;
  n.title = "基准";
  if (!filestore::CreateNovel(**fs, n)) std::exit(1);
  for (int v = 0; v < kVolumes; ++v) {
    filestore::Volume vol;
    vol.novel_id = n.id;
    vol.volume_num = v + 1;
    vol.title = "第" + std::to_string(v + 1) + "卷";
    if (!filestore::CreateVolume(**fs, vol)) std::exit(1);
    for (int i = 0; i < kChapters / kVolumes; ++i) {
      filestore::Chapter ch;
      ch.novel_id = n.id;
      ch.volume_id = vol.id;
      ch.title = "第" + std::to_string(v * (kChapters / kVolumes) + i + 1) + "章";
      ch.content = ChineseText(kCharsPerChapter, i);
      ch.word_count = filestore::CountWords(ch.content);
      ch.summary = "本章概要";
      if (auto st = filestore::CreateChapter(**fs, ch, ""); !st) {
        std::fprintf(stderr, "create: %s\n", st.error().message.c_str());
        std::exit(1);
      }
    }
  }
}

void BM_OpenBigDataFolder(benchmark::State& state) {
  for (auto _ : state) {
    auto fs = filestore::FileStore::Open(g_dir);
    if (!fs) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(fs);
  }
}
BENCHMARK(BM_OpenBigDataFolder)->Unit(benchmark::kMillisecond);

#ifdef QUILLORY_HAS_STALE_TOTALS
// The opening's check of every novel's totals against its chapters, alone (they agree: nothing is
// written).
void BM_StaleTotalsStep(benchmark::State& state) {
  auto fs = filestore::FileStore::Open(g_dir);
  if (!fs) state.SkipWithError("open failed");
  for (auto _ : state) filestore::RefreshStaleTotals(**fs);
}
BENCHMARK(BM_StaleTotalsStep)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

int main(int argc, char** argv) {
  Build();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(g_dir).parent_path(), ec);
  return 0;
}
