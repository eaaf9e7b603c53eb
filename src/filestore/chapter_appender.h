#pragma once
// Appends many chapters to the end of a novel, as a book import does. The
// chapters of a run are written under the novel's mutex in batches, and the
// volume's chapter order once per batch instead of once per chapter, so a book
// of n chapters costs n writes, not n times the length of the growing order.
// The order names a batch's chapters before they are there (an id without its
// chapter lists nothing); each chapter is there once its "content.md" is
// renamed into place, and a chapter that fails after that is taken out again,
// so what a run reports as added is exactly what is listed.
#include <span>
#include <string>
#include <vector>

#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/volumes.h"
#include "filestore/store.h"
#include "util/error.h"
#include "util/fileio.h"

namespace filestore {

class ChapterAppender {
 public:
  // Chapters are added to the novel's first volume, or to a new volume "第一卷" when it has none
  // (which goes again when the run that made it adds nothing).
  ChapterAppender(FileStore& fs, std::string novel_id);
  ~ChapterAppender();
  ChapterAppender(const ChapterAppender&) = delete;
  ChapterAppender& operator=(const ChapterAppender&) = delete;

  // Completes the record (id, times, volume) and writes its files and the volume's order: AddRun of
  // one chapter.
  util::Status Add(Chapter& chapter);
  // Adds a run of chapters in order and gives how many were added from the front. A chapter counts
  // as added once the volume's order names it, its file is synced and renamed into place and its
  // folders are synced (the syncs on up to `max_threads` threads at once). When fewer are added,
  // `error` is that of the first chapter not added, and that chapter and the ones after it leave
  // nothing behind (neither files nor ids in the order): they may be given again. A novel that is
  // not there fails with its not-found error and takes nothing.
  size_t AddRun(std::span<Chapter> chapters, util::Status& error, size_t max_threads = 4);

 private:
  struct Started;
  class Batch;
  // The volume a run made, for taking it back.
  struct MadeVolume {
    bool made = false;
    Volume volume;
    Novel novel_before;
  };

  util::Status ChooseVolumeLocked(MadeVolume& made);
  // Makes the chapter's folders and starts the write of its "content.md"; the chapters folder goes
  // to `shared` when the chapter's folder is new.
  util::Status StartChapterLocked(const Chapter& chapter, Started& started, util::FolderSyncs& shared);
  // Writes a batch of the run (at most as many chapters as may wait open for their sync) and
  // syncs its files and folders with `shared`: AddRun for one batch.
  size_t WriteBatchLocked(std::span<Chapter> batch, util::FolderSyncs& shared, size_t threads,
                          util::Status& error);

  FileStore& fs_;
  std::string novel_id_;
  std::string volume_id_;
};

}  // namespace filestore
