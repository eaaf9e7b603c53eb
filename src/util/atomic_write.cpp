#include "util/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "util/fan_out.h"
#include "util/paths.h"

namespace util {

namespace {

// The process's file-creation mask, read once at load before any thread starts.
mode_t ReadUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}
const mode_t g_umask = ReadUmask();

// Writes all of data to fd; false (errno set) when a write fails.
bool WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Writes data to a new temporary file beside path (its name in tmp) and gives its descriptor, still
// open. With `written`, the file is dated one step below the time the write gave it (every later
// write gets at least that time) and *written holds its status once dated (st_ino 0 when not).
// On failure nothing is left behind; errors name path.
Result<UniqueFd> WriteTempOpen(const std::string& path, std::string_view data, mode_t mode, std::string& tmp,
                               struct stat* written = nullptr) {
  if (written) *written = {};
  tmp = TempPathBeside(path);
  UniqueFd fd = UniqueFd::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (!fd.Valid()) {
    int err = errno;
    // Report the failure on the target, as a plain write would.
    return Fail(Error::Sys("open", path, err));
  }
  auto fail = [&](const char* op) -> Result<UniqueFd> {
    int err = errno;
    fd.Reset();
    ::unlink(tmp.c_str());
    return Fail(Error::Sys(op, path, err));
  };
  // The new file has the mode less the process's mask; set it exactly when the mask took bits away.
  if ((mode & ~g_umask) != mode && ::fchmod(fd.Get(), mode) != 0) return fail("chmod");
  if (!WriteAll(fd.Get(), data)) return fail("write");
  if (written) {
    struct stat st {};
    if (::fstat(fd.Get(), &st) == 0) {
      timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1] = st.st_mtim;
      if (times[1].tv_nsec > 0) {
        --times[1].tv_nsec;
      } else {
        --times[1].tv_sec;
        times[1].tv_nsec = 999'999'999;
      }
      if (::futimens(fd.Get(), times) == 0) *written = st;
    }
  }
  return fd;
}

// Syncs the temporary file tmp (written for path) when sync is set, and closes it; on failure the
// file is removed. The words reach the disk before the name points at them, so a power loss
// leaves the old file or the new one, never an empty one.
Status SyncAndClose(UniqueFd& fd, const std::string& path, const std::string& tmp, bool sync) {
  if (sync && ::fsync(fd.Get()) != 0) {
    int err = errno;
    fd.Reset();
    ::unlink(tmp.c_str());
    return Fail(Error::Sys("fsync", path, err));
  }
  if (int err = fd.Close(); err != 0) {
    ::unlink(tmp.c_str());
    return Fail(Error::Sys("close", path, err));
  }
  return {};
}

// WriteTempOpen, then SyncAndClose.
Status WriteTemp(const std::string& path, std::string_view data, mode_t mode, bool sync, std::string& tmp,
                 struct stat* written = nullptr) {
  auto fd = WriteTempOpen(path, data, mode, tmp, written);
  if (!fd) return Fail(fd.error());
  return SyncAndClose(*fd, path, tmp, sync);
}

}  // namespace

Result<PreparedFile> PreparedFile::Prepare(const std::string& path, std::string_view data, mode_t mode,
                                           bool dated) {
  PreparedFile f;
  std::string tmp;
  if (auto st = WriteTemp(path, data, mode, true, tmp, dated ? &f.written_ : nullptr); !st)
    return Fail(st.error());
  f.tmp_ = std::move(tmp);
  return f;
}

PreparedFile::PreparedFile(PreparedFile&& o) noexcept
    : tmp_(std::exchange(o.tmp_, std::string())),
      written_(std::exchange(o.written_, {})),
      undo_(std::move(o.undo_)) {}

PreparedFile& PreparedFile::operator=(PreparedFile&& o) noexcept {
  if (this != &o) {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_ = std::exchange(o.tmp_, std::string());
    written_ = std::exchange(o.written_, {});
    undo_ = std::move(o.undo_);
  }
  return *this;
}

Status PreparedFile::Settle(Status synced) {
  if (synced) {
    undo_.Keep();
    return synced;
  }
  return undo_.Undo(std::move(synced));
}

PreparedFile::~PreparedFile() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status PreparedFile::ReplaceTarget(const std::string& path, struct stat* status_left) {
  if (status_left) *status_left = {};
  if (tmp_.empty()) return Fail(Error::Sys("rename", path, EBADF));
  auto renamed = RenameUndo::Rename(tmp_, path);
  if (!renamed) return Fail(renamed.error());
  undo_ = std::move(*renamed);
  tmp_.clear();
  if (status_left && written_.st_ino != 0) {
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && now.st_ino == written_.st_ino && now.st_dev == written_.st_dev) {
      *status_left = now;
    }
  }
  return {};
}

Result<bool> PreparedFile::PublishNew(const std::string& path) {
  if (tmp_.empty()) return Fail(Error::Sys("rename", path, EBADF));
  if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    tmp_.clear();
    return true;
  }
  int err = errno;
  if (err == EEXIST) return false;
  if (err != EINVAL && err != ENOSYS) return Fail(Error::Sys("rename", path, err));
  // A file system without the no-replace rename: a hard link never replaces either.
  if (::link(tmp_.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return Fail(Error::Sys("link", path, errno));
  }
  ::unlink(tmp_.c_str());
  tmp_.clear();
  return true;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, struct stat* status_left,
                       const WriteContext& ctx) {
  if (status_left) *status_left = {};
  auto w = PendingWrite::Start(path, data, mode, status_left != nullptr);
  if (!w) return Fail(w.error());
  if (ctx.first != nullptr) {
    // Left unfinished, this write's temporary file goes with it.
    if (auto st = ctx.first->FinishBeforeNext(ctx.folders); !st) return st;
  }
  return w->Finish(status_left, ctx.folders);
}

