#include "filestore/chapter_edit.h"

#include "filestore/novels.h"
#include "filestore/snapshots.h"
#include "filestore/totals.h"

namespace filestore {

util::Result<Chapter> EditChapterLocked(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                        const ChapterEdit& edit) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  auto cur = GetChapter(fs, novel_id, chapter_id);
  if (!cur) return util::Fail(cur.error());
  // The snapshot is made of the chapter as read: its id and volume before the change.
  Chapter where;
  where.id = cur->id;
  where.volume_id = cur->volume_id;
  const std::string old_text = cur->content;
  const std::string old_title = cur->title;
  const int64_t old_words = cur->word_count;
  if (edit.change) {
    if (auto st = edit.change(*cur); !st) return util::Fail(st.error());
  }
  bool keep = cur->content != old_text ||
              (edit.keep == ChapterEdit::Keep::kWhenTextOrTitleChanges && cur->title != old_title);
  if (keep) {
    auto kept = CreateSnapshotOfLocked(fs, novel_id, where, old_text, old_words);
    if (!kept && edit.keep_must_succeed) return util::Fail(kept.error());
  }
  cur->updated_at = util::Time::Now();
  if (auto st = WriteChapterContentLocked(fs, *cur); !st) return util::Fail(st.error());
  (void)RefreshNovelStatsLocked(fs, novel_id);
  return cur;
}

util::Result<Chapter> EditChapter(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                  const ChapterEdit& edit) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("chapter", chapter_id));
  return fs.WithNovelLockResult<Chapter>(novel_id,
                                         [&]() { return EditChapterLocked(fs, novel_id, chapter_id, edit); });
}

}  // namespace filestore
