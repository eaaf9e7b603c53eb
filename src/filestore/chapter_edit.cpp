#include "filestore/chapter_edit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "filestore/chapter_index.h"
#include "filestore/fields.h"
#include "filestore/frontmatter.h"
#include "filestore/novels.h"
#include "filestore/save_group.h"
#include "filestore/snapshots.h"
#include "filestore/stale_totals.h"
#include "filestore/totals.h"
#include "util/fileio.h"
#include "util/unique_fd.h"

namespace filestore {

namespace {

// How often an edit prepared outside the novel's mutex is tried again when the chapter changed
// meanwhile, before the edit is made wholly under the mutex.
constexpr int kPreparedTries = 4;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The chapter as an edit read it outside the mutex, with the open file it came from: while the
// file is open its inode cannot be given to another file, so finding the same inode with the same
// stamp under the mutex means that nobody replaced or rewrote the chapter in between (the store
// never rewrites a file in place; another program that does so within one tick of the file
// system's clock and keeps the size is not seen).
struct ReadForEdit {
  Chapter chapter;
  std::string dir;   // the chapter's folder
  std::string file;  // its "content.md"
  util::UniqueFd fd;
  struct stat stamp {};
};

// Reads the chapter for an edit where the lookup found it; nullopt when it cannot be read steadily
// outside the mutex (the edit under the mutex then gives the answer, errors included).
std::optional<ReadForEdit> ReadSteady(const ChapterLocation& loc) {
  ReadForEdit r;
  r.dir = loc.dir;
  r.file = loc.dir + "/content.md";
  r.fd = util::UniqueFd::Open(r.file, O_RDONLY | O_CLOEXEC);
  if (!r.fd.Valid() || ::fstat(r.fd.Get(), &r.stamp) != 0) return std::nullopt;
  if (!readChapterContent(loc.dir, r.chapter)) return std::nullopt;
  r.chapter.volume_id = loc.volume_id;
  if (loc.index) r.chapter.index = *loc.index;
  struct stat after {};
  if (::stat(r.file.c_str(), &after) != 0 || !SameFile(after, r.stamp)) return std::nullopt;
  return r;
}

// Under the mutex: the chapter is still the file that was read, in the folder where it was found.
bool StillAsRead(FileStore& fs, const std::string& novel_id, const std::string& chapter_id, const ReadForEdit& r) {
  auto loc = LocateChapter(fs, novel_id, chapter_id, false);
  if (!loc || loc->dir != r.dir) return false;
  struct stat by_path {}, by_fd {};
  return ::stat(r.file.c_str(), &by_path) == 0 && ::fstat(r.fd.Get(), &by_fd) == 0 && SameFile(by_path, r.stamp) &&
         SameFile(by_fd, r.stamp);
}

// kRetry: the chapter changed meanwhile; kLocked: the edit is better made wholly under the mutex.
enum class Prepared { kDone, kRetry, kLocked };

// One try of an edit whose files are written and synced outside the mutex: the snapshot (synced
// with its folder before the chapter is replaced) and the new "content.md"; under the mutex the
// chapter is checked to be as read and the new file renamed over it; then the save joins the
// group that syncs the chapter's folder and the totals.
// The caller holds the chapter and `held_volume`, the volume it was seen in before the holds: the
// chapter is looked up again here, under the holds and the write hold, and written only where it
// is now. A chapter that moved between that look and the holds is tried again with its new volume.
util::Result<Prepared> TryPrepared(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                   const std::string& held_volume, const ChapterEdit& edit, Chapter& out) {
  // A write in flight from the file it reads until its folders are synced: a data-folder change
  // waits for it, and one under way makes it wait until the store is on the new folder. The
  // chapter's place is read after it, so every path below is in the folder the store is on.
  FileStore::WriteHold writing(fs);
  auto found = LocateChapter(fs, novel_id, chapter_id, true);
  if (!found) return Prepared::kLocked;  // the edit under the mutex gives the answer
  if (found->volume_id != held_volume) return Prepared::kRetry;
  auto read = ReadSteady(*found);
  if (!read) return Prepared::kLocked;
  Chapter cur = read->chapter;
  Chapter where;
  where.id = cur.id;
  where.volume_id = cur.volume_id;
  const std::string old_text = cur.content;
  const std::string old_title = cur.title;
  const int64_t old_words = cur.word_count;
  if (edit.change) {
    // A change that refuses may have looked at a chapter that moved meanwhile: the edit under the
    // mutex gives the answer.
    if (auto st = edit.change(cur); !st) return Prepared::kLocked;
  }
  if (!FileStore::ValidID(cur.novel_id) || !FileStore::ValidID(cur.volume_id) || !FileStore::ValidID(cur.id) ||
      cur.novel_id != novel_id || cur.volume_id != where.volume_id || cur.id != chapter_id) {
    return Prepared::kLocked;  // written somewhere else than read: the plain edit handles it
  }
  bool keep = cur.content != old_text ||
              (edit.keep == ChapterEdit::Keep::kWhenTextOrTitleChanges && cur.title != old_title);
  cur.updated_at = util::Time::Now();
  auto text = BuildMarkdown(fields::Encode(fields::ChapterFields(), cur), cur.content);
  if (!text) return util::Fail(text.error());
  // A new word count changes the novel's totals: the novel is marked before anything is renamed,
  // until the totals that count it last.
  TotalsMarks::Change counted;
  if (cur.word_count != old_words) counted = fs.StaleTotals().Begin(fs, novel_id);
  // Dated as the store's writes are, so the chapter index trusts the stamp the save leaves.
  auto file = util::PreparedFile::Prepare(read->file, *text, 0644, /*dated=*/true);
  if (!file) return util::Fail(file.error());
  std::string kept_path;
  if (keep) {
    // Only a file is made here, in the chapter's own "snapshots" folder: a chapter without one
    // gets it made under the mutex, once the chapter is seen there.
    if (!util::PathExists(GetSnapshotsPath(fs, novel_id, where.volume_id, where.id))) return Prepared::kLocked;
    auto kept = WriteSnapshotFile(fs, novel_id, where, old_text, old_words);
    if (!kept && edit.keep_must_succeed) return util::Fail(kept.error());
    if (kept) kept_path = kept->second;
  }
  counted.Lasting();  // before the rename below can last
  fs.Reached(FileStore::TestPoint::kSavePrepared);
  bool stale = false;
  auto renamed = fs.WithNovelLock(novel_id, [&]() -> util::Status {
    if (!StillAsRead(fs, novel_id, chapter_id, *read)) {
      stale = true;
      return {};
    }
    struct stat left {};
    counted.Applied();
    auto st = file->ReplaceTarget(read->file, &left);
    NoteChapterWritten(fs, novel_id, cur.volume_id, cur.id, st ? StampOf(left) : FileStamp{});
    return st;
  });
  if (stale) {
    // The snapshot kept a text that the edit in between has replaced (and kept) itself.
    if (!kept_path.empty()) (void)util::RemoveFile(kept_path);
    return Prepared::kRetry;
  }
  if (!renamed) return util::Fail(renamed.error());
  fs.Reached(FileStore::TestPoint::kSaveRenamed);
  util::Status synced = fs.SaveSyncs().SyncTogether(fs, novel_id, {read->dir});
  if (!synced) {
    // The new text does not last: the old file is put back, and the totals and the snapshot of
    // the text that stays follow it, before the failure is answered.
    (void)fs.WithNovelLock(novel_id, [&]() -> util::Status {
      (void)file->Settle(synced);
      NoteChapterWritten(fs, novel_id, cur.volume_id, cur.id);
      (void)RefreshNovelStatsLocked(fs, novel_id);
      return {};
    });
    if (!kept_path.empty()) (void)util::RemoveFile(kept_path);
    return util::Fail(synced.error());
  }
  (void)file->Settle(synced);
  out = std::move(cur);
  return Prepared::kDone;
}

}  // namespace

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
  if (cur->word_count != old_words) fs.StaleTotals().MarkLocked(fs, novel_id);
  if (auto st = WriteChapterContentLocked(fs, *cur); !st) return util::Fail(st.error());
  (void)RefreshNovelStatsLocked(fs, novel_id);
  return cur;
}

