// Listing the assets of a novel with 2000 assets of every type, and finding
// the assets a 10,000-character text names, beside the raw read of the same
// files (folder listing and whole-file reads, no parsing) as the yardstick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "filestore/assets.h"
#include "filestore/novels.h"
#include "filestore/scenes.h"
#include "util/fileio.h"
#include "util/id.h"

namespace {

namespace fsys = std::filesystem;
using filestore::Asset;
using filestore::FileStore;

constexpr int kAssets = 2000;
// Assets take these types in turn, so of 2000 the first five types get 286 each and the last two
// 285.
const char* const kTypes[] = {"character", "faction", "location", "item", "quest", "background", "setting"};

// Builds the novel on disk and the text to search. The random generator has a fixed seed and is
// drawn from in a fixed order, so names and texts are the same in each run; adding a draw anywhere
// changes all that follow. Only the generated ids and the times differ.
struct Fixture {
  std::string root;
  std::unique_ptr<FileStore> fs;
  std::string novel = util::GenerateID();
  std::vector<std::string> names;
  std::string text;

  Fixture() {
    root = (fsys::temp_directory_path() / ("assets-bench-" + util::GenerateID())).string();
    fs = std::move(*FileStore::Open(root));
    // Assets are made only for a novel that is there.
    filestore::Novel n;
    n.id = novel;
    n.title = "书";
    if (!filestore::CreateNovel(*fs, n)) std::abort();
    std::mt19937 rng(7);
    const std::u32string han = U"天地玄黄宇宙洪荒日月盈昃辰宿列张寒来暑往秋收冬藏闰余成岁律吕调阳云腾致雨露结为霜金生丽水玉出昆冈";
    // Draws n characters and encodes them as UTF-8 by hand. U+5929 becomes E5 A4 A9: the top 4
    // bits, then two groups of 6. The branches cover U+0080 to U+FFFF, so a character outside that
    // range must not be added to the list.
    auto word = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) {
        char32_t c = han[rng() % han.size()];
        std::string u;
        if (c < 0x800) {
          u += static_cast<char>(0xC0 | (c >> 6));
        } else {
          u += static_cast<char>(0xE0 | (c >> 12));
          u += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        u += static_cast<char>(0x80 | (c & 0x3F));
        s += u;
      }
      return s;
    };
    for (int i = 0; i < kAssets; ++i) {
      Asset a;
      a.novel_id = novel;
      a.type = kTypes[i % std::size(kTypes)];
      // Three random characters may repeat, so the index is added to keep the names distinct.
      a.name = word(3) + std::to_string(i);
      a.sub_type = i % 3 ? "配角" : "主角";
      a.description = word(80);
      a.current_status = word(30);
      a.is_active = i % 2 == 0;
      a.content = word(200);
      // Only characters carry relations and three history entries, which makes their records
      // larger to parse than those of the other types. The detail path is just computed and
      // stored; no detail file is written here.
      if (a.type == "character") {
        a.relations = R"([{"target_id":"x","relation_type":"friend","note":""}])";
        for (int h = 0; h < 3; ++h) {
          filestore::HistoricalIndex hi;
          hi.chapter_id = util::GenerateID();
          hi.chapter_title = "第" + std::to_string(h + 1) + "章";
          hi.summary = word(40);
          hi.detail_path = filestore::GetHistoricalDetailPath(*fs, novel, "a", hi.chapter_id);
          hi.created_at = util::Time::Now();
          a.historical_indexes.push_back(hi);
        }
      }
      if (!filestore::CreateAsset(*fs, a)) std::abort();
      names.push_back(a.name);
    }
    // 10,000 characters of text naming about one asset in twenty.
    size_t chars = 0;
    while (chars < 10000) {
      // True about once in eight steps, so on average some 35 characters of filler stand between
      // two names. Names are drawn with repetition.
      if (rng() % 8 == 0) {
        text += names[rng() % names.size()];
        chars += 4;
      } else {
        text += word(5);
        chars += 5;
      }
    }
  }
  ~Fixture() { fsys::remove_all(root); }
};

