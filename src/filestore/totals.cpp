#include "filestore/totals.h"

#include <cerrno>
#include <cstdio>

#include "filestore/chapter_index.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/removals.h"
#include "filestore/stale_totals.h"
#include "filestore/volumes.h"
#include "util/fileio.h"

namespace filestore {

namespace {

util::Status BringTotalsInLine(FileStore& fs, const std::string& novel_id, const util::WriteContext& ctx) {
  // The index keeps the listed chapters' count and word sum, adjusted by every chapter write.
  auto totals = IndexedTotals(fs, novel_id);
  if (!totals) return util::Fail(totals.error());
  auto& [novel, sum] = *totals;
  // The record is written where its id says: a copy of another novel's "meta.md" in this folder
  // would get this folder's totals.
  if (novel.id != novel_id) {
    return util::Fail(util::Error("the record in the folder of novel " + novel_id + " names novel " + novel.id));
  }
  if (novel.actual_chapter_count == sum.count && novel.actual_word_count == sum.words) return {};
  novel.actual_chapter_count = sum.count;
  novel.actual_word_count = sum.words;
  return WriteNovelMetaLocked(fs, novel, ctx);
}

}  // namespace

util::Status RefreshNovelStatsLocked(FileStore& fs, const std::string& novel_id, const util::WriteContext& ctx) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  // The changes applied so far are all counted by this refresh (they were made under the mutex).
  const uint64_t changes = fs.StaleTotals().Changes(novel_id);
  auto st = BringTotalsInLine(fs, novel_id, ctx);
  if (!st) {
    // Its callers go on without it: the novel stays marked, and the next opening of the store
    // refreshes them.
    NoteTotalsNotRefreshed(fs, novel_id, st.error());
  } else if (ctx.folders == nullptr) {
    // Written and synced, or in line already: the mark can go (with ctx.folders the caller tells
    // the marks once the folder's sync is known).
    fs.StaleTotals().Refreshed(fs, novel_id, changes);
  }
  return st;
}

util::Status RefreshNovelStats(FileStore& fs, const std::string& novel_id) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("novel", novel_id));
  return fs.WithNovelLock(novel_id, [&]() { return RefreshNovelStatsLocked(fs, novel_id); });
}

util::Status MoveChapterToVolume(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                 const std::string& from_volume_id, const std::string& to_volume_id) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("novel", novel_id));
  // The target is held against its deletion, the chapter against its saves in flight, whose files
  // would otherwise land in the folder it leaves.
  using Hold = FileStore::RecordHold;
  Hold into(fs, novel_id, FileStore::RecordKind::kVolume, to_volume_id, Hold::Mode::kShared);
  Hold chapter(fs, novel_id, FileStore::RecordKind::kChapter, chapter_id, Hold::Mode::kExclusive);
  fs.Reached(FileStore::TestPoint::kChangeHolds);
  return fs.WithNovelLock(novel_id, [&]() {
    return MoveChapterToVolumeLocked(fs, novel_id, chapter_id, from_volume_id, to_volume_id);
  });
}

util::Result<bool> MoveChapterIntoVolume(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                         const std::string& to_volume_id) {
  if (!FileStore::ValidID(novel_id) || !FileStore::ValidID(chapter_id)) {
    return util::Fail(NotFound("chapter", chapter_id));
  }
  using Hold = FileStore::RecordHold;
  Hold into(fs, novel_id, FileStore::RecordKind::kVolume, to_volume_id, Hold::Mode::kShared);
  Hold chapter(fs, novel_id, FileStore::RecordKind::kChapter, chapter_id, Hold::Mode::kExclusive);
  fs.Reached(FileStore::TestPoint::kChangeHolds);
  bool moved = false;
  auto st = fs.WithNovelLock(novel_id, [&]() -> util::Status {
    // Where the chapter is now: no other move or deletion of it runs while it is held.
    auto at = LocateChapter(fs, novel_id, chapter_id, false);
    if (!at) return util::Fail(at.error());
    if (at->volume_id == to_volume_id) return {};
    moved = true;
    return MoveChapterToVolumeLocked(fs, novel_id, chapter_id, at->volume_id, to_volume_id);
  });
  if (!st) return util::Fail(st.error());
  return moved;
}

}  // namespace filestore
