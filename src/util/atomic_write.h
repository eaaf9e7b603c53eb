#pragma once
// Whole-file writes. Every write goes to a temporary file in the target's folder that is then
// renamed over the target, so a reader or a crash never sees half a file.
#include <sys/stat.h>
#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/folder_sync.h"
#include "util/rename_undo.h"
#include "util/unique_fd.h"

namespace util {

class PendingWrite;

// What a whole-file write hands on, for writers that take part in a larger piece of work.
struct WriteContext {
  // Takes the sync of the folder the file is renamed into (none: the write syncs it itself).
  FolderSyncs* folders = nullptr;
  // A pending write that this one comes after: it is finished (FinishBeforeNext) after this write's
  // temporary file is written and before that file is synced (the pending file's sync takes the
  // new file's data along, and its rename comes first and lasts first, on any file system). When
  // it failed, this write leaves its own file as it was and fails with the pending write's error.
  PendingWrite* first = nullptr;
};

// Writes data as the whole file at path with the given mode (also when the file
// existed with another mode). The folder must exist. The file is synced to disk
// before the rename and its folder after it, so the write survives a power loss. When the
// folder's sync fails, the rename is undone before the write fails (the old file put back, or the
// new one removed when there was none, and the folder synced again; RenameUndo): a write that
// fails has changed nothing, one that succeeds lasts. A failed sync stays the write's failure.
// With `status_left`, the file is dated just below the file system's time of the write (a
// time no later write can give it, so a later change by anyone shows in its
// modification time, also within one tick of the clock), and *status_left is set to its
// status after the rename (st_ino 0 when that is not known).
// With a context, the folder's sync goes to ctx.folders and ctx.first is finished first (see
// WriteContext).
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                       struct stat* status_left = nullptr, const WriteContext& ctx = {});

// A whole-file write in two steps, for writers that prepare outside a lock and show the file
// under it: Prepare writes the data to a temporary file beside the target and syncs it to disk;
// ReplaceTarget or PublishNew then renames it into place without syncing the folder (SyncFolder
// does that, once for many renames). A prepared file that is never renamed is removed.
class PreparedFile {
 public:
  // The temporary file goes beside path; errors name path, as a plain write's would. With `dated`,
  // the file is dated one step below the time its write gave it, as WriteFileAtomic does with
  // `status_left`, and ReplaceTarget can tell the status it left.
  static Result<PreparedFile> Prepare(const std::string& path, std::string_view data, mode_t mode = 0644,
                                      bool dated = false);
  PreparedFile() = default;
  PreparedFile(PreparedFile&& o) noexcept;
  PreparedFile& operator=(PreparedFile&& o) noexcept;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile();
  // Renames the file over path, keeping the old file until Settle (or until this one goes). With
  // `status_left` (and a dated file), *status_left holds the file's status after the rename, the
  // one the write left (st_ino 0 when not known).
  Status ReplaceTarget(const std::string& path, struct stat* status_left = nullptr);
  // After ReplaceTarget, the outcome of the sync of the target's folder: when it failed, the
  // rename is undone (RenameUndo::Undo), so that the failure leaves the old file. Gives `synced`.
  Status Settle(Status synced);
  // Renames the file to path unless a file of that name exists (false then, and the file stays
  // prepared for another name).
  Result<bool> PublishNew(const std::string& path);

 private:
  std::string tmp_;
  struct stat written_ {};  // the dated file's status before the rename (st_ino 0: not dated)
  RenameUndo undo_;         // the rename made, until Settle
};
// A whole-file write whose sync can wait for the next file written, so that one sync of the disk
// takes both: Start writes the data to a temporary file beside path and starts writing it to disk;
// Finish syncs it and renames it over path, then syncs the folder (or leaves that to a FolderSyncs
// collector, as WriteFileAtomic does).
// Nothing is renamed before its sync, and errors name path, as a plain write's would. A write
// started and never finished leaves the old file (its temporary file is removed).
class PendingWrite {
 public:
  // With `dated`, the file is dated as WriteFileAtomic dates it with `status_left`.
  static Result<PendingWrite> Start(const std::string& path, std::string_view data, mode_t mode = 0644,
                                    bool dated = false);
  // A write of a copy of the file src, with src's permission bits (also when the umask would take
  // some away); errors of reading name src.
  static Result<PendingWrite> StartCopy(const std::string& src, const std::string& path);
  PendingWrite() = default;
  PendingWrite(PendingWrite&& o) noexcept;
  PendingWrite& operator=(PendingWrite&& o) noexcept;
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;
  ~PendingWrite();

  // The first call syncs (unless SyncData did) and renames (for a dated file, *status_left as
  // WriteFileAtomic sets it); later calls give the first one's outcome. A failed sync, here or in
  // SyncData, is final: nothing is renamed and the write fails. A write never started fails. A
  // failed sync of the folder undoes the rename, as for WriteFileAtomic. With `folders`, the
  // folder's sync (and the undo when it fails) is left to it.
  Status Finish(struct stat* status_left = nullptr, FolderSyncs* folders = nullptr);
  // Syncs the file's data now, so that Finish has only the rename and the folder left. A failure
  // is final: the temporary file is removed, nothing is renamed, and Finish gives that failure
  // (a second fsync of the file could succeed with its data lost). Writes not touched by another
  // thread may be synced on several threads at once (SyncDataTogether).
  Status SyncData();
  // Finish for a write to come that may name this file: the folder is synced at once (taken off
  // `folders`, which keeps it, to report at its Sync, only when that sync fails; the rename is
  // undone then and the failure given), so that this file's name lasts before the next file's can.
  Status FinishBeforeNext(FolderSyncs* folders = nullptr);

 private:
  Status FinishOnce(struct stat* status_left, FolderSyncs* folders, bool folder_now);
  Status Complete(struct stat* status_left, FolderSyncs* folders, bool folder_now);

  std::string path_, tmp_;
  UniqueFd fd_;  // the temporary file, open until it is synced
  bool data_synced_ = false;
  bool finished_ = false;
  Status outcome_;
  struct stat written_ {};  // the dated file's status before the rename (st_ino 0: not dated)
};

// Syncs the data of every write (PendingWrite::SyncData) on up to `threads` threads at once: a
// journalling file system and the disk take syncs that come together in one go. The first failure,
// or success (each write keeps its own).
Status SyncDataTogether(std::span<PendingWrite> writes, size_t threads);
}  // namespace util