// Built on the first call and removed at exit. Whoever calls first pays for creating 2000 assets,
// so main calls it before anything is timed.
Fixture& F() {
  static Fixture f;
  return f;
}

// Does the least file work a listing needs: walk each asset folder, then read each file whole. The
// byte total gives the callers a result to hold on to, so the reads count as used.
size_t RawRead() {
  size_t bytes = 0;
  const std::string base = filestore::GetAssetsPath(*F().fs, F().novel);
  for (const auto& folder : filestore::AssetFolders()) {
    std::error_code ec;
    std::vector<std::string> files;
    // A folder that cannot be opened sets ec and counts as empty. Stepping with increment(ec) ends
    // the walk on an error instead of throwing.
    for (fsys::directory_iterator it(base + "/" + folder, ec); !ec && it != fsys::directory_iterator();
         it.increment(ec)) {
      files.push_back(it->path().string());
    }
    for (const auto& p : files) {
      // A file that cannot be read adds nothing to the total and does not stop the pass.
      if (auto t = util::ReadFile(p)) bytes += t->size();
    }
  }
  return bytes;
}

void BM_RawRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RawRead());
}
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond);

// The result is destroyed inside the loop, so the time includes freeing the assets as well as
// reading and parsing them.
void BM_ListAssets(benchmark::State& state) {
  for (auto _ : state) {
    auto r = filestore::ListAssets(*F().fs, F().novel);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListAssets)->Unit(benchmark::kMillisecond);

void BM_ExtractSceneAssets(benchmark::State& state) {
  for (auto _ : state) {
    auto r = filestore::ExtractSceneAssets(*F().fs, F().novel, F().text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExtractSceneAssets)->Unit(benchmark::kMillisecond);

// Takes a copy to sort and needs at least one value. For the 40 rounds main asks for, it gives the
// 21st smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The raw read, the listing and the extraction taken in turn, round after round, so that a change
// in the machine's load (it is shared) tilts no ratio: the medians of the times and of the ratios.
struct Rounds {
  // The first three are milliseconds; the ratios are multiples of the raw read of the same round.
  double raw, list, extract, list_ratio, extract_ratio;
};

Rounds TakeRounds(int rounds) {
  using clock = std::chrono::steady_clock;
  auto ms = [](clock::time_point a, clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::vector<double> raw, list, extract, list_ratio, extract_ratio;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = clock::now();
    benchmark::DoNotOptimize(RawRead());
    auto t1 = clock::now();
    benchmark::DoNotOptimize(filestore::ListAssets(*F().fs, F().novel));
    // Each time stamp ends one step and starts the next. The temporary result is destroyed before
    // the stamp is taken, so freeing it is charged to the step that made it.
    auto t2 = clock::now();
    benchmark::DoNotOptimize(filestore::ExtractSceneAssets(*F().fs, F().novel, F().text));
    auto t3 = clock::now();
    raw.push_back(ms(t0, t1));
    list.push_back(ms(t1, t2));
    extract.push_back(ms(t2, t3));
    // Dividing within the round cancels a load that slows both: 30 ms over 20 ms and 60 ms over 40
    // ms are both 1.5.
    list_ratio.push_back(list.back() / raw.back());
    extract_ratio.push_back(extract.back() / raw.back());
  }
  return {Median(raw), Median(list), Median(extract), Median(list_ratio), Median(extract_ratio)};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Comes before the fixture, so a mistyped option ends the program without building the novel.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  F();
  // The listing writes a few log lines per call; keep them out of the figures.
  std::fflush(stderr);
  FILE* saved = std::freopen("/dev/null", "w", stderr);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Measured apart from the registered benchmarks, which run one after another and so may each
  // meet a different load.
  Rounds r = TakeRounds(40);
  (void)saved;
  std::printf("%d assets, in turns (median of 40 rounds): raw read %.2f ms, ListAssets %.2f ms (%.2fx), "
              "ExtractSceneAssets of %zu bytes %.2f ms (%.2fx) (goal <= 2x)\n",
              kAssets, r.raw, r.list, r.list_ratio, F().text.size(), r.extract, r.extract_ratio);
  return 0;
}