util::Result<Chapter> EditChapter(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                  const ChapterEdit& edit) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("chapter", chapter_id));
  using Hold = FileStore::RecordHold;
  using Kind = FileStore::RecordKind;
  auto locked = [&] {
    return fs.WithNovelLockResult<Chapter>(
        novel_id, [&]() { return EditChapterLocked(fs, novel_id, chapter_id, edit); });
  };
  // The novel, the chapter's volume and the chapter are held from the read until the syncs are
  // known: no deletion of the novel or the volume and no move, deletion or restore of the chapter
  // runs on its folder meanwhile (a restore holds the chapter alone). Saves of one novel that
  // arrive together write and sync their files side by side and hold the mutex only to check and
  // rename; the disk then serves them at once.
  // The chapter's volume is looked at only to know which one to hold; where the chapter is, is
  // read again once it is held.
  Hold novel(fs, novel_id, Kind::kNovel, "", Hold::Mode::kShared);
  for (int i = 0; i < kPreparedTries; ++i) {
    auto seen = LocateChapter(fs, novel_id, chapter_id, false);
    if (!seen) break;  // the edit under the mutex gives the answer
    Hold volume(fs, novel_id, Kind::kVolume, seen->volume_id, Hold::Mode::kShared);
    Hold chapter(fs, novel_id, Kind::kChapter, chapter_id,
                 edit.alone ? Hold::Mode::kExclusive : Hold::Mode::kShared);
    fs.Reached(FileStore::TestPoint::kChangeHolds);
    Chapter done;
    auto tried = TryPrepared(fs, novel_id, chapter_id, seen->volume_id, edit, done);
    if (!tried) return util::Fail(tried.error());
    if (*tried == Prepared::kDone) return done;
    if (*tried == Prepared::kLocked) return locked();
  }
  return locked();
}

}  // namespace filestore
