#pragma once
// The file whose rename makes a create happen. A create of several files prepares what it needs
// where no reader looks (folders without their record file, an order that names an id not there
// yet), then shows the record in one rename: before it the create has not happened, after it (its
// folder synced) it has. A create that fails after that rename takes the file back.
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "filestore/store.h"
#include "util/error.h"
#include "util/fileio.h"

namespace filestore {

class CommitFile {
 public:
  // Writes the data to a temporary file beside path and syncs it; nothing is renamed yet. A file
  // already at path is read, so that taking the commit back puts it back. Errors name path.
  static util::Result<CommitFile> Prepare(const std::string& path, std::string_view data, mode_t mode = 0644);

  CommitFile() = default;
  CommitFile(CommitFile&&) noexcept = default;
  CommitFile& operator=(CommitFile&&) noexcept = default;
  CommitFile(const CommitFile&) = delete;
  CommitFile& operator=(const CommitFile&) = delete;

  // The commit point: renames the file into place and syncs its folder. When the folder's sync
  // fails the rename is taken back (TakeBack) before the error is given, so that what is on disk
  // agrees with the failure; InPlace() tells when even that failed. *status_left: the status
  // the write left (st_ino 0 when not known), as util::WriteFileAtomic gives it.
  util::Status Commit(struct stat* status_left = nullptr);
  // Takes back a commit, for a step after it that failed: the old file is put back, or the new
  // one removed, and the folder synced. The first failure is given (and the file may be in place).
  util::Status TakeBack();
  // True when the renamed file may still be in place (committed, and not taken back).
  bool InPlace() const { return in_place_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  mode_t mode_ = 0644;
  std::optional<std::string> old_;  // the file's bytes before the commit (none: there was none)
  util::PreparedFile file_;
  bool in_place_ = false;
};

// Logs that a create could not be taken back whole: the next opening of the store mends it.
void LogCreateLeftover(std::string_view what, const util::Error& why);

struct Novel;
struct Volume;
// Takes back a volume that CreateVolumeLocked made and that holds no chapter yet (the novel's first
// volume, made for a chapter whose create failed): its "meta.md" goes first (the volume is gone
// from then on), then its id from the novel's order (the record `novel_before` is written back),
// then its folder. A step that fails is logged and ends the take-back; what it left is a volume
// folder without "meta.md", which the next start removes. The caller holds the novel's mutex.
void TakeBackVolumeLocked(FileStore& fs, const Volume& volume, const Novel& novel_before);

}  // namespace filestore
