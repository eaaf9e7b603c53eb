// Opening the store over a big data folder, with and without the leftovers of cut creates: a novel
// of 2,000 chapters in 10 volumes (about 3,000 Chinese characters each), as a writer's folder is at
// every start; the opening's look for leftovers alone; then the same folder with the
// leftovers of imports cut by power losses (chapter folders with an empty "snapshots" folder and no
// "content.md", their ids in the volume's order: 45, about what one cut leaves, and 5,435, what 120
// cuts left when nothing mended them), which the opening removes: the figure is the opening that
// mends them, the leftovers made anew (and synced) before each opening and not timed.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "big_novel.h"
#include "filestore/chapters.h"
#include "filestore/mend_creates.h"
#include "filestore/novels.h"
#include "filestore/volumes.h"
#include "support/temp_dir.h"
#include "util/fileio.h"
#include "util/id.h"

namespace {

using filestore::FileStore;

constexpr int kVolumes = 10;
constexpr int kChapters = 2000;

struct Folder {
  std::unique_ptr<testing_support::TempDir> dir;
  std::string data;
  std::string novel_id;
  std::string volume_id;  // the last volume
};

Folder Make() {
  Folder f;
  f.dir = std::make_unique<testing_support::TempDir>("quillory-open-bench");
  f.data = f.dir->Sub("data");
  auto fs = FileStore::Open(f.data);
  if (!fs) std::abort();
  filestore::Novel novel;
  novel.title = "基准";
  if (!filestore::CreateNovel(**fs, novel)) std::abort();
  f.novel_id = novel.id;
  for (int v = 0; v < kVolumes; ++v) {
    filestore::Volume vol;
    vol.novel_id = novel.id;
    vol.volume_num = v + 1;
    vol.title = "第" + std::to_string(v + 1) + "卷";
    if (!filestore::CreateVolume(**fs, vol)) std::abort();
    f.volume_id = vol.id;
    std::vector<filestore::Chapter> run;
    for (int i = 0; i < kChapters / kVolumes; ++i) {
      filestore::Chapter ch;
      ch.novel_id = novel.id;
      ch.volume_id = vol.id;
      ch.title = "第" + std::to_string(v * (kChapters / kVolumes) + i + 1) + "章";
      ch.content = bench_corpus::ChineseText(3000, i);
      ch.word_count = filestore::CountWords(ch.content);
      ch.summary = "本章概要";
      if (!filestore::CreateChapter(**fs, ch, "")) std::abort();
    }
  }
  return f;
}

Folder& Big() {
  static Folder* f = new Folder(Make());
  return *f;
}

void BM_OpenBigFolder(benchmark::State& state) {
  Folder& f = Big();
  for (auto _ : state) {
    auto fs = FileStore::Open(f.data);
    if (!fs) std::abort();
    benchmark::DoNotOptimize(fs);
  }
}
BENCHMARK(BM_OpenBigFolder)->Unit(benchmark::kMillisecond);

// The opening's look for leftovers of cut creates alone, on the folder with none.
void BM_MendStepWithNothingToMend(benchmark::State& state) {
  Folder& f = Big();
  auto fs = FileStore::Open(f.data);
  if (!fs) std::abort();
  for (auto _ : state) filestore::MendCutCreates(**fs);
}
BENCHMARK(BM_MendStepWithNothingToMend)->Unit(benchmark::kMillisecond);

// The leftovers of cut imports: folders without their file, named by the order.
void MakeLeftovers(Folder& f, int leftovers) {
  auto fs = FileStore::Open(f.data);
  if (!fs) std::abort();
  auto vol = filestore::GetVolume(**fs, f.novel_id, f.volume_id);
  if (!vol) std::abort();
  for (int i = 0; i < leftovers; ++i) {
    const std::string id = util::GenerateID();
    const std::string dir = filestore::GetChapterPath(**fs, f.novel_id, f.volume_id, id);
    if (::mkdir(dir.c_str(), 0755) != 0 || ::mkdir((dir + "/snapshots").c_str(), 0755) != 0) std::abort();
    vol->chapter_orders.push_back(id);
  }
  if (!filestore::writeVolumeMeta(**fs, *vol)) std::abort();
}

void BM_OpenMendingCutImports(benchmark::State& state) {
  Folder& f = Big();
  for (auto _ : state) {
    state.PauseTiming();
    MakeLeftovers(f, static_cast<int>(state.range(0)));
    // On disk before the opening, as a power cut leaves them.
    if (!util::SyncFileSystemOf(f.data)) std::abort();
    state.ResumeTiming();
    auto fs = FileStore::Open(f.data);
    if (!fs) std::abort();
    benchmark::DoNotOptimize(fs);
  }
}
BENCHMARK(BM_OpenMendingCutImports)->Arg(45)->Arg(5435)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
