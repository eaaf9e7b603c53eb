// One round of the tool-calling loop in which the model asks for eight
// query_chapters calls on a generated novel of 2000 chapters (about 3000
// Chinese characters each, in 10 volumes), then answers; against eight direct
// ListChapters calls on the same novel (one after the other, and side by side
// as the loop runs its calls). The model is an in-process scripted one, so the
// figures are the loop's and the tools' own cost.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ai/scripted_model.h"
#include "ai/agents/tool_loop.h"
#include "ai/tools/store.h"
#include "ai/tools/query.h"
#include "ai/tools/toolsets.h"
#include "big_novel.h"
#include "filestore/chapters.h"
#include "support/test_app.h"

namespace {

using bench_corpus::kChapters;
using bench_corpus::kCharsPerChapter;
using bench_corpus::kVolumes;

constexpr int kCalls = 8;

struct Corpus {
  bench_corpus::Corpus* novel = nullptr;  // the generated novel in the test application's store
  filestore::FileStore* fs = nullptr;
  std::unique_ptr<ai::tools::FileStoreAdapter> store;
  std::string novel_id;
};

Corpus* g_corpus = nullptr;

Corpus* Build() {
  auto* c = new Corpus;
  c->novel = bench_corpus::Build();
  c->fs = c->novel->fs;
  c->store = std::make_unique<ai::tools::FileStoreAdapter>(*c->fs);
  c->novel_id = c->novel->novel_id;
  return c;
}

// One loop round: the model asks for kCalls query_chapters calls, then answers.
void LoopRound() {
  auto script = std::make_shared<ai::testing::Script>();
  std::vector<ai::testing::Piece> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(ai::testing::Call(i, "c" + std::to_string(i), "query_chapters", "{}"));
  script->replies.push_back(calls);
  script->replies.push_back({ai::testing::Text("完")});
  ai::testing::ScriptedModel model(script);
  auto tools = ai::tools::BuildQueryTools(g_corpus->store.get());
  auto descriptions = ai::tools::GetQueryToolInfos(ai::CallContext::Background(), tools);
  auto by_name = ai::tools::ToolsByName(ai::CallContext::Background(), tools);
  std::vector<ai::ModelMessage> messages(1);
  messages[0].Role = "user";
  messages[0].Content = "列出章节";
  size_t result_bytes = 0;
  auto r = ai::RunToolCallingLoop(ai::CallContext::Background(), model, messages, *descriptions, *by_name,
                                  g_corpus->novel_id, nullptr, 2, nullptr, false, ai::LogContext{});
  if (!r || r->Messages.size() != 2 + kCalls + 1) {
    std::fprintf(stderr, "loop round failed\n");
    std::exit(1);
  }
  for (const auto& m : r->Messages) result_bytes += m.Content.size();
  benchmark::DoNotOptimize(result_bytes);
}

void DirectCalls() {
  for (int i = 0; i < kCalls; ++i) {
    auto list = filestore::ListChapters(*g_corpus->fs, g_corpus->novel_id);
    if (!list || list->size() != kChapters) std::exit(1);
    benchmark::DoNotOptimize(list);
  }
}

// The same eight tool calls invoked one after the other, without the loop.
void ToolCalls() {
  ai::tools::QueryChaptersTool tool(g_corpus->store.get());
  const std::string args = "{\"novel_id\":\"" + g_corpus->novel_id + "\"}";
  for (int i = 0; i < kCalls; ++i) {
    auto r = tool.Invoke(ai::CallContext::Background(), args);
    if (!r || r->size() < 1000) std::exit(1);
    benchmark::DoNotOptimize(r);
  }
}

// Eight direct listings side by side, one thread each, as the loop runs its calls.
void ParallelDirectCalls() {
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([] {
      auto list = filestore::ListChapters(*g_corpus->fs, g_corpus->novel_id);
      if (!list || list->size() != kChapters) std::exit(1);
      benchmark::DoNotOptimize(list);
    });
  }
  for (auto& t : threads) t.join();
}

void BM_EightQueryChaptersToolCalls(benchmark::State& state) {
  for (auto _ : state) ToolCalls();
}
BENCHMARK(BM_EightQueryChaptersToolCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EightParallelListChapters(benchmark::State& state) {
  for (auto _ : state) ParallelDirectCalls();
}
BENCHMARK(BM_EightParallelListChapters)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoopRoundEightQueryChapters(benchmark::State& state) {
  for (auto _ : state) LoopRound();
}
BENCHMARK(BM_LoopRoundEightQueryChapters)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EightDirectListChapters(benchmark::State& state) {
  for (auto _ : state) DirectCalls();
}
BENCHMARK(BM_EightDirectListChapters)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU time of the whole process (every thread), in seconds.
double ProcessCPU() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Ratios {
  double wall = 0, cpu = 0;
};

// The medians of `b`'s wall and CPU time (the process's, all threads) over `a`'s, the two taken
// in turns so that a change of the machine's load does not tilt the ratio.
Ratios Paired(int rounds, void (*a)(), void (*b)());

Ratios Paired(int rounds, void (*a)(), void (*b)()) {
  using clock = std::chrono::steady_clock;
  std::vector<double> wall, cpu;
  for (int i = 0; i < rounds; ++i) {
    double c0 = ProcessCPU();
    auto t0 = clock::now();
    a();
    auto t1 = clock::now();
    double c1 = ProcessCPU();
    b();
    auto t2 = clock::now();
    double c2 = ProcessCPU();
    wall.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
    if (c1 > c0) cpu.push_back((c2 - c1) / (c1 - c0));
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return Ratios{wall[wall.size() / 2], cpu.empty() ? 0 : cpu[cpu.size() / 2]};
}

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fprintf(stderr, "generating %d chapters of %d characters in %d volumes...\n", kChapters, kCharsPerChapter,
               kVolumes);
  g_corpus = Build();
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double loop = reporter.times["BM_LoopRoundEightQueryChapters/real_time"];
  double direct = reporter.times["BM_EightDirectListChapters/real_time"];
  std::printf("\nloop round, %d query_chapters calls: %.2f ms\n%d direct ListChapters calls: %.2f ms\n", kCalls, loop,
              kCalls, direct);
  double tools = reporter.times["BM_EightQueryChaptersToolCalls/real_time"];
  double parallel = reporter.times["BM_EightParallelListChapters/real_time"];
  std::printf("%d query_chapters calls one after the other: %.2f ms\n%d direct ListChapters calls side by side: %.2f ms\n",
              kCalls, tools, kCalls, parallel);
  if (direct > 0) std::printf("loop round / direct calls: %.2f (goal: at most 1.3)\n", loop / direct);
  if (parallel > 0) std::printf("loop round / direct calls side by side: %.2f\n", loop / parallel);
  Ratios loop_direct = Paired(15, DirectCalls, LoopRound);
  std::printf("loop round / direct calls, taken in turns (median of 15 rounds): %.2f wall time, %.2f CPU time\n",
              loop_direct.wall, loop_direct.cpu);
  Ratios side = Paired(15, DirectCalls, ParallelDirectCalls);
  std::printf("direct calls side by side / one after the other (median of 15 rounds): %.2f wall time, %.2f CPU time\n",
              side.wall, side.cpu);
  Ratios loop_side = Paired(15, ParallelDirectCalls, LoopRound);
  std::printf("loop round / direct calls side by side (median of 15 rounds): %.2f wall time, %.2f CPU time\n",
              loop_side.wall, loop_side.cpu);
  benchmark::Shutdown();
  delete g_corpus->novel;
  delete g_corpus;
  testing_support::StopTestAppEngine();
  return 0;
}
