#include "filestore/totals.h"

#include <cerrno>
#include <cstdio>

#include "filestore/chapter_index.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/volumes.h"
#include "util/fileio.h"

namespace filestore {

util::Status RefreshNovelStatsLocked(FileStore& fs, const std::string& novel_id, const util::WriteContext& ctx) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  // The index keeps the listed chapters' count and word sum, adjusted by every chapter write.
  auto totals = IndexedTotals(fs, novel_id);
  if (!totals) return util::Fail(totals.error());
  auto& [novel, sum] = *totals;
  if (novel.actual_chapter_count == sum.count && novel.actual_word_count == sum.words) return {};
  novel.actual_chapter_count = sum.count;
  novel.actual_word_count = sum.words;
  return WriteNovelMetaLocked(fs, novel, ctx);
}

util::Status RefreshNovelStats(FileStore& fs, const std::string& novel_id) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("novel", novel_id));
  return fs.WithNovelLock(novel_id, [&]() { return RefreshNovelStatsLocked(fs, novel_id); });
}

util::Status MoveChapterToVolume(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                 const std::string& from_volume_id, const std::string& to_volume_id) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("novel", novel_id));
  return fs.WithNovelLock(novel_id, [&]() -> util::Status {
    // The chapter must still be where the caller saw it: a move that raced with another one
    // would otherwise list the chapter in a volume whose folder does not hold it.
    if (!FileStore::ValidID(chapter_id) || !FileStore::ValidID(from_volume_id) ||
        !util::PathExists(util::JoinPath({GetChapterPath(fs, novel_id, from_volume_id, chapter_id), "content.md"}))) {
      return util::Fail(NotFound("chapter", chapter_id));
    }
    if (auto st = RemoveChapterFromVolumeLocked(fs, novel_id, from_volume_id, chapter_id); !st) return st;
    std::string target_title;
    auto vols = ListVolumes(fs, novel_id);
    if (!vols) return util::Fail(vols.error());
    for (const auto& v : *vols) {
      if (v.id == to_volume_id) {
        target_title = v.title;
        break;
      }
    }
    if (auto st = AddChapterToVolumeLocked(fs, novel_id, to_volume_id, chapter_id); !st) return st;
    if (from_volume_id != to_volume_id) {
      std::string from = GetChapterPath(fs, novel_id, from_volume_id, chapter_id);
      std::string to = GetChapterPath(fs, novel_id, to_volume_id, chapter_id);
      int err = std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      NoteChapterWritten(fs, novel_id, from_volume_id, chapter_id);
      NoteChapterWritten(fs, novel_id, to_volume_id, chapter_id);
      if (err != 0) return util::Fail(util::Error::Sys("rename", from, err));
    }
    auto ch = GetChapter(fs, novel_id, chapter_id);
    if (!ch) return util::Fail(ch.error());
    ch->volume_id = to_volume_id;
    ch->outline_volume_name = target_title;
    return WriteChapterContentLocked(fs, *ch);
  });
}

}  // namespace filestore
