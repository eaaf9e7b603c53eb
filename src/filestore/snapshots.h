#pragma once
// Chapter snapshots: earlier texts of a chapter with the word count they had,
// one file each in the chapter's "snapshots" folder, named after the local
// time of their creation (YYYY-MM-DDThh-mm-ss.md, with "-2", "-3", ... added
// when a snapshot of the same second exists already).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/store.h"
#include "util/error.h"
#include "util/rfc3339.h"

namespace filestore {

struct Chapter;

struct ChapterSnapshot {
  std::string id;
  std::string chapter_id;
  std::string content;  // the body, trimmed on reading
  int64_t word_count = 0;
  util::Time created_at;
};

std::string GetSnapshotsPath(const FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                             const std::string& chapter_id);

// Newest first; a chapter without a "snapshots" folder has none.
util::Result<std::vector<ChapterSnapshot>> ListSnapshots(FileStore& fs, const std::string& novel_id,
                                                         const std::string& chapter_id);
// "snapshot not found: %s"; a missing folder gives the file system's error.
util::Result<ChapterSnapshot> GetSnapshot(FileStore& fs, const std::string& novel_id,
                                          const std::string& chapter_id, const std::string& snapshot_id);
// Keeps the text as given with the given count, under the novel's mutex.
util::Result<ChapterSnapshot> CreateSnapshot(FileStore& fs, const std::string& novel_id,
                                             const std::string& chapter_id, std::string_view content,
                                             int64_t word_count);
util::Status DeleteSnapshot(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                            const std::string& snapshot_id);
// The chapter's text and word count become the snapshot's, under the novel's mutex, and the
// novel's totals follow. When the current text differs from the one restored, it is kept as a
// snapshot first, so that a restore can be undone.
util::Status RestoreSnapshot(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                             const std::string& snapshot_id);

// For callers that hold the novel's mutex.
util::Result<ChapterSnapshot> CreateSnapshotLocked(FileStore& fs, const std::string& novel_id,
                                                   const std::string& chapter_id, std::string_view content,
                                                   int64_t word_count);

// The same for a chapter of the novel that the caller has just read (its volume and id are used).
util::Result<ChapterSnapshot> CreateSnapshotOfLocked(FileStore& fs, const std::string& novel_id,
                                                     const Chapter& chapter, std::string_view content,
                                                     int64_t word_count);

// Writes a snapshot file of the text for the chapter (its volume and id are used) under a name
// that no file in the folder has, synced with its folder; takes no lock, since the name is
// claimed by a rename that never replaces a file. Gives the record and the file's path.
util::Result<std::pair<ChapterSnapshot, std::string>> WriteSnapshotFile(const FileStore& fs,
                                                                         const std::string& novel_id,
                                                                         const Chapter& chapter,
                                                                         std::string_view content, int64_t word_count);

util::Status readSnapshot(const std::string& path, ChapterSnapshot& out);

}  // namespace filestore
