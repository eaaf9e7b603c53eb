/*
 * Keeps earlier texts of a chapter as Markdown files and lists, finds, deletes and restores them.
 * A file is named after its time and not its id, so a lookup by id reads the folder's snapshots
 * through ScanSnapshots. Creation goes through layers: CreateSnapshot takes the novel's mutex,
 * CreateSnapshotLocked reads the chapter, and CreateSnapshotOfLocked passes it to
 * WriteSnapshotFile, which makes the file. RestoreSnapshot writes nothing itself but hands
 * EditChapter a change that copies the snapshot into the chapter.
 */
#include "filestore/snapshots.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "filestore/chapter_edit.h"
#include "filestore/chapters.h"
#include "filestore/fields.h"
#include "filestore/frontmatter.h"
#include "filestore/novels.h"
#include "util/fileio.h"
#include "util/id.h"
#include "util/utf8.h"

namespace filestore {

namespace {

// The ending must be in lower case: "a.MD" does not count.
bool IsMarkdownName(const std::string& name) {
  return name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0;
}

// The snapshot files of a folder that read, in name order. A folder that cannot be read fails.
util::Result<std::vector<std::pair<std::string, ChapterSnapshot>>> ScanSnapshots(const std::string& dir) {
  // Each record comes with its path, which DeleteSnapshot needs to remove the file and
  // ListSnapshots to order files of one second.
  auto entries = ReadDirSorted(dir);
  if (!entries) return util::Fail(entries.error());
  std::vector<std::pair<std::string, ChapterSnapshot>> out;
  for (const auto& e : *entries) {
    if (e.is_dir || !IsMarkdownName(e.name)) continue;
    std::string path = util::JoinPath({dir, e.name});
    ChapterSnapshot s;
    // One unreadable file does not hide the others, but a lookup by its id then ends in "not
    // found".
    if (!readSnapshot(path, s)) continue;
    out.emplace_back(std::move(path), std::move(s));
  }
  return out;
}

util::Error SnapshotNotFound(const std::string& id) { return NotFound("snapshot", id); }

}  // namespace

std::string GetSnapshotsPath(const FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                             const std::string& chapter_id) {
  return util::JoinPath({GetChapterPath(fs, novel_id, volume_id, chapter_id), "snapshots"});
}

// `out` is emptied first, so a failed read leaves nothing of an earlier record in it.
util::Status readSnapshot(const std::string& path, ChapterSnapshot& out) {
  out = ChapterSnapshot{};
  auto parsed = ParseMarkdownFile(path);
  if (!parsed) return util::Fail(parsed.error());
  fields::Decode(fields::SnapshotFields(), parsed->front_matter, out);
  out.content = std::string(ChapterTextOfBody(parsed->body));
  return {};
}

util::Result<std::vector<ChapterSnapshot>> ListSnapshots(FileStore& fs, const std::string& novel_id,
                                                         const std::string& chapter_id) {
  // The chapter's volume is part of the folder's path, so the chapter is read first. An unknown
  // chapter is thus an error and not an empty list.
  auto ch = GetChapter(fs, novel_id, chapter_id);
  if (!ch) return util::Fail(ch.error());
  auto scanned = ScanSnapshots(GetSnapshotsPath(fs, novel_id, ch->volume_id, chapter_id));
  if (!scanned) {
    // Only a missing folder means "no snapshots"; another failure, such as a denied permission, is
    // passed on.
    if (scanned.error().sys_errno == ENOENT) return std::vector<ChapterSnapshot>{};
    return util::Fail(scanned.error());
  }
  // The snapshots of one second are told apart by the suffix their files got in turn: "<second>.md",
  // then "<second>-2.md", "<second>-3.md", ... The second itself ("YYYY-MM-DDThh-mm-ss") holds dashes
  // too, so only what follows it is a suffix.
  auto turn = [](const std::string& path) -> long {
    // `sizeof` counts the closing zero of the literal, so one is taken off: the stem has 19
    // characters.
    constexpr size_t kStem = sizeof("YYYY-MM-DDThh-mm-ss") - 1;
    std::string_view name(path);
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.size() > 3) name.remove_suffix(3);  // ".md"
    // A suffix needs a dash right after the stem and at least one character behind it. A plain
    // "<second>" has neither and is the first of its second, turn 1.
    if (name.size() <= kStem + 1 || name[kStem] != '-') return 1;
    long n = 0;
    for (char ch : name.substr(kStem + 1)) {
      // The bound is tested before the multiplication, so n never exceeds 10,000,009 and fits a
      // `long` of 32 bits. For "-12", n goes from 0 to 1 to 12; a suffix with anything but digits
      // counts as turn 1.
      if (ch < '0' || ch > '9' || n > 1'000'000) return 1;
      n = n * 10 + (ch - '0');
    }
    return n;
  };
  std::vector<std::pair<long, ChapterSnapshot>> found;
  found.reserve(scanned->size());
  for (auto& [path, s] : *scanned) {
    // The record names the chapter asked for, whatever the file's front matter held.
    s.chapter_id = chapter_id;
    found.emplace_back(turn(path), std::move(s));
  }
  // Newest first, also among the snapshots of one second; zero times (the smallest) come last.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.second.created_at != b.second.created_at) return a.second.created_at > b.second.created_at;
    // The turns are compared as numbers, since by name "-10" would come before "-2". Turns 1, 2
    // and 10 with the same time are listed as 10, 2, 1.
    return a.first > b.first;
  });
  std::vector<ChapterSnapshot> out;
  out.reserve(found.size());
  for (auto& [n, s] : found) out.push_back(std::move(s));
  return out;
}

