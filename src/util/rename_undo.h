#pragma once
// Renames over a file that can be taken back until they last: the rename exchanges the two names,
// so that the old file stays, under the new one's temporary name, until the sync of the folder
// after the rename is known. When that sync fails, the rename is undone: the old file is put back
// (or the new file removed when there was none) and the folder synced again, so that what is on
// disk agrees with the failure the writer reports. The undo of one rename leaves the renames made
// over it since in place (their own undos put back what this one replaced).
#include <memory>
#include <string>

#include "util/error.h"

namespace util {

class RenameUndo {
 public:
  // Renames `from` over `path`, keeping the old file at `path` (when there is one) under the name
  // `from` until Keep or Undo. On failure nothing is renamed; errors name path. A file system that
  // cannot exchange two names renames all the same, with nothing to put back.
  static Result<RenameUndo> Rename(const std::string& from, const std::string& path);

  RenameUndo() = default;
  RenameUndo(RenameUndo&&) noexcept = default;
  RenameUndo& operator=(RenameUndo&& o) noexcept;
  RenameUndo(const RenameUndo&) = delete;
  RenameUndo& operator=(const RenameUndo&) = delete;
  ~RenameUndo();  // Keep

  // A rename to undo or keep.
  bool Pending() const { return entry_ != nullptr; }
  // The file renamed over.
  const std::string& path() const;
  // The rename lasts: the old file goes (its name needs no sync: a leftover is a temporary file).
  void Keep();
  // The rename does not last, for `failure`: the old file is put back (or the new one removed)
  // unless a later rename replaced it, and the folder is synced; where that fails, it is logged.
  // Gives `failure`, whatever became of the undo.
  Status Undo(Status failure);

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace util
