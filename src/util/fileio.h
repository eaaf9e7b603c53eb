#pragma once
// Whole-file reads and writes. Every write goes to a temporary file in the
// target's folder that is then renamed over the target, so a reader or a crash
// never sees half a file.
#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace util {

// Writes data as the whole file at path with the given mode (also when the file
// existed with another mode). The folder must exist. The file is synced to disk
// before the rename and its folder after it, so the write survives a power loss.
// With `status_left`, the file is dated just below the file system's time of the write (a
// time no later write can give it, so a later change by anyone shows in its
// modification time, also within one tick of the clock), and *status_left is set to its
// status after the rename (st_ino 0 when that is not known).
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                       struct stat* status_left = nullptr);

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
  // Renames the file over path. With `status_left` (and a dated file), *status_left holds the
  // file's status after the rename, the one the write left (st_ino 0 when not known).
  Status ReplaceTarget(const std::string& path, struct stat* status_left = nullptr);
  // Renames the file to path unless a file of that name exists (false then, and the file stays
  // prepared for another name).
  Result<bool> PublishNew(const std::string& path);

 private:
  std::string tmp_;
  struct stat written_ {};  // the dated file's status before the rename (st_ino 0: not dated)
};
// A whole-file write whose sync can wait for the next file written, so that one sync of the disk
// takes both: Start writes the data to a temporary file beside path and starts writing it to disk;
// Finish syncs it and renames it over path, then syncs the folder (or leaves that to the thread's
// FolderSyncs collector, as WriteFileAtomic does).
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
  // SyncData, is final: nothing is renamed and the write fails. A write never started fails.
  Status Finish(struct stat* status_left = nullptr);
  // Syncs the file's data now, so that Finish has only the rename and the folder left. A failure
  // is final: the temporary file is removed, nothing is renamed, and Finish gives that failure
  // (a second fsync of the file could succeed with its data lost). Writes not touched by another
  // thread may be synced on several threads at once (SyncDataTogether).
  Status SyncData();
  // Finish for a write to come that may name this file: the folder is synced at once (taken off
  // the thread's FolderSyncs collector, which keeps it, to report at its Sync, only when that
  // sync fails), so that this file's name lasts before the next file's can.
  Status FinishBeforeNext();

  // While one lives on a thread, that thread's WriteFileAtomic calls come after the pending write:
  // the first finishes it (FinishBeforeNext) after writing its own temporary file and before
  // syncing it (the pending file's sync takes the new file's data along, and its rename comes first
  // and lasts first, on any file system); when the pending write failed, each leaves its own file
  // as it was and fails with the pending write's error.
  class After {
   public:
    explicit After(PendingWrite& first);
    ~After();
    After(const After&) = delete;
    After& operator=(const After&) = delete;

   private:
    PendingWrite* outer_;
  };

 private:
  Status Finish(struct stat* status_left, bool folder_now);
  Status Complete(struct stat* status_left, bool folder_now);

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
// Syncs each folder (SyncFolder) on up to `threads` threads at once; each one's outcome, in order.
std::vector<Status> SyncFolders(std::span<const std::string> dirs, size_t threads);

// Syncs a folder, so that the renames into it last (a file system that cannot sync a folder has
// nothing more to do).
Status SyncFolder(const std::string& dir);

// The folders that a piece of work renames files into, synced together when the work is done.
// While a `Collect` of it lives on a thread, that thread's WriteFileAtomic calls still sync each
// file before its rename (so a crash leaves the old file or the new one), and leave the folder's
// sync to the collector: the work's renames last once Sync returns, for one wait per folder
// instead of one per file. Whatever is left is synced when the collector ends.
class FolderSyncs {
 public:
  FolderSyncs() = default;
  ~FolderSyncs();
  FolderSyncs(const FolderSyncs&) = delete;
  FolderSyncs& operator=(const FolderSyncs&) = delete;

  class Collect {
   public:
    explicit Collect(FolderSyncs& syncs);
    ~Collect();
    Collect(const Collect&) = delete;
    Collect& operator=(const Collect&) = delete;

   private:
    FolderSyncs* outer_;
  };

  void Add(std::string dir);
  // Syncs the folder now, and takes it off the list (nothing was renamed into it since). A failure
  // is final: the next Sync reports it (a second sync of the folder could succeed with the
  // renames lost).
  void SyncNow(std::string dir);
  // The folders given since the last Sync, off the list: their syncs are the caller's now.
  std::vector<std::string> Take();
  // Syncs each folder given since the last call once: the first failure (a SyncNow's among them),
  // or success.
  Status Sync();
  // Sync with the folders' syncs spread over up to `threads` threads at once, for many folders.
  Status Sync(size_t threads);

 private:
  std::vector<std::string> dirs_;
  Status failed_;  // a SyncNow that failed, for the next Sync
};

// Flushes everything written to the file system that holds path.
Status SyncFileSystemOf(const std::string& path);
// Reads the whole file. A missing file fails with IsNotExist().
Result<std::string> ReadFile(const std::string& path);
// Reads the rest of an open file (from its offset) whole, with the status fstat gave of it; `path`
// names it in errors.
Result<std::string> ReadOpenFile(int fd, const std::string& path, const struct stat& st);
// True when the path's status can be read (file or folder).
bool PathExists(const std::string& path);
bool IsDir(const std::string& path);
// Joins path elements with "/" and cleans the result lexically: repeated
// separators, "." elements and "x/.." pairs are removed, no trailing separator.
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string CleanPath(std::string_view path);
// Creates the folder with its missing parents (mode 0755); none when it exists. The folder that
// holds each new one is synced (or left to the thread's FolderSyncs collector), so a new folder
// lasts as a whole-file write does.
Status MakeDirs(const std::string& path, mode_t mode = 0755);
// MakeDirs whose syncs `syncs` makes: the folder that holds each folder made is given to it, and
// its Sync makes the new entries last.
Status MakeDirs(const std::string& path, FolderSyncs& syncs, mode_t mode = 0755);

// Removals that last: each syncs the folder that held what it removed before it returns, so that
// a power cut cannot bring the file back. Every removal of a record goes through one of them
// (temporary files excepted: a leftover one is removed at the next start).
// Removes the file (not a folder); a missing file fails with IsNotExist() and syncs nothing.
Status RemoveFile(const std::string& path);
// Removes the file or folder with all that it holds; a missing one is success (nothing synced).
Status RemoveTree(const std::string& path);

}  // namespace util
