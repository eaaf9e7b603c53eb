#pragma once
// Novels: one folder per novel under the data folder's "novels" folder, its
// record in "meta.md" (front matter, the description as the body), and the
// writer role line that opens the model prompts.
//
// Functions named ...Locked need the novel's mutex held by their caller (FileStore::WithNovelLock;
// it is not re-entrant); every build stops when it is not. The others take it themselves or need
// none.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/store.h"
#include "util/atomic_write.h"
#include "util/error.h"
#include "util/json.h"
#include "util/rfc3339.h"

namespace filestore {

struct Novel {
  std::string id;
  std::string title;
  std::string description;  // the body of "meta.md"
  std::string writing_style_reference;
  std::string genre;
  std::vector<std::string> tags;
  std::string novel_type;  // "long", "short", "medium"
  int64_t target_words = 0;
  int64_t words_per_chapter = 0;
  int64_t chapter_count = 0;         // planned number of chapters
  int64_t actual_chapter_count = 0;  // kept by RefreshNovelStats
  int64_t actual_word_count = 0;     // kept by RefreshNovelStats
  bool use_volumes = false;
  std::vector<std::string> volume_orders;
  std::string status;
  bool auto_learn_style = false;
  util::Time created_at;
  util::Time updated_at;

  // The one-line writer role of the prompts, from genre, tags and title.
  std::string RolePrompt() const;
};

// The record under its front-matter key names, in field order (times as whole-second RFC 3339).
util::json::Ordered NovelToJSON(const Novel& n);

// Every readable novel, latest `updated_at` first. A missing "novels" folder gives none.
util::Result<std::vector<Novel>> ListNovels(FileStore& fs);
// "novel not found: %s" when the novel has no "meta.md".
util::Result<Novel> GetNovel(FileStore& fs, const std::string& novel_id);
// Fills an empty id, both times; makes the folder with "volumes" and "assets" and writes "meta.md".
util::Status CreateNovel(FileStore& fs, Novel& novel);
// Rewrites the stored novel whole from the record, keeping the stored creation time.
util::Status UpdateNovel(FileStore& fs, Novel& novel);
// Removes the novel's folder; a missing novel is no failure.
util::Status DeleteNovel(FileStore& fs, const std::string& novel_id);
// Under the novel's mutex: the novel is there (its "meta.md"), else GetNovel's "novel not found:
// %s". A write that makes files of a novel checks it first within its hold of the mutex, so that
// a write ordered after the novel's deletion makes nothing.
util::Status NovelThereLocked(FileStore& fs, const std::string& novel_id);
// Runs op under the novel's mutex once NovelThereLocked has found the novel there; gives op's
// status, or that not-found.
util::Status WithNovelThere(FileStore& fs, const std::string& novel_id,
                            const std::function<util::Status()>& op);
// The failure is that not-found of this novel (its kind: util::Record::kNovel missing).
bool IsNovelNotFound(const util::Error& e, const std::string& novel_id);

// Edits of the novel's volume order.
util::Status AddVolumeToNovelLocked(FileStore& fs, const std::string& novel_id, const std::string& volume_id);
util::Status RemoveVolumeFromNovelLocked(FileStore& fs, const std::string& novel_id,
                                         const std::string& volume_id);
// The same under the novel's mutex.
util::Status AddVolumeToNovel(FileStore& fs, const std::string& novel_id, const std::string& volume_id);
util::Status RemoveVolumeFromNovel(FileStore& fs, const std::string& novel_id, const std::string& volume_id);

// Reads "meta.md" of a novel folder into the record.
util::Status readNovelMeta(const std::string& novel_dir, Novel& out);
// Writes "meta.md" into the folder of the record's id; `ctx` as for util::WriteFileAtomic.
util::Status WriteNovelMetaLocked(FileStore& fs, const Novel& novel, const util::WriteContext& ctx = {});
// WriteNovelMetaLocked under the novel's mutex.
util::Status writeNovelMeta(FileStore& fs, const Novel& novel);

// ---- helpers shared by the record files of the store ----

struct DirEntry {
  std::string name;
  bool is_dir = false;
};
// The entries of a folder in name order. A missing folder fails with IsNotExist().
util::Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir);
// The same of the folder open at `fd` (its path `dir`, for the errors and the entries whose type
// the folder does not tell); the descriptor stays open and at the end of the folder.
util::Result<std::vector<DirEntry>> ReadDirSortedAt(int fd, const std::string& dir);
// The names of the ".md" files among the entries (sub-folders left out), or their failure.
util::Result<std::vector<std::string>> MarkdownFiles(util::Result<std::vector<DirEntry>> entries);
// The names of the ".md" files of a folder (sub-folders left out), in name order. A missing
// folder fails with IsNotExist().
util::Result<std::vector<std::string>> MarkdownFilesIn(const std::string& dir);
// Removes a path with everything below it; a missing path is no failure.
util::Status RemoveAll(const std::string& path);
// "novel not found: %s" and the like, of kind util::ErrorKind::kNotFound.
util::Error NotFound(std::string_view what, std::string_view id);
// RFC 3339 with whole seconds and the time's own offset; the zero time as 0001-01-01T00:00:00Z.
std::string FormatTime(const util::Time& t);

}  // namespace filestore
