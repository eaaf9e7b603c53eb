#pragma once
// Bringing a book into a novel as chapters: the work shared by the text import
// (answered when done) and the file import (a background task that reports to
// the novel's websocket clients).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/chapters.h"
#include "filestore/store.h"
#include "util/error.h"

namespace ai {
class Notices;
}

namespace api {

// The chapter made from a trimmed, non-blank piece with its chapter number.
filestore::Chapter chapterFromPiece(const std::string& novel_id, const std::string& trimmed_piece, int64_t number);

// The text import: creates every non-blank piece as a chapter at the end of the novel (a failed
// creation is left out), refreshes the novel's totals, and gives the chapters created in order,
// or that the novel was found gone (deleted meanwhile: the chapters made went with it).
struct ImportedText {
  std::vector<filestore::Chapter> created;
  bool novel_gone = false;
};
ImportedText importText(filestore::FileStore& fs, const std::string& novel_id, const std::string& text,
                        const std::string& split_mode);

// What the import task reaches outside itself; the defaults create chapters in the store and send
// the notices to the novel's websocket clients.
struct ImportTaskDeps {
  std::function<util::Status(filestore::Chapter&)> create_chapter;
  // Creates a run of chapters in order and gives how many were created from the front; when fewer,
  // the error is that of the first not created, and none behind it was created (optional: without
  // it the chapters are created one by one).
  std::function<size_t(std::vector<filestore::Chapter>&, util::Status& error)> create_chapters;
  // Called once after the last chapter: puts the chapters created into the volume's order (optional).
  std::function<util::Status()> finish_chapters;
  std::function<void(int progress, int done_count, int total_count, const std::string& message)> progress;
  std::function<void(bool success, int chapter_count, const std::string& error)> complete;
  // True once the task is to stop (the server is shutting down): no run of chapters is begun
  // after it, the chapters written stay in the order, and the task ends (optional).
  std::function<bool()> stop_requested;
};
// The progress and the end go to `notices` (none: nobody is told).
ImportTaskDeps DefaultImportTaskDeps(filestore::FileStore& fs, ai::Notices* notices, const std::string& novel_id);

// The file import's task. Never throws: an unexpected fault ends it with "import_complete"
// {success false}. It stops early once `stop_requested` gives true (when given).
void executeImportTask(filestore::FileStore& fs, ai::Notices* notices, const std::string& novel_id,
                       std::string_view text, const std::string& split_mode,
                       std::function<bool()> stop_requested = nullptr);
void runImportTask(filestore::FileStore& fs, const std::string& novel_id, std::string_view text,
                   const std::string& split_mode, const ImportTaskDeps& deps);

}  // namespace api
