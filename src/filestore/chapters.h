#pragma once
// Chapters: one folder per chapter in its volume's "chapters" folder, holding
// "content.md" (front matter and the chapter text), the optional plain-text
// "skeleton.md" and the folder "snapshots". The novel-wide reading order and
// each chapter's 1-based `index` are derived on every listing and lookup, from the store's index
// of the novel's files (filestore/chapter_index.h), which reads again what changed on disk.
//
// Functions named ...Locked need the novel's mutex held by their caller (FileStore::WithNovelLock;
// it is not re-entrant); every build stops when it is not. The others take it themselves or need
// none.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/frontmatter.h"
#include "filestore/store.h"
#include "util/error.h"
#include "util/json.h"
#include "util/rfc3339.h"

namespace filestore {

struct Chapter {
  std::string id;
  std::string novel_id;
  std::string volume_id;  // the volume in whose folder the chapter was found
  std::string title;
  std::string content;  // the body, trimmed; empty in listings
  std::string summary;
  std::string draft;
  util::Time draft_updated_at;
  int64_t word_count = 0;
  int64_t index = 0;  // 1-based novel-wide position
  std::string status;
  std::string outline_summary;
  std::string outline_core_event;
  std::string outline_scene_breakdown;
  std::string outline_hook;
  std::string outline_pacing;
  std::string outline_volume_name;
  std::vector<std::string> asset_ids;
  std::vector<std::string> scene_ids;
  std::vector<QuestProgress> quest_progress;
  util::Time created_at;
  util::Time updated_at;
};

// The record under its front-matter key names (with `content`), in field order.
util::json::Ordered ChapterToJSON(const Chapter& c);

// Paths of a chapter's files, built from the ids alone: nothing is listed or read, and an id is
// not checked (callers check it with FileStore::ValidID before they touch the disk).
std::string GetChaptersPath(const FileStore& fs, const std::string& novel_id, const std::string& volume_id);
std::string GetChapterPath(const FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                           const std::string& chapter_id);
std::string GetChapterSkeletonPath(const FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                                   const std::string& chapter_id);

// Every chapter without its text, in reading order, `index` and `volume_id` set.
util::Result<std::vector<Chapter>> ListChapters(FileStore& fs, const std::string& novel_id);
// The chapter with its text; "chapter not found: %s" when no volume holds it.
util::Result<Chapter> GetChapter(FileStore& fs, const std::string& novel_id, const std::string& chapter_id);
// GetChapter without the listing that derives `index`: the index is the one stored in the file.
util::Result<Chapter> FindChapter(FileStore& fs, const std::string& novel_id, const std::string& chapter_id);
// "chapter not found at index %d".
util::Result<Chapter> GetChapterByIndex(FileStore& fs, const std::string& novel_id, int64_t index);

// CreateChapterLocked under the novel's mutex.
util::Status CreateChapter(FileStore& fs, Chapter& chapter, const std::string& after_chapter_id);
// Fills id, times and volume (the first volume, or a new "第一卷"), makes the folders, writes
// "content.md" and enters the id in the volume's order (after `after_chapter_id` when listed).
// A volume id that names no volume of the novel fails before anything is written.
util::Status CreateChapterLocked(FileStore& fs, Chapter& chapter, const std::string& after_chapter_id);
// Rewrites a stored chapter whole from the record (keeps the stored creation time); never creates one.
util::Status UpdateChapter(FileStore& fs, Chapter& chapter);
// Takes the chapter out of its scenes and its volume's order and removes its folder.
util::Status DeleteChapter(FileStore& fs, const std::string& novel_id, const std::string& chapter_id);

// Parse "content.md" of a chapter folder; the meta reader reads the front matter only.
util::Status readChapterMeta(const std::string& chapter_dir, Chapter& out);
util::Status readChapterContent(const std::string& chapter_dir, Chapter& out);
// Writes "content.md" into the existing folder of the record's novel, volume and id; `ctx` as for
// util::WriteFileAtomic.
util::Status WriteChapterContentLocked(FileStore& fs, const Chapter& chapter, const util::WriteContext& ctx = {});
// WriteChapterContentLocked under the novel's mutex.
util::Status writeChapterContent(FileStore& fs, const Chapter& chapter);

// Code points of the text trimmed of Unicode white space; an invalid byte counts one.
int64_t CountWords(std::string_view text);
// A chapter text as read from its file body: white space at the end and blank lines at the start
// are dropped, the indentation of the first line (U+3000 or spaces typed as a paragraph indent)
// is kept.
std::string_view ChapterTextOfBody(std::string_view body);

// The skeleton file of the chapter's folder: written whole, read whole (the read error when missing).
util::Status SaveSkeleton(FileStore& fs, const Chapter& chapter, std::string_view text);
// The skeleton written into the folder the chapter is in when it is saved, looked up once the
// chapter is held: a chapter moved since it was read gets it in its new folder; one that is gone
// fails with "chapter not found: %s" (or its novel's not-found) and nothing is made.
util::Status SaveChapterSkeleton(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                 std::string_view text);
util::Result<std::string> GetSkeleton(FileStore& fs, const Chapter& chapter);

}  // namespace filestore
