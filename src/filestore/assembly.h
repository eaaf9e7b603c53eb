#pragma once
// The two scene operations that also change chapters: assembling scenes into a
// chapter (its text, its asset ids and the links on both sides) and removing a
// scene together with the chapters' references to it.
#include <string>
#include <vector>

#include "filestore/chapters.h"
#include "filestore/store.h"
#include "util/error.h"

namespace filestore {

// Joins the texts of the scenes that read and are not empty (one blank line between them) into
// the target chapter, or into a new chapter "场景组装章节" in the target volume (the first volume
// when empty) when no target chapter is given. The chapter's `scene_ids` become the given list,
// its asset ids gain the scenes' ones, and each scene read records the chapter in
// `used_in_chapters`. A replaced text is kept as a snapshot of the chapter, and the novel's totals
// are refreshed. Holds the novel's mutex. A new chapter is answered with `index` 0.
util::Result<Chapter> AssembleScenes(FileStore& fs, const std::string& novel_id,
                                     const std::vector<std::string>& scene_ids, const std::string& target_chapter_id,
                                     const std::string& target_volume_id);

// Takes the scene id out of every chapter that lists it, then removes the scene's file ("scene
// not found: %s" when it has none). A chapter that cannot be rewritten ends the deletion with the
// error, leaving the scene in place. Holds the novel's mutex.
util::Status DeleteScene(FileStore& fs, const std::string& novel_id, const std::string& scene_id);

}  // namespace filestore
