#include "filestore/stale_totals.h"

#include <vector>

#include "filestore/chapter_index.h"
#include "filestore/novels.h"
#include "filestore/totals.h"
#include "util/fileio.h"
#include "util/folder_entries.h"
#include "util/log.h"

namespace filestore {
namespace {

constexpr const char* kStaleTotalsMark = ".totals-stale";

std::string StaleTotalsMarkOf(const std::string& novel_dir) { return novel_dir + "/" + kStaleTotalsMark; }

bool NovelThere(const std::string& novel_dir) {
  auto meta = util::EntryAt(novel_dir + "/meta.md");
  return !meta || *meta != util::EntryKind::kNone;
}

}  // namespace

void NoteTotalsNotRefreshed(const FileStore& fs, const std::string& novel_id, const util::Error& why) {
  if (!FileStore::ValidID(novel_id)) return;
  const std::string dir = fs.GetNovelPath(novel_id);
  if (!NovelThere(dir)) return;  // no novel: nothing to mend
  util::LogLine("Warning: failed to refresh the totals of novel " + novel_id + ": " + why.message);
  // An empty file: made by one call, which needs no room for data and no sync of its own to be
  // seen by the next opening of this system (a power cut may take it, with the failure).
  if (auto st = util::CreateEmptyFile(StaleTotalsMarkOf(dir)); !st) {
    util::LogLine("Warning: failed to mark the totals of novel " + novel_id +
                  " for refreshing: " + st.error().message);
  }
}

void RefreshStaleTotals(FileStore& fs) {
  auto novels = ReadDirSorted(fs.GetNovelsPath());
  if (!novels) return;
  for (const auto& e : *novels) {
    if (!e.is_dir || !FileStore::ValidID(e.name)) continue;
    const std::string dir = fs.GetNovelPath(e.name);
    if (!NovelThere(dir)) continue;
    auto before = GetNovel(fs, e.name);
    // A refresh that fails is logged (and marks the novel); the next opening tries again.
    const bool refreshed = static_cast<bool>(RefreshNovelStats(fs, e.name));
    if (auto after = GetNovel(fs, e.name); refreshed && before && after &&
                                           (after->actual_chapter_count != before->actual_chapter_count ||
                                            after->actual_word_count != before->actual_word_count)) {
      util::LogLine("Refreshed the totals of novel " + e.name + ": chapters " +
                    std::to_string(after->actual_chapter_count) + ", words " +
                    std::to_string(after->actual_word_count) + " (they were " +
                    std::to_string(before->actual_chapter_count) + " and " +
                    std::to_string(before->actual_word_count) + ")");
    }
    // The listings read the chapters again when they are asked for: an idle store keeps nothing.
    fs.ChapterIndex().Forget(dir);
    if (!refreshed) continue;
    const std::string mark = StaleTotalsMarkOf(dir);
    auto kind = util::EntryAt(mark);
    if (kind && *kind == util::EntryKind::kNone) continue;
    if (auto rm = util::RemoveFile(mark); !rm && !rm.error().IsNotExist())
      util::LogLine("Warning: failed to remove " + mark + ": " + rm.error().message);
  }
}

}  // namespace filestore
