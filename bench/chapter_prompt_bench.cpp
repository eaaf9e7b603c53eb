// Assembling the generate prompt of the last chapter of the 2000-chapter novel of the store
// benchmark (with learned style notes and forty active assets for the overview), against
// GetChapter of the same chapter: both times, their ratio (goal: at most 3, since the assembly
// lists the chapters once and reads no chapter text), and the prompt's size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ai/agents/chapter_agent.h"
#include "ai/prompts/manager.h"
#include "big_novel.h"
#include "filestore/assets.h"
#include "filestore/chapter_index.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "support/test_app.h"

namespace {

bench_corpus::Corpus* g_corpus = nullptr;

void AddWorld(bench_corpus::Corpus& c) {
  auto n = filestore::GetNovel(*c.fs, c.novel_id);
  n->genre = "玄幻";
  n->tags = {"热血"};
  n->auto_learn_style = true;
  (void)filestore::UpdateNovel(*c.fs, *n);
  (void)c.fs->SaveStyleFeatures(c.novel_id, "# 风格特征分析\n" + bench_corpus::ChineseText(600, 3));
  const char* types[] = {"character", "faction", "location", "item", "quest", "background"};
  for (int i = 0; i < 40; ++i) {
    filestore::Asset a;
    a.novel_id = c.novel_id;
    a.type = i < 20 ? "character" : types[i % 6];
    a.name = "资产" + std::to_string(i);
    a.description = bench_corpus::ChineseText(120, i);
    a.current_status = bench_corpus::ChineseText(40, i + 1);
    a.is_active = true;
    (void)filestore::CreateAsset(*c.fs, a);
  }
}

ai::ChapterInput LastChapterInput() {
  ai::ChapterInput in;
  in.novel_id = g_corpus->novel_id;
  in.position = bench_corpus::kChapters;
  in.title = "第" + std::to_string(bench_corpus::kChapters) + "章";
  in.word_count = 3000;
  return in;
}

ai::ChapterMessages Assemble() {
  return ai::ChapterAgent(g_corpus->fs).BuildMessages(ai::ChapterMode::Generate, LastChapterInput());
}

void BM_GetLastChapter(benchmark::State& state) {
  for (auto _ : state) {
    auto ch = filestore::GetChapter(*g_corpus->fs, g_corpus->novel_id, g_corpus->last_chapter_id);
    if (!ch || ch->index != bench_corpus::kChapters) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(ch);
  }
}
BENCHMARK(BM_GetLastChapter)->Unit(benchmark::kMillisecond);

void BM_GeneratePromptLastChapter(benchmark::State& state) {
  for (auto _ : state) {
    auto m = Assemble();
    if (m.user.size() < 100) state.SkipWithError("assembly failed");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_GeneratePromptLastChapter)->Unit(benchmark::kMillisecond);

// The two taken in turns, so that a change of the machine's load does not tilt their ratio: the
// median of the rounds' ratios.
double PairedRatio(int rounds) {
  using clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = clock::now();
    auto ch = filestore::GetChapter(*g_corpus->fs, g_corpus->novel_id, g_corpus->last_chapter_id);
    auto t1 = clock::now();
    auto m = Assemble();
    auto t2 = clock::now();
    benchmark::DoNotOptimize(ch);
    benchmark::DoNotOptimize(m);
    ratios.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;  // ms
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fprintf(stderr, "generating %d chapters of %d characters in %d volumes...\n", bench_corpus::kChapters,
               bench_corpus::kCharsPerChapter, bench_corpus::kVolumes);
  g_corpus = bench_corpus::Build();
  AddWorld(*g_corpus);
  // Past the racy window, as a writer's files are: a file or folder younger than it is read again
  // on every use.
  std::this_thread::sleep_for(std::chrono::nanoseconds(filestore::kRacyWindowNanos + 200'000'000));
  if (!ai::prompts::InitDefaultManagerFromEmbed()) std::fprintf(stderr, "templates failed to load\n");
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double get = reporter.times["BM_GetLastChapter"];
  const double prompt = reporter.times["BM_GeneratePromptLastChapter"];
  const auto m = Assemble();
  std::printf("\nGetChapter (last of %d): %.2f ms\ngenerate prompt of the last chapter: %.2f ms\n",
              bench_corpus::kChapters, get, prompt);
  if (get > 0) std::printf("prompt / GetChapter: %.2f (goal: at most 3)\n", prompt / get);
  std::printf("prompt / GetChapter, taken in turns (median of 30 rounds): %.2f\n", PairedRatio(30));
  std::printf("prompt size: system %zu bytes, user %zu bytes\n", m.system.size(), m.user.size());
  benchmark::Shutdown();
  std::filesystem::remove_all(testing_support::StartTestApp().home);
  return 0;
}
