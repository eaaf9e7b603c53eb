#pragma once
// Appends many chapters to the end of a novel, as a book import does. Each
// chapter's files are written under the novel's mutex as they come, while the
// volume's chapter order is written once per run or batch of chapters instead
// of once per chapter, so a book of n chapters costs n writes, not n times the
// length of the growing order. A chapter deleted before its id joins the order
// stays out of it.
#include <span>
#include <string>
#include <vector>

#include "filestore/chapters.h"
#include "filestore/store.h"
#include "util/error.h"
#include "util/fileio.h"

namespace filestore {

class ChapterAppender {
 public:
  // Chapters are added to the novel's first volume, or to a new volume "第一卷" when it has none.
  ChapterAppender(FileStore& fs, std::string novel_id, size_t batch = 64);
  ~ChapterAppender();  // flushes what is pending; call Flush() to see its error
  ChapterAppender(const ChapterAppender&) = delete;
  ChapterAppender& operator=(const ChapterAppender&) = delete;

  // Completes the record (id, times, volume) and writes its files. The chapter joins the volume's
  // order at the next flush (every `batch` chapters, and at Flush()).
  util::Status Add(Chapter& chapter);
  // Adds a run of chapters in order and gives how many were added from the front. A chapter counts
  // as added once its file is synced and renamed into place and its folders are synced (the syncs
  // on up to `max_threads` threads at once); the run joins the volume's order once they are. When
  // fewer are added, `error` is that of the first chapter not added, and that chapter and the ones
  // after it leave nothing behind: they may be given again.
  size_t AddRun(std::span<Chapter> chapters, util::Status& error, size_t max_threads = 4);
  // Appends the pending chapter ids to the volume's order.
  util::Status Flush();

 private:
  struct Started;

  util::Status FlushLocked();
  // A volume made here goes to `syncs`, with the run's folders.
  util::Status ChooseVolumeLocked(util::FolderSyncs& syncs);
  // Makes the chapter's folders and starts the write of its "content.md"; the chapters folder goes
  // to `shared` when the chapter's folder is new.
  util::Status StartChapterLocked(const Chapter& chapter, Started& started, util::FolderSyncs& shared);
  // Writes a batch of the run (at most as many chapters as may wait open for their sync) and
  // syncs its files and folders with `shared`: AddRun for one batch.
  size_t WriteBatchLocked(std::span<Chapter> batch, util::FolderSyncs& shared, size_t threads,
                          util::Status& error);

  FileStore& fs_;
  std::string novel_id_;
  size_t batch_;
  std::string volume_id_;
  std::vector<std::string> pending_;
};

}  // namespace filestore
