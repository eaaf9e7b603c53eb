#pragma once
// Folder syncs: a rename into a folder, or a new entry in it, lasts once the folder is synced.
// FolderSyncs gathers the folders that a piece of work renames into, so that each is synced once.
#include <span>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/rename_undo.h"

namespace util {

// Syncs a folder, so that the renames into it last (a file system that cannot sync a folder has
// nothing more to do).
Status SyncFolder(const std::string& dir);
// Syncs each folder (SyncFolder) on up to `threads` threads at once; each one's outcome, in order.
std::vector<Status> SyncFolders(std::span<const std::string> dirs, size_t threads);
// Flushes everything written to the file system that holds path.
Status SyncFileSystemOf(const std::string& path);

// The folders that a piece of work renames files into, synced together when the work is done. A
// writer handed one (WriteContext, PendingWrite::Finish, MakeDirs) still syncs each file before its
// rename (so a crash leaves the old file or the new one), and leaves the folder's sync to the
// collector: the work's renames last once Sync returns, for one wait per folder instead of one per
// file. A rename handed over with its undo is undone when its folder's sync fails (RenameUndo), so
// that a failed Sync leaves the old files of that folder. Whatever is left is synced when the
// collector ends.
class FolderSyncs {
 public:
  FolderSyncs() = default;
  ~FolderSyncs();
  FolderSyncs(const FolderSyncs&) = delete;
  FolderSyncs& operator=(const FolderSyncs&) = delete;

  void Add(std::string dir);
  // The folder of the rename, with the rename's undo, kept or used by the folder's sync.
  void Add(RenameUndo rename);
  // Syncs the folder now, and takes it off the list (nothing was renamed into it since): the
  // renames into it are kept, or undone when the sync fails. A failure is final: it is given, and
  // the next Sync reports it too (a second sync of the folder could succeed with the renames lost).
  Status SyncNow(std::string dir);
  // The folders given since the last Sync, off the list: their syncs are the caller's now, and the
  // renames into them count as lasting here (putting them back is the caller's too).
  std::vector<std::string> Take();
  // Syncs each folder given since the last call once, undoing the renames into each one whose sync
  // failed: the first failure (a SyncNow's among them), or success.
  Status Sync();
  // Sync with the folders' syncs spread over up to `threads` threads at once, for many folders.
  Status Sync(size_t threads);

 private:
  // Keeps or undoes the renames into the folders synced (dirs[i] with outcomes[i]), newest first.
  void Settle(const std::vector<std::string>& dirs, const std::vector<Status>& outcomes);

  std::vector<std::string> dirs_;
  std::vector<RenameUndo> renames_;
  Status failed_;  // a SyncNow that failed, for the next Sync
};

}  // namespace util
