#pragma once
// Renames that can be taken back until they last. Each one's steps are the same: the rename; the
// syncs of the folders it touched (Settle); the rename kept when they hold (Keep), or undone when
// one fails (Undo), the undo synced in turn and, when even that fails, logged. Two kinds:
//  - Rename puts a new file over a path. It exchanges the two names, so that the old file stays,
//    under the new one's temporary name, until the rename lasts; its undo puts the old file back
//    (or removes the new file when there was none). The undo of one rename leaves the renames made
//    over it since in place (their own undos put back what this one replaced).
//  - Move gives an entry (a file or a folder) a name that is free; its undo moves what is under
//    that name back.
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
  // Moves the entry at `from` to `to`. On failure nothing is moved; errors name `from` (a missing
  // one fails with IsNotExist()).
  static Result<RenameUndo> Move(const std::string& from, const std::string& to);
  // Move, then Settle: once it returns success the move lasts; when a sync fails, the move is
  // undone before that failure is given.
  static Status MoveLasting(const std::string& from, const std::string& to);

  RenameUndo() = default;
  RenameUndo(RenameUndo&&) noexcept = default;
  RenameUndo& operator=(RenameUndo&& o) noexcept;
  RenameUndo(const RenameUndo&) = delete;
  RenameUndo& operator=(const RenameUndo&) = delete;
  ~RenameUndo();  // Keep

  // A rename to undo or keep.
  bool Pending() const { return entry_ != nullptr; }
  // Where the rename put the entry (the file renamed over, or a move's new name).
  const std::string& path() const;
  // Syncs the folders that the rename changed (the target's; a move's source folder too), then
  // keeps the rename when they hold, else undoes it (Undo): the syncs' outcome.
  Status Settle();
  // The rename lasts: a replaced file goes (its name needs no sync: a leftover is a temporary
  // file); a move has nothing left to do.
  void Keep();
  // The rename does not last, for `failure`: the old file is put back (or the new one removed)
  // unless a later rename replaced it, or what is under a move's new name is moved back, and the
  // folders are synced; where that fails, it is logged. Gives `failure`, whatever
  // became of the undo.
  Status Undo(Status failure);
  // Undoes the rename as Undo does, but neither syncs nor logs, for a caller that puts several
  // back at once and syncs their folders itself: the undo's own outcome.
  Status UndoUnsynced();

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace util
