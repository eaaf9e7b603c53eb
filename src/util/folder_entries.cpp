/*
 * Lists, probes, creates and removes folder entries through Linux system calls, taking the last
 * element of a name for itself instead of going through a link. A caller opens a folder, hands the
 * descriptor to ReadFolder, then opens, probes or removes entries by name under the same
 * descriptor, so a folder renamed meanwhile does not change where those calls land. Listing uses
 * up the descriptor's read position: a second ReadFolder on it goes on from the end.
 */
#include "util/folder_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace util {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

EntryKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

// Must run right after the stat call, since errno is read here. The step is named lstat in errors
// for both EntryAt forms.
Result<EntryKind> KindFromStat(int r, const struct stat& st, const std::string& path) {
  if (r == 0) return KindOfMode(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return EntryKind::kNone;
  return Fail(Error::Sys("lstat", path, errno));
}

}  // namespace

UniqueFd OpenFolder(const std::string& path) { return UniqueFd::Open(path, kFolderFlags); }

UniqueFd OpenFolderAt(int dir_fd, const std::string& name) {
  return UniqueFd(::openat(dir_fd, name.c_str(), kFolderFlags));
}

Result<std::vector<FolderEntry>> ReadFolder(int dir_fd, const std::string& path) {
  std::vector<FolderEntry> out;
  alignas(struct dirent64) char buf[16384];
  for (;;) {
    const ssize_t n = ::getdents64(dir_fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return Fail(Error::Sys("readdirent", path, errno));
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      // Advanced before the "." test, or the continue below would read the same record forever.
      at += e->d_reclen;
      // Copied out, because the next getdents64 call overwrites the buffer.
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      EntryKind kind;
      switch (e->d_type) {
        case DT_REG:
          kind = EntryKind::kFile;
          break;
        case DT_DIR:
          kind = EntryKind::kFolder;
          break;
        case DT_LNK:
          kind = EntryKind::kLink;
          break;
        case DT_UNKNOWN: {
          // A file system that does not say: its status, not followed.
          struct stat st {};
          // An entry gone by now, or one whose status fails, is still listed, as kOther.
          kind = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? KindOfMode(st.st_mode)
                                                                                : EntryKind::kOther;
          break;
        }
        default:
          kind = EntryKind::kOther;
      }
      out.push_back({std::move(name), kind});
    }
  }
  return out;
}

Result<EntryKind> EntryAt(int dir_fd, const std::string& name) {
  struct stat st {};
  const int r = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return KindFromStat(r, st, name);
}

Result<EntryKind> EntryAt(const std::string& path) {
  struct stat st {};
  const int r = ::lstat(path.c_str(), &st);
  return KindFromStat(r, st, path);
}

Status RemoveEmptyFolderAt(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return Fail(Error::Sys("rmdir", name, errno));
}

Status CreateEmptyFile(const std::string& path, mode_t mode) {
  // Neither O_EXCL nor O_TRUNC: an existing file opens with its contents intact. O_NONBLOCK keeps
  // a FIFO without a reader from hanging the open.
  UniqueFd fd = UniqueFd::Open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (!fd.Valid()) return Fail(Error::Sys("open", path, errno));
  if (int err = fd.Close(); err != 0) return Fail(Error::Sys("close", path, err));
  return {};
}

}  // namespace util