util::Result<ChapterSnapshot> GetSnapshot(FileStore& fs, const std::string& novel_id,
                                          const std::string& chapter_id, const std::string& snapshot_id) {
  auto ch = GetChapter(fs, novel_id, chapter_id);
  if (!ch) return util::Fail(ch.error());
  auto scanned = ScanSnapshots(GetSnapshotsPath(fs, novel_id, ch->volume_id, chapter_id));
  if (!scanned) return util::Fail(scanned.error());
  for (auto& [path, s] : *scanned) {
    // Should two files hold the same id, the first in name order is taken.
    if (s.id == snapshot_id) {
      s.chapter_id = chapter_id;
      return s;
    }
  }
  return util::Fail(SnapshotNotFound(snapshot_id));
}

util::Result<ChapterSnapshot> CreateSnapshotLocked(FileStore& fs, const std::string& novel_id,
                                                   const std::string& chapter_id, std::string_view content,
                                                   int64_t word_count) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  // Read while the mutex is held, so the volume that decides the folder is the chapter's present
  // one.
  auto ch = GetChapter(fs, novel_id, chapter_id);
  if (!ch) return util::Fail(ch.error());
  return CreateSnapshotOfLocked(fs, novel_id, *ch, content, word_count);
}

util::Result<std::pair<ChapterSnapshot, std::string>> WriteSnapshotFile(const FileStore& fs,
                                                                         const std::string& novel_id,
                                                                         const Chapter& chapter,
                                                                         std::string_view content, int64_t word_count) {
  // One reading of the clock serves both the record's time and the file's name, so the two agree.
  util::Time now = util::Time::Now();
  ChapterSnapshot s;
  s.id = util::GenerateID();
  s.chapter_id = chapter.id;
  s.content = std::string(content);
  s.word_count = word_count;
  s.created_at = now;
  std::string dir = GetSnapshotsPath(fs, novel_id, chapter.volume_id, chapter.id);
  // Only the "snapshots" folder itself is ever made: a chapter folder that is not there (the
  // chapter moved or went) gets none.
  if (!util::PathExists(GetChapterPath(fs, novel_id, chapter.volume_id, chapter.id))) {
    return util::Fail(NotFound("chapter", chapter.id));
  }
  if (auto st = util::MakeDirs(dir, 0755); !st) return util::Fail(st.error());
  FrontMatter fm = fields::Encode(fields::SnapshotFields(), s);
  auto text = BuildMarkdown(fm, s.content);
  if (!text) return util::Fail(text.error());
  // Two snapshots of one second must not overwrite each other: the second gets a suffix.
  std::string stem = now.FormatLayout("YYYY-MM-DDThh-mm-ss");
  std::string path = util::JoinPath({dir, stem + ".md"});
  // The text is prepared once, before the final name is known; the loop below only tries to claim
  // names for it.
  auto file = util::PreparedFile::Prepare(path, *text, 0644);
  if (!file) return util::Fail(file.error());
  for (int n = 2;; ++n) {
    // An error ends the attempt, while false means that the name is taken. With "<second>.md" and
    // "<second>-2.md" present, the first two tries give false and the third claims
    // "<second>-3.md". `path` is changed only after a refusal, so it holds the claimed name when
    // the loop ends.
    auto published = file->PublishNew(path);
    if (!published) return util::Fail(published.error());
    if (*published) break;
    path = util::JoinPath({dir, stem + "-" + std::to_string(n) + ".md"});
  }
  // The folder is synced only after the name is claimed, since it is the new entry that must last.
  // If the sync fails, the caller gets an error although the file is already in the folder.
  if (auto st = util::SyncFolder(dir); !st) return util::Fail(st.error());
  return std::pair<ChapterSnapshot, std::string>{std::move(s), std::move(path)};
}

