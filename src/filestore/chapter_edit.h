#pragma once
// The one road by which a stored chapter's text is changed: the chapter is read under the novel's
// mutex, changed, its old text kept as a snapshot when the rule says so, written, and the novel's
// totals brought in line, as one step: no other edit of the chapter comes in between. The chapter save, the snapshot
// restore, the scene assembly into a chapter and the agent's rewrite of a chapter take it.
#include <functional>
#include <string>

#include "filestore/chapters.h"
#include "filestore/store.h"
#include "util/error.h"

namespace filestore {

struct ChapterEdit {
  // When the text replaced is kept as a snapshot (with the word count it had).
  enum class Keep {
    kWhenTextChanges,          // the new text differs from the stored one
    kWhenTextOrTitleChanges,   // ... or the new title from the stored one
  };
  Keep keep = Keep::kWhenTextChanges;
  // Whether a snapshot that cannot be written ends the edit before anything is written; else it
  // is passed over.
  bool keep_must_succeed = false;
  // Whether the edit runs alone on the chapter (a snapshot restore, which reads the chapter's
  // snapshots) or beside other edits of it, each checked under the mutex against the others.
  bool alone = false;
  // Changes the chapter as stored (text included, `index` its position). A failure ends the edit
  // before anything is written and is given back as it is.
  std::function<util::Status(Chapter&)> change;
};

// Reads the chapter, applies the change, keeps the old text per the rule, sets `updated_at` to
// now and writes the chapter; then refreshes the novel's totals (a failure there is passed over).
// Gives the chapter as written. The caller holds the novel's mutex.
util::Result<Chapter> EditChapterLocked(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                        const ChapterEdit& edit);
// The same edit for callers that do not hold the novel's mutex. The chapter is read, changed and
// its new file (and the snapshot) written and synced outside the mutex; under it the chapter is
// checked to be the file that was read and the new one renamed over it, else the edit is made
// again on the newer chapter (so `change` may run more than once: it changes only the record it
// is given, and whatever else it notes is that of its last run). The answer waits for the syncs
// of the chapter's folder and for the totals, which saves that arrive together share
// (filestore/save_group.h). The chapter, its volume and its novel are held (FileStore::RecordHold)
// from the read until the syncs are known, so no move, deletion or restore of the chapter and no
// deletion of its volume or novel runs on its folder meanwhile: the caller holds no write of the
// store.
util::Result<Chapter> EditChapter(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                  const ChapterEdit& edit);

}  // namespace filestore
