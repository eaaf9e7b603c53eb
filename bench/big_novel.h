/*
 * Builds a repeatable novel in the test application's store and records the ids and file paths the
 * benchmarks need. Build works from the top down, novel, volume, then chapters, because each level
 * needs the id its parent got on creation.
 */
#pragma once
// The generated novel of the store benchmarks: 2000 chapters of about 3000 Chinese characters
// each, in 10 volumes, every chapter with a short summary, made through the store of the test
// application.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/volumes.h"
#include "support/test_app.h"

namespace bench_corpus {

using filestore::FileStore;

inline constexpr int kVolumes = 10;
// Keep this a multiple of kVolumes: the per-volume division drops a remainder, and fewer chapters
// would be made.
inline constexpr int kChapters = 2000;
inline constexpr int kCharsPerChapter = 3000;

struct Corpus {
  FileStore* fs = nullptr;
  std::string novel_id;
  std::string last_chapter_id;
  std::vector<std::string> files;  // every file the listing reads
};

inline std::string ChineseText(int n, int seed) {
  static const char* kChars[] = {"天", "地", "玄", "黄", "宇", "宙", "洪", "荒", "日", "月", "盈", "昃",
                                 "辰", "宿", "列", "张", "寒", "来", "暑", "往", "，", "。"};
  std::string s;
  // Three UTF-8 bytes per character plus room for newlines: for 3000, 9060 reserved and 9050 used.
  s.reserve(static_cast<size_t>(n) * 3 + n / 50);
  for (int i = 0; i < n; ++i) {
    // 7 shares no factor with 22, so all 22 entries appear before any repeats; seeds 22 apart give
    // the same text, and a negative seed could index before the table.
    s += kChars[(i * 7 + seed) % 22];
    if (i % 60 == 59) s += "\n";
  }
  return s;
}

inline Corpus* Build() {
  // Not freed here; the caller gets the pointer.
  auto* c = new Corpus;
  c->fs = testing_support::StartTestApp().store;
  filestore::Novel n;
  n.title = "基准";
  (void)filestore::CreateNovel(*c->fs, n);
  c->novel_id = n.id;
  c->files.push_back(c->fs->GetNovelPath(n.id) + "/meta.md");
  for (int v = 0; v < kVolumes; ++v) {
    filestore::Volume vol;
    vol.novel_id = n.id;
    vol.volume_num = v + 1;
    vol.title = "第" + std::to_string(v + 1) + "卷";
    (void)filestore::CreateVolume(*c->fs, vol);
    for (int i = 0; i < kChapters / kVolumes; ++i) {
      filestore::Chapter ch;
      ch.novel_id = n.id;
      ch.volume_id = vol.id;
      // Numbering runs on across volumes: v = 1, i = 0 gives 1 * 200 + 0 + 1 = 201.
      ch.title = "第" + std::to_string(v * (kChapters / kVolumes) + i + 1) + "章";
      ch.content = ChineseText(kCharsPerChapter, i);
      ch.word_count = filestore::CountWords(ch.content);
      ch.summary = "本章概要";
      ch.status = "draft";
      if (auto st = filestore::CreateChapter(*c->fs, ch, ""); !st) {
        std::fprintf(stderr, "create: %s\n", st.error().message.c_str());
        std::exit(1);
      }
      // Overwritten on each pass, so it ends as the last volume's last chapter.
      c->last_chapter_id = ch.id;
      c->files.push_back(filestore::GetChapterPath(*c->fs, n.id, vol.id, ch.id) + "/content.md");
    }
    c->files.push_back(filestore::GetVolumePath(*c->fs, n.id, vol.id) + "/meta.md");
  }
  return c;
}

}  // namespace bench_corpus
