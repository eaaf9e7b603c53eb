/*
 * Makes renames last by fsync on their folders, and ties each rename's undo to the outcome. Add
 * fills dirs_ and renames_, a sync runs over dirs_, and Settle then matches each rename to its
 * folder's outcome by the path's text. A SyncNow failure waits in failed_ until the next Sync
 * hands it out.
 */
#include "util/folder_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "util/fan_out.h"
#include "util/paths.h"
#include "util/unique_fd.h"

namespace util {

Status SyncFolder(const std::string& dir) {
  UniqueFd dfd = UniqueFd::Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dfd.Valid()) return Fail(Error::Sys("open", dir, errno));
  if (::fsync(dfd.Get()) != 0 && errno != EINVAL) return Fail(Error::Sys("fsync", dir, errno));
  return {};
}

std::vector<Status> SyncFolders(std::span<const std::string> dirs, size_t threads) {
  return OnThreads(dirs.size(), threads, [&](size_t i) { return SyncFolder(dirs[i]); });
}

Status SyncFileSystemOf(const std::string& path) {
  UniqueFd fd = UniqueFd::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd.Valid()) return Fail(Error::Sys("open", path, errno));
  if (::syncfs(fd.Get()) != 0) return Fail(Error::Sys("sync", path, errno));
  return {};
}

// The outcome is dropped here; a caller that must know of a failure calls Sync first.
FolderSyncs::~FolderSyncs() { (void)Sync(); }

void FolderSyncs::Add(std::string dir) {
  // Compared as text: "/a" and "/a/" count as two folders.
  if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) dirs_.push_back(std::move(dir));
}

void FolderSyncs::Add(RenameUndo rename) {
  // The path is read before the move below empties the undo.
  Add(DirOf(rename.path()));
  renames_.push_back(std::move(rename));
}

void FolderSyncs::Settle(const std::vector<std::string>& dirs, const std::vector<Status>& outcomes) {
  std::vector<RenameUndo> left;
  // Newest first, so that two renames onto one path unwind in turn: the second gives back the
  // first's file, then the first gives back the original.
  for (size_t r = renames_.size(); r-- > 0;) {
    const std::string dir = DirOf(renames_[r].path());
    auto it = std::find(dirs.begin(), dirs.end(), dir);
    if (it == dirs.end()) {
      // Its folder was not synced this time, so the rename waits for a later sync.
      left.push_back(std::move(renames_[r]));
      continue;
    }
    const Status& synced = outcomes[static_cast<size_t>(it - dirs.begin())];
    if (synced) {
      renames_[r].Keep();
    } else {
      (void)renames_[r].Undo(synced);
    }
  }
  // Gathered newest first; turned round to keep renames_ oldest first.
  std::reverse(left.begin(), left.end());
  renames_ = std::move(left);
}

Status FolderSyncs::SyncNow(std::string dir) {
  auto it = std::find(dirs_.begin(), dirs_.end(), dir);
  if (it != dirs_.end()) dirs_.erase(it);
  Status st = SyncFolder(dir);
  Settle({dir}, {st});
  // A failed sync is final (a second one could succeed with the renames lost): Sync reports it.
  if (!st && failed_) failed_ = st;
  return st;
}

std::vector<std::string> FolderSyncs::Take() {
  for (auto& r : renames_) r.Keep();
  renames_.clear();
  return std::exchange(dirs_, {});
}

Status FolderSyncs::Sync() {
  Status first = std::exchange(failed_, Status());
  // One after another: the first folder's sync commits the renames into all of them on a
  // journalling file system, and the others then find little left to wait for.
  std::vector<Status> outcomes;
  outcomes.reserve(dirs_.size());
  for (const auto& dir : dirs_) outcomes.push_back(SyncFolder(dir));
  Settle(dirs_, outcomes);
  // An earlier SyncNow failure takes precedence over the failures of this round.
  if (Status st = FirstFailure(outcomes); !st && first) first = st;
  dirs_.clear();
  return first;
}

Status FolderSyncs::Sync(size_t threads) {
  Status first = std::exchange(failed_, Status());
  const std::vector<Status> outcomes = SyncFolders(dirs_, threads);
  Settle(dirs_, outcomes);
  if (Status st = FirstFailure(outcomes); !st && first) first = st;
  dirs_.clear();
  return first;
}

}  // namespace util
