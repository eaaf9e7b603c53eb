#pragma once
// Volumes: one folder per volume in the novel's "volumes" folder, with its
// record in "meta.md" (the description as the body) and the folder "chapters".
// The volume's `chapter_orders` is the reading order of its chapters.
//
// Functions named ...Locked need the novel's mutex held by their caller (FileStore::WithNovelLock;
// it is not re-entrant); every build stops when it is not. The others take it themselves or need
// none.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/store.h"
#include "util/error.h"
#include "util/json.h"
#include "util/rfc3339.h"

namespace filestore {

struct Volume {
  std::string id;
  std::string novel_id;
  int64_t volume_num = 0;  // as the writer gives it
  std::string title;
  std::string description;  // the body of "meta.md"
  std::vector<std::string> chapter_orders;
  util::Time created_at;
  util::Time updated_at;
};

util::json::Ordered VolumeToJSON(const Volume& v);

std::string GetVolumesPath(const FileStore& fs, std::string_view novel_id);
std::string GetVolumePath(const FileStore& fs, std::string_view novel_id, std::string_view volume_id);

// The novel's volumes: those its `volume_orders` names, in that order, then the others.
// "novel not found: %s" for a missing novel.
util::Result<std::vector<Volume>> ListVolumes(FileStore& fs, const std::string& novel_id);
// "volume not found: %s" when the volume has no "meta.md".
util::Result<Volume> GetVolume(FileStore& fs, const std::string& novel_id, const std::string& volume_id);

// CreateVolumeLocked under the novel's mutex.
util::Status CreateVolume(FileStore& fs, Volume& volume);
// Fills an empty id and both times, makes the folders, appends the id to the novel's volume order
// and writes "meta.md", whose rename makes the volume: a failure leaves no volume behind. With
// `novel_before`, the novel's record as it was before (for TakeBackVolumeLocked).
struct Novel;
util::Status CreateVolumeLocked(FileStore& fs, Volume& volume, Novel* novel_before = nullptr);
// Rewrites the stored volume whole from the record, keeping its stored creation time.
util::Status UpdateVolume(FileStore& fs, Volume& volume);
// Takes the id out of the novel's volume order, then removes the volume's folder.
util::Status DeleteVolume(FileStore& fs, const std::string& novel_id, const std::string& volume_id);

util::Status readVolumeMeta(const std::string& volume_dir, Volume& out);
// Writes "meta.md" into the existing folder of the record's novel and id.
util::Status WriteVolumeMetaLocked(FileStore& fs, const Volume& volume);
// WriteVolumeMetaLocked under the novel's mutex.
util::Status writeVolumeMeta(FileStore& fs, const Volume& volume);

// Edits of a volume's chapter order. The forms without "Locked" take the novel's mutex.
util::Status AddChapterToVolumeLocked(FileStore& fs, const std::string& novel_id,
                                      const std::string& volume_id, const std::string& chapter_id);
util::Status RemoveChapterFromVolumeLocked(FileStore& fs, const std::string& novel_id,
                                           const std::string& volume_id, const std::string& chapter_id);
// Right after `after_id`; at the end when it is empty or not listed. Nothing when already listed.
util::Status InsertChapterAfterLocked(FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                                      const std::string& chapter_id, const std::string& after_id);
// Makes the chapter the position-th (from 1, clamped) of the order.
util::Status MoveChapterToPositionLocked(FileStore& fs, const std::string& novel_id,
                                         const std::string& volume_id, const std::string& chapter_id,
                                         int64_t position);
util::Status AddChapterToVolume(FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                                const std::string& chapter_id);
util::Status RemoveChapterFromVolume(FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                                     const std::string& chapter_id);
util::Status InsertChapterAfter(FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                                const std::string& chapter_id, const std::string& after_id);
util::Status MoveChapterToPosition(FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                                   const std::string& chapter_id, int64_t position);

}  // namespace filestore
