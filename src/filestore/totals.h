#pragma once
// Operations that reach across a novel's records and its chapters: the
// novel's actual chapter and word totals, and moving a chapter to another volume.
#include <string>

#include "filestore/store.h"
#include "util/atomic_write.h"
#include "util/error.h"

namespace filestore {

// Brings `actual_chapter_count` and `actual_word_count` of the novel in line with its listed
// chapters, under the novel's mutex; writes nothing when they match; keeps `updated_at`. `ctx` as
// for util::WriteFileAtomic.
util::Status RefreshNovelStats(FileStore& fs, const std::string& novel_id);
util::Status RefreshNovelStatsLocked(FileStore& fs, const std::string& novel_id, const util::WriteContext& ctx = {});

// Moves the chapter from one volume's order and folder to another's, under the novel's mutex,
// and records the target in its `volume_id` and `outline_volume_name`. "chapter not found: %s" when
// the chapter's folder is not in the volume it is said to leave (nothing is changed then).
util::Status MoveChapterToVolume(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                 const std::string& from_volume_id, const std::string& to_volume_id);
// The same move from wherever the chapter is once it is held: a move of the chapter that ran
// meanwhile is acted on as it left the chapter. False when the chapter is in that volume already
// (nothing is changed then); "chapter not found: %s" when no volume holds it (its novel gone
// included), "volume not found: %s" when the target is not there.
util::Result<bool> MoveChapterIntoVolume(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                         const std::string& to_volume_id);

}  // namespace filestore
