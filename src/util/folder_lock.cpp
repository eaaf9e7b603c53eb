#include "util/folder_lock.h"

#include <sys/file.h>
#include <sys/stat.h>

#include "util/folder_sync.h"
#include "util/paths.h"

namespace util {

Result<FolderLock> FolderLock::Take(const std::string& folder) {
  const std::string path = JoinPath({folder, kFileName});
  // A holder that removes the lock file (ReleaseAndRemove) may do so after this open and before the
  // lock is taken: the lock then holds a file that is gone, and the name is opened again. The file
  // is opened for reading only: the lock needs nothing more.
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool made = true;
    UniqueFd fd = UniqueFd::Open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!fd.Valid() && errno == EEXIST) {
      made = false;
      fd = UniqueFd::Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (!fd.Valid() && errno == ENOENT) continue;
    }
    if (!fd.Valid()) return Fail(Error::Sys("open", path, errno));
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) {
        Error e("the data directory " + folder + " is in use by another server", ErrorKind::kConflict);
        e.sys_errno = EWOULDBLOCK;
        return Fail(std::move(e));
      }
      return Fail(Error::Sys("lock", path, err));
    }
    struct stat held {
    }, named{};
    if (::fstat(fd.Get(), &held) != 0) return Fail(Error::Sys("fstat", path, errno));
    if (::lstat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev)
      continue;
    FolderLock lock;
    lock.fd_ = std::move(fd);
    lock.folder_ = folder;
    lock.made_ = made;
    return lock;
  }
  return Fail(Error("the lock file " + path + " keeps being replaced", ErrorKind::kConflict));
}

void FolderLock::Release() {
  fd_.Reset();
  folder_.clear();
  made_ = false;
}

void FolderLock::ReleaseAndRemove() {
  // The removal is synced so that nothing of it comes back; a failure leaves a lock file that
  // nobody holds, which the next holder takes as it is.
  if (fd_.Valid() && ::unlink(JoinPath({folder_, kFileName}).c_str()) == 0) (void)SyncFolder(folder_);
  Release();
}

void FolderLock::ReleaseAndRemoveMade() {
  if (made_) {
    ReleaseAndRemove();
  } else {
    Release();
  }
}

}  // namespace util