util::Result<ChapterSnapshot> CreateSnapshotOfLocked(FileStore& fs, const std::string& novel_id,
                                                     const Chapter& chapter, std::string_view content,
                                                     int64_t word_count) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  auto written = WriteSnapshotFile(fs, novel_id, chapter, content, word_count);
  if (!written) return util::Fail(written.error());
  // Only the record is handed on; a caller that needs the file's path uses WriteSnapshotFile
  // directly.
  return std::move(written->first);
}

util::Result<ChapterSnapshot> CreateSnapshot(FileStore& fs, const std::string& novel_id,
                                             const std::string& chapter_id, std::string_view content,
                                             int64_t word_count) {
  // Checked before the mutex is asked for; an invalid novel id is reported as a missing chapter.
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("chapter", chapter_id));
  return fs.WithNovelLockResult<ChapterSnapshot>(
      novel_id, [&]() { return CreateSnapshotLocked(fs, novel_id, chapter_id, content, word_count); });
}

util::Status DeleteSnapshot(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                            const std::string& snapshot_id) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("chapter", chapter_id));
  // The chapter lookup, the scan and the removal share one hold of the mutex, so a change that
  // also takes it cannot move the chapter between them.
  return fs.WithNovelLock(novel_id, [&]() -> util::Status {
    auto ch = GetChapter(fs, novel_id, chapter_id);
    if (!ch) return util::Fail(ch.error());
    auto scanned = ScanSnapshots(GetSnapshotsPath(fs, novel_id, ch->volume_id, chapter_id));
    if (!scanned) return util::Fail(scanned.error());
    for (const auto& [path, s] : *scanned) {
      if (s.id != snapshot_id) continue;
      // Ends at the first match, so one call removes at most one file. A chapter without a
      // "snapshots" folder has already failed at the scan, with the file system's error.
      return util::RemoveFile(path);
    }
    return util::Fail(SnapshotNotFound(snapshot_id));
  });
}

util::Status RestoreSnapshot(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                             const std::string& snapshot_id) {
  ChapterEdit edit;
  // The text being replaced is kept, so the restore itself can be undone.
  edit.keep = ChapterEdit::Keep::kWhenTextChanges;
  edit.keep_must_succeed = true;
  // The snapshot read is the one restored: no save keeps or drops a snapshot meanwhile.
  edit.alone = true;
  // The snapshot is looked up inside the edit, and the chapter is touched only once it has been
  // found, so a failed lookup returns its error with `ch` unchanged. The word count is the stored
  // one and is not counted anew from the text.
  edit.change = [&](Chapter& ch) -> util::Status {
    auto snap = GetSnapshot(fs, novel_id, chapter_id, snapshot_id);
    if (!snap) return util::Fail(snap.error());
    ch.content = snap->content;
    ch.word_count = snap->word_count;
    return {};
  };
  auto written = EditChapter(fs, novel_id, chapter_id, edit);
  if (!written) return util::Fail(written.error());
  return {};
}

}  // namespace filestore
