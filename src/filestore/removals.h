#pragma once
// The deletions of a novel, a volume and a chapter and the move of a chapter to another volume,
// each whole or not at all (filestore/pending_change.h): the caller holds the novel's mutex.
//
// Each gives the failure of the step that failed with its kind; when it fails, nothing of the
// change is left (what a step after the commit did is undone first), unless an undo failed too:
// that is logged, and the next opening of the store settles the change.
#include <string>

#include "filestore/store.h"
#include "util/error.h"

namespace filestore {

// The novel's folder goes out of sight in one rename, then is removed; the store forgets the
// novel (its chapter index, its call-log writer, its listed assets, its mutex). A novel that is
// not there is no failure.
util::Status DeleteNovelLocked(FileStore& fs, const std::string& novel_id);
// The volume's folder goes out of sight in one rename (none there is no failure), then the id
// leaves the novel's volume order. A missing novel fails before anything is changed.
util::Status DeleteVolumeLocked(FileStore& fs, const std::string& novel_id, const std::string& volume_id);
// The chapter's folder goes out of sight in one rename, then the id leaves its volume's order and
// its scenes (a scene that cannot be rewritten never fails the deletion).
util::Status DeleteChapterLocked(FileStore& fs, const std::string& novel_id, const std::string& chapter_id);
// The id joins the target's order (at the end), the folder moves in one rename (the commit), the
// chapter's record names the target, and the id leaves the old volume's order. A target that is
// not there fails with "volume not found: %s" before anything is changed.
util::Status MoveChapterToVolumeLocked(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                       const std::string& from_volume_id, const std::string& to_volume_id);

}  // namespace filestore
