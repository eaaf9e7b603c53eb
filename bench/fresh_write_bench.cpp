// Lookups and saves right after a bulk write, as after a book import: a novel whose chapters the
// store has just appended (in runs, as the import appends them) is looked up and saved at once,
// while its files are seconds old. A novel of 4,000 chapters against one of 100, written and
// measured in alternating rounds (small, big, small, ...); the figures are the medians of the
// rounds. Then the same two novels once their files are older than the index's racy window.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "big_novel.h"
#include "filestore/chapter_appender.h"
#include "filestore/chapter_edit.h"
#include "filestore/chapter_index.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/totals.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace {

using clock_type = std::chrono::steady_clock;
using filestore::FileStore;

struct Written {
  std::unique_ptr<testing_support::TempDir> dir;
  std::unique_ptr<FileStore> fs;
  std::string novel_id, last_id;
};

// A novel of n chapters appended as the import appends them, its totals refreshed at the end.
Written Write(int n) {
  Written w;
  w.dir = std::make_unique<testing_support::TempDir>("quillory-fresh-bench");
  auto fs = FileStore::Open(w.dir->Sub("data"));
  if (!fs) std::abort();
  w.fs = std::move(*fs);
  filestore::Novel novel;
  novel.title = "导入";
  if (!filestore::CreateNovel(*w.fs, novel)) std::abort();
  w.novel_id = novel.id;
  filestore::ChapterAppender appender(*w.fs, novel.id);
  const std::string text = bench_corpus::ChineseText(3000, 1);
  for (int at = 0; at < n;) {
    std::vector<filestore::Chapter> run;
    for (int k = 0; k < 32 && at < n; ++k, ++at) {
      filestore::Chapter ch;
      ch.title = "第" + std::to_string(at + 1) + "章";
      ch.content = text;
      ch.word_count = filestore::CountWords(text);
      ch.index = at + 1;
      ch.status = "imported";
      run.push_back(std::move(ch));
    }
    util::Status error;
    if (appender.AddRun(run, error) != run.size()) std::abort();
    w.last_id = run.back().id;
  }
  if (!filestore::RefreshNovelStats(*w.fs, novel.id)) std::abort();
  return w;
}

// Microseconds per lookup of the last chapter (median of `times`).
double LookupMicros(Written& w, int times) {
  std::vector<double> us;
  for (int i = 0; i < times; ++i) {
    auto t0 = clock_type::now();
    auto ch = filestore::GetChapter(*w.fs, w.novel_id, w.last_id);
    auto t1 = clock_type::now();
    if (!ch) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// Microseconds per save of the last chapter, with its disk syncs (median of `times`).
double SaveMicros(Written& w, int times) {
  std::vector<double> us;
  const std::string texts[2] = {bench_corpus::ChineseText(3000, 2), bench_corpus::ChineseText(3001, 3)};
  for (int i = 0; i < times; ++i) {
    filestore::ChapterEdit edit;
    edit.keep = filestore::ChapterEdit::Keep::kWhenTextChanges;
    edit.change = [&](filestore::Chapter& c) {
      c.content = texts[i % 2];
      c.word_count = filestore::CountWords(c.content);
      return util::Status{};
    };
    auto t0 = clock_type::now();
    if (!filestore::EditChapter(*w.fs, w.novel_id, w.last_id, edit)) std::abort();
    auto t1 = clock_type::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  constexpr int kSmall = 100, kBig = 4000, kRounds = 5;
  std::vector<double> get_small, get_big, save_small, save_big;
  std::vector<Written> last;
  for (int r = 0; r < kRounds; ++r) {
    for (int n : {kSmall, kBig}) {
      Written w = Write(n);
      // At once: the files are younger than the index's racy window.
      auto written_at = clock_type::now();
      double get = LookupMicros(w, 20);
      double save = SaveMicros(w, 5);
      double age = std::chrono::duration<double>(clock_type::now() - written_at).count();
      (n == kSmall ? get_small : get_big).push_back(get);
      (n == kSmall ? save_small : save_big).push_back(save);
      std::fprintf(stderr, "round %d, %d chapters: lookup %.1f us, save %.1f us (measured within %.2f s of the write)\n",
                   r + 1, n, get, save, age);
      if (r == kRounds - 1) last.push_back(std::move(w));
    }
  }
  std::printf("right after a bulk write (medians of %d alternating rounds):\n", kRounds);
  std::printf("  lookup of the last chapter: %.1f us at %d chapters, %.1f us at %d; %d / %d: %.2f\n", Median(get_small),
              kSmall, Median(get_big), kBig, kBig, kSmall, Median(get_big) / Median(get_small));
  std::printf("  save of the last chapter:   %.1f us at %d chapters, %.1f us at %d; %d / %d: %.2f\n", Median(save_small),
              kSmall, Median(save_big), kBig, kBig, kSmall, Median(save_big) / Median(save_small));
  // The same novels once their files are older than the racy window.
  std::this_thread::sleep_for(std::chrono::nanoseconds(filestore::kRacyWindowNanos + 200'000'000));
  std::vector<double> sg, bg;
  for (int r = 0; r < kRounds; ++r) {
    sg.push_back(LookupMicros(last[0], 20));
    bg.push_back(LookupMicros(last[1], 20));
  }
  std::printf("settled (files older than the racy window):\n");
  std::printf("  lookup of the last chapter: %.1f us at %d chapters, %.1f us at %d; %d / %d: %.2f\n", Median(sg), kSmall,
              Median(bg), kBig, kBig, kSmall, Median(bg) / Median(sg));
  return 0;
}