Result<PendingWrite> PendingWrite::Start(const std::string& path, std::string_view data, mode_t mode,
                                         bool dated) {
  PendingWrite w;
  w.path_ = path;
  std::string tmp;
  auto fd = WriteTempOpen(path, data, mode, tmp, dated ? &w.written_ : nullptr);
  if (!fd) return Fail(fd.error());
  w.tmp_ = std::move(tmp);
  w.fd_ = std::move(*fd);
  // The data sets off for the disk now, so that a sync of another file made before this one's
  // can take it along; Finish still syncs this file itself.
  (void)::sync_file_range(w.fd_.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return w;
}

Result<PendingWrite> PendingWrite::StartCopy(const std::string& src, const std::string& path) {
  UniqueFd in = UniqueFd::Open(src, O_RDONLY | O_CLOEXEC);
  if (!in.Valid()) return Fail(Error::Sys("open", src, errno));
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return Fail(Error::Sys("stat", src, errno));
  PendingWrite w;
  w.path_ = path;
  std::string tmp;
  // The source's permission bits, whatever the umask: owner-only files stay owner-only.
  auto fd = WriteTempOpen(path, {}, st.st_mode & 07777, tmp);
  if (!fd) return Fail(fd.error());
  w.tmp_ = std::move(tmp);  // removed with w on a failure below
  w.fd_ = std::move(*fd);
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(in.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("read", src, errno));
    }
    if (n == 0) break;
    if (!WriteAll(w.fd_.Get(), std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return Fail(Error::Sys("write", path, errno));
    }
  }
  (void)::sync_file_range(w.fd_.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return w;
}

PendingWrite::PendingWrite(PendingWrite&& o) noexcept
    : path_(std::move(o.path_)),
      tmp_(std::exchange(o.tmp_, std::string())),
      fd_(std::move(o.fd_)),
      data_synced_(o.data_synced_),
      finished_(std::exchange(o.finished_, false)),
      outcome_(std::exchange(o.outcome_, Status())),
      written_(std::exchange(o.written_, {})) {}

PendingWrite& PendingWrite::operator=(PendingWrite&& o) noexcept {
  if (this != &o) {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    path_ = std::move(o.path_);
    tmp_ = std::exchange(o.tmp_, std::string());
    fd_ = std::move(o.fd_);
    data_synced_ = o.data_synced_;
    finished_ = std::exchange(o.finished_, false);
    outcome_ = std::exchange(o.outcome_, Status());
    written_ = std::exchange(o.written_, {});
  }
  return *this;
}

PendingWrite::~PendingWrite() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status PendingWrite::SyncData() {
  if (data_synced_ || finished_ || !fd_.Valid()) return {};
  if (::fsync(fd_.Get()) != 0) {
    // Final for this file: a later fsync of it could succeed with its data lost (the kernel reports
    // a failed write-back once), so it is never renamed into place.
    Status failed = Fail(Error::Sys("fsync", path_, errno));
    fd_.Reset();
    ::unlink(std::exchange(tmp_, std::string()).c_str());
    finished_ = true;
    outcome_ = failed;
    return failed;
  }
  data_synced_ = true;
  return {};
}

Status PendingWrite::Finish(struct stat* status_left, FolderSyncs* folders) {
  return FinishOnce(status_left, folders, false);
}

Status PendingWrite::FinishBeforeNext(FolderSyncs* folders) { return FinishOnce(nullptr, folders, true); }

Status PendingWrite::FinishOnce(struct stat* status_left, FolderSyncs* folders, bool folder_now) {
  if (status_left) *status_left = {};
  if (!finished_) {
    finished_ = true;
    outcome_ =
        tmp_.empty() ? Fail(Error::Sys("rename", path_, EBADF)) : Complete(status_left, folders, folder_now);
  }
  return outcome_;
}

Status PendingWrite::Complete(struct stat* status_left, FolderSyncs* folders, bool folder_now) {
  const std::string tmp = std::exchange(tmp_, std::string());
  if (auto st = SyncAndClose(fd_, path_, tmp, !data_synced_); !st) return st;
  // The old file is kept until the rename lasts, to be put back if the folder's sync fails.
  auto renamed = RenameUndo::Rename(tmp, path_);
  if (!renamed) {
    ::unlink(tmp.c_str());
    return Fail(renamed.error());
  }
  if (status_left && written_.st_ino != 0) {
    struct stat now {};
    if (::stat(path_.c_str(), &now) == 0 && now.st_ino == written_.st_ino && now.st_dev == written_.st_dev) {
      *status_left = now;
    }
  }
  // The rename itself lasts once the folder is on disk (a file system that cannot sync a folder,
  // EINVAL, has nothing more to do). When that sync fails, the rename is undone before the write
  // fails: the write has then changed nothing.
  std::string dir = DirOf(path_);
  Status synced;
  if (folders != nullptr) {
    folders->Add(std::move(*renamed));
    if (!folder_now) return {};
    synced = folders->SyncNow(std::move(dir));  // undoes the rename when it fails
  } else {
    // A folder that cannot be opened (no descriptor left, say) is not synced: the write fails.
    synced = SyncFolder(dir);
    if (synced) {
      renamed->Keep();
    } else {
      synced = renamed->Undo(std::move(synced));
    }
  }
  if (!synced && status_left) *status_left = {};
  return synced;
}

Status SyncDataTogether(std::span<PendingWrite> writes, size_t threads) {
  return FirstFailure(OnThreads(writes.size(), threads, [&](size_t i) { return writes[i].SyncData(); }));
}

}  // namespace util
