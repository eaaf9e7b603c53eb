// The chapter routes a writer hits every few seconds, through the store on novels of 100, 1,000
// and 5,000 chapters (10 volumes each, chapters of about 3,000 Chinese characters): the lookup of
// the last chapter and its save (read, snapshot, write, totals; synced as the app writes). Then the listing of a 2,000-chapter
// novel in which nothing changed, against reading its files raw (open, read, close each).
// The novels' files are older than the index's racy window when measured, as on a writer's disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "big_novel.h"
#include "filestore/chapter_edit.h"
#include "filestore/chapter_index.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/totals.h"
#include "filestore/volumes.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace {

using filestore::FileStore;

constexpr int kVolumes = 10;

struct Novel {
  std::unique_ptr<testing_support::TempDir> dir;
  std::unique_ptr<FileStore> fs;
  std::string novel_id;
  std::string last_id;
  std::vector<std::string> files;  // every file a listing reads
};

std::unique_ptr<Novel> Make(int chapters) {
  auto n = std::make_unique<Novel>();
  n->dir = std::make_unique<testing_support::TempDir>("quillory-index-bench");
  auto fs = FileStore::Open(n->dir->Sub("data"));
  if (!fs) std::abort();
  n->fs = std::move(*fs);
  filestore::Novel novel;
  novel.title = "基准";
  (void)filestore::CreateNovel(*n->fs, novel);
  n->novel_id = novel.id;
  n->files.push_back(n->fs->GetNovelPath(novel.id) + "/meta.md");
  for (int v = 0; v < kVolumes; ++v) {
    filestore::Volume vol;
    vol.novel_id = novel.id;
    vol.volume_num = v + 1;
    vol.title = "第" + std::to_string(v + 1) + "卷";
    (void)filestore::CreateVolume(*n->fs, vol);
    n->files.push_back(filestore::GetVolumePath(*n->fs, novel.id, vol.id) + "/meta.md");
    for (int i = 0; i < chapters / kVolumes; ++i) {
      filestore::Chapter ch;
      ch.novel_id = novel.id;
      ch.volume_id = vol.id;
      ch.title = "第" + std::to_string(v * (chapters / kVolumes) + i + 1) + "章";
      ch.content = bench_corpus::ChineseText(3000, i);
      ch.word_count = filestore::CountWords(ch.content);
      ch.summary = "本章概要";
      ch.status = "draft";
      if (auto st = filestore::CreateChapter(*n->fs, ch, ""); !st) {
        std::fprintf(stderr, "create: %s\n", st.error().message.c_str());
        std::exit(1);
      }
      n->last_id = ch.id;
      n->files.push_back(filestore::GetChapterPath(*n->fs, novel.id, vol.id, ch.id) + "/content.md");
    }
  }
  (void)filestore::RefreshNovelStats(*n->fs, novel.id);
  (void)util::SyncFileSystemOf(n->dir->path());
  return n;
}

std::map<int, std::unique_ptr<Novel>> g_novels;

Novel& Of(int chapters) { return *g_novels.at(chapters); }

void BM_GetLastChapter(benchmark::State& state) {
  Novel& n = Of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto ch = filestore::GetChapter(*n.fs, n.novel_id, n.last_id);
    if (!ch || ch->index != state.range(0)) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(ch);
  }
}
BENCHMARK(BM_GetLastChapter)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The chapter save's work in the store: the stored chapter read under the novel's mutex, the old
// text kept, the new one written and the totals brought in line.
void Save(Novel& n, const std::string& text) {
  filestore::ChapterEdit edit;
  edit.keep = filestore::ChapterEdit::Keep::kWhenTextOrTitleChanges;
  edit.change = [&](filestore::Chapter& c) {
    c.content = text;
    c.word_count = filestore::CountWords(text);
    c.draft.clear();
    return util::Status{};
  };
  if (!filestore::EditChapter(*n.fs, n.novel_id, n.last_id, edit)) std::abort();
}

void BM_Save(benchmark::State& state) {
  Novel& n = Of(static_cast<int>(state.range(0)));
  const std::string texts[2] = {bench_corpus::ChineseText(3000, 1), bench_corpus::ChineseText(3001, 2)};
  auto ch = filestore::GetChapter(*n.fs, n.novel_id, n.last_id);
  const std::string snapshots = filestore::GetChapterPath(*n.fs, n.novel_id, ch->volume_id, n.last_id) + "/snapshots";
  int i = 0;
  for (auto _ : state) {
    Save(n, texts[i++ % 2]);
    // A writer saves every few seconds, not hundreds of times a second: the snapshots of one
    // second, named one after another, are cleared so that their naming does not pile up.
    state.PauseTiming();
    std::filesystem::remove_all(snapshots);
    std::filesystem::create_directories(snapshots);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Save)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

size_t RawReadAll(const Novel& n) {
  size_t total = 0;
  for (const auto& f : n.files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char chunk[16384];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) total += static_cast<size_t>(got);
    ::close(fd);
  }
  return total;
}

void BM_ListChapters2000(benchmark::State& state) {
  Novel& n = Of(2000);
  for (auto _ : state) {
    auto list = filestore::ListChapters(*n.fs, n.novel_id);
    if (!list || list->size() != 2000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListChapters2000)->Unit(benchmark::kMillisecond);

void BM_RawRead2000(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RawReadAll(Of(2000)));
}
BENCHMARK(BM_RawRead2000)->Unit(benchmark::kMillisecond);

// The listing and the raw read taken in turns, so that the machine's load does not tilt their
// ratio: the median of the rounds' ratios.
double PairedRatio(int rounds) {
  using clock = std::chrono::steady_clock;
  Novel& n = Of(2000);
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = clock::now();
    benchmark::DoNotOptimize(RawReadAll(n));
    auto t1 = clock::now();
    auto list = filestore::ListChapters(*n.fs, n.novel_id);
    auto t2 = clock::now();
    benchmark::DoNotOptimize(list);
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
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fprintf(stderr, "generating novels of 100, 1000, 2000 and 5000 chapters...\n");
  for (int n : {100, 1000, 2000, 5000}) g_novels[n] = Make(n);
  // Past the racy window: an index entry younger than it is read again on every use.
  std::this_thread::sleep_for(std::chrono::nanoseconds(filestore::kRacyWindowNanos + 200'000'000));
  for (auto& [size, n] : g_novels) (void)filestore::ListChapters(*n->fs, n->novel_id);  // the index, built
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto t = [&](const std::string& name) { return reporter.times[name]; };
  std::printf("\n");
  for (const char* name : {"BM_GetLastChapter", "BM_Save"}) {
    double small = t(std::string(name) + "/100"), big = t(std::string(name) + "/5000");
    std::printf("%s: %.1f us at 100, %.1f us at 1000, %.1f us at 5000 chapters; 5000 / 100: %.2f (goal: at most 1.5)\n",
                name, small, t(std::string(name) + "/1000"), big, small > 0 ? big / small : 0.0);
  }
  double list = t("BM_ListChapters2000"), raw = t("BM_RawRead2000");
  std::printf("ListChapters of 2000 chapters, nothing changed: %.2f ms; raw read of its %zu files: %.2f ms\n", list,
              Of(2000).files.size(), raw);
  if (raw > 0) std::printf("ListChapters / raw read: %.2f (goal: at most 0.5)\n", list / raw);
  std::printf("ListChapters / raw read, taken in turns (median of 30 rounds): %.2f\n", PairedRatio(30));
  benchmark::Shutdown();
  g_novels.clear();
  return 0;
}
