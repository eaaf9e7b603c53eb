#pragma once
// One process to a folder: an exclusive lock (flock) on a hidden file in the folder, held for as long
// as its FolderLock lives. The lock belongs to the open file, so the kernel lets it go when the
// descriptor closes, however the process ends (kill -9 included): no stale lock blocks the next
// holder. A second lock of the same folder is refused also within one process.
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/unique_fd.h"

namespace util {

class FolderLock {
 public:
  // The lock file's name in the folder. Listings, copies and moves of a data folder pass it by.
  static constexpr std::string_view kFileName = ".quillory-lock";
  static bool IsLockFile(std::string_view name) { return name == kFileName; }

  FolderLock() = default;  // holds nothing
  FolderLock(FolderLock&&) noexcept = default;
  FolderLock& operator=(FolderLock&&) noexcept = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the folder's lock without waiting; the folder must exist. A folder whose lock another
  // holder has gives kConflict with EWOULDBLOCK: "the data directory <folder> is in use by another
  // server"; any other failure names the lock file's system call.
  static Result<FolderLock> Take(const std::string& folder);
  // The folder's lock is held by another (the file is there and cannot be locked now).
  static bool IsBusy(const Error& e) { return e.kind == ErrorKind::kConflict && e.sys_errno == EWOULDBLOCK; }

  bool Held() const { return fd_.Valid(); }
  const std::string& Folder() const { return folder_; }
  // Lets the folder go; the lock file stays.
  void Release();
  // Lets the folder go, removing its lock file first (while it is still held): a folder the server
  // has left for another keeps nothing of it.
  void ReleaseAndRemove();
  // Lets the folder go and, when Take made the lock file, removes it first (while it is still
  // held), so that a folder made for a change that failed can be removed whole.
  void ReleaseAndRemoveMade();

 private:
  UniqueFd fd_;
  std::string folder_;
  bool made_ = false;  // Take created the lock file
};

}  // namespace util
