// Call-log appends from several threads, paging and lookup on a large and a
// small log, and the token estimate over mixed Chinese and English text.
//
//   ./build/ailog_bench
//
// Prints the append rate, then the benchmarks: paging the newest 20 entries and
// looking up the oldest by id on a 100-entry and a 100,000-entry log of the same
// run (the two should cost the same), and the token estimate in bytes per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "filestore/ailog.h"
#include "filestore/store.h"
#include "filestore/tokens.h"
#include "util/id.h"

namespace {

namespace fsys = std::filesystem;

std::unique_ptr<filestore::FileStore> g_store;
fsys::path g_dir;

// A call of typical size: a system prompt, a user prompt and an answer, about 3 KB.
filestore::AILogEntry TypicalEntry(int64_t n) {
  filestore::AILogEntry e;
  e.id = "entry-" + std::to_string(n);
  e.provider_id = "provider-1";
  e.model = "deepseek-chat";
  std::string system = "你是一位擅长悬疑题材的网络小说作家。请根据大纲与人物设定续写章节，保持文风一致。";
  std::string user;
  for (int i = 0; i < 8; ++i) user += "第" + std::to_string(i) + "段：林雨推开门，the rain kept falling on the old town. ";
  e.request.messages = std::vector<filestore::AILogMessage>{{"system", system}, {"user", user}};
  e.request.options.temperature = 0.7;
  e.request.options.max_tokens = 4096;
  e.response.content = user.substr(0, 600);
  e.response.done = true;
  e.response.prompt_tokens = 812;
  e.response.completion_tokens = 240;
  e.response.total_tokens = 1052;
  e.response.duration_ms = 5310;
  e.metadata.source_type = "chapter_generation";
  e.metadata.chapter_num = static_cast<int64_t>(n % 300);
  return e;
}

// Appends `total` entries to the novel's log from `threads` threads; gives entries per second.
double Fill(const std::string& novel_id, int64_t total, int threads) {
  std::atomic<int64_t> next{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (;;) {
        int64_t n = next.fetch_add(1);
        if (n >= total) return;
        auto e = TypicalEntry(n);
        auto w = filestore::GetAILogger(*g_store, novel_id);
        if (!w || !(*w)->Log(e)) {
          std::fprintf(stderr, "append failed\n");
          std::abort();
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total) / secs;
}

const char* LogOf(int64_t entries) { return entries == 100 ? "small" : "large"; }

void BM_PageNewest20(benchmark::State& state) {
  const std::string novel = LogOf(state.range(0));
  for (auto _ : state) {
    auto page = filestore::ReadAILogsReverse(*g_store, novel, 20, 0);
    if (!page || page->size() != 20) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_PageNewest20)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_LookupOldest(benchmark::State& state) {
  const std::string novel = LogOf(state.range(0));
  for (auto _ : state) {
    auto e = filestore::GetAILogByID(*g_store, novel, "entry-0");
    if (!e) state.SkipWithError("not found");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_LookupOldest)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_EstimateTokens10MB(benchmark::State& state) {
  std::string text;
  const std::string para =
      "夜色沉沉，城市的霓虹在雨中晕开。Detective Lin walked through the narrow alley, counting 3 steps "
      "at a time. 她想起十年前的那个夜晚——一切都从那封信开始。\n";
  while (text.size() < 10 * 1024 * 1024) text += para;
  int64_t tokens = 0;
  for (auto _ : state) {
    tokens = filestore::estimateTokens(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_EstimateTokens10MB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_dir = fsys::temp_directory_path() / ("ailog-bench-" + util::GenerateID());
  auto fs = filestore::FileStore::Open(g_dir.string());
  if (!fs) {
    std::fprintf(stderr, "store: %s\n", fs.error().message.c_str());
    return 1;
  }
  g_store = std::move(*fs);
  double rate = Fill("large", 100000, 8);
  Fill("small", 100, 8);
  std::printf("append: 100000 entries from 8 threads: %.0f entries/s (log %.1f MB)\n", rate,
              static_cast<double>(fsys::file_size(filestore::GetAILogsPath(*g_store, "large"))) / (1 << 20));
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_store.reset();
  std::error_code ec;
  fsys::remove_all(g_dir, ec);
  return 0;
}
