#include "util/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/id.h"
#include "util/unique_fd.h"

namespace util {

namespace {

// The process's file-creation mask, read once at load before any thread starts.
mode_t ReadUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}
const mode_t g_umask = ReadUmask();

// A name for the temporary file beside the target that no other writer of this machine uses at
// the same time: the process id and a counter of this process.
std::string TempName(const std::string& dir, const std::string& base) {
  static std::atomic<uint64_t> counter{0};
  return dir + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

thread_local FolderSyncs* g_folder_syncs = nullptr;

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
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  tmp = TempName(dir, base);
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

// The write that the thread's WriteFileAtomic calls finish first (PendingWrite::After).
thread_local PendingWrite* g_finish_first = nullptr;

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

FolderSyncs::Collect::Collect(FolderSyncs& syncs) : outer_(g_folder_syncs) { g_folder_syncs = &syncs; }
FolderSyncs::Collect::~Collect() { g_folder_syncs = outer_; }

FolderSyncs::~FolderSyncs() { (void)Sync(); }

void FolderSyncs::Add(std::string dir) {
  if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) dirs_.push_back(std::move(dir));
}

void FolderSyncs::SyncNow(std::string dir) {
  auto it = std::find(dirs_.begin(), dirs_.end(), dir);
  if (it != dirs_.end()) dirs_.erase(it);
  // A failed sync is final (a second one could succeed with the renames lost): Sync reports it.
  if (Status st = SyncFolder(dir); !st && failed_) failed_ = st;
}

std::vector<std::string> FolderSyncs::Take() { return std::exchange(dirs_, {}); }

Status FolderSyncs::Sync() {
  Status first = std::exchange(failed_, Status());
  // One after another: the first folder's sync commits the renames into all of them on a
  // journalling file system, and the others then find little left to wait for.
  for (const auto& dir : dirs_) {
    Status st = SyncFolder(dir);
    if (!st && first) first = st;
  }
  dirs_.clear();
  return first;
}

namespace {

// Runs work(i) for every i below count, on up to `threads` threads (the caller's among them), and
// gives each one's outcome.
template <class Work>
std::vector<Status> OnThreads(size_t count, size_t threads, Work work) {
  std::atomic<size_t> next{0};
  std::vector<Status> outcomes(count);
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) outcomes[i] = work(i);
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(threads, count); ++t) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // fewer helpers, the same work
    }
  }
  run();
  for (auto& h : helpers) h.join();
  return outcomes;
}

Status FirstFailure(const std::vector<Status>& outcomes) {
  for (const auto& st : outcomes) {
    if (!st) return st;
  }
  return {};
}

}  // namespace

Status SyncDataTogether(std::span<PendingWrite> writes, size_t threads) {
  return FirstFailure(OnThreads(writes.size(), threads, [&](size_t i) { return writes[i].SyncData(); }));
}

std::vector<Status> SyncFolders(std::span<const std::string> dirs, size_t threads) {
  return OnThreads(dirs.size(), threads, [&](size_t i) { return SyncFolder(dirs[i]); });
}

Status FolderSyncs::Sync(size_t threads) {
  Status first = std::exchange(failed_, Status());
  if (Status st = FirstFailure(SyncFolders(dirs_, threads)); !st && first) first = st;
  dirs_.clear();
  return first;
}

Status SyncFolder(const std::string& dir) {
  UniqueFd dfd = UniqueFd::Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dfd.Valid()) return Fail(Error::Sys("open", dir, errno));
  if (::fsync(dfd.Get()) != 0 && errno != EINVAL) return Fail(Error::Sys("fsync", dir, errno));
  return {};
}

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
    : tmp_(std::exchange(o.tmp_, std::string())), written_(std::exchange(o.written_, {})) {}

PreparedFile& PreparedFile::operator=(PreparedFile&& o) noexcept {
  if (this != &o) {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_ = std::exchange(o.tmp_, std::string());
    written_ = std::exchange(o.written_, {});
  }
  return *this;
}

PreparedFile::~PreparedFile() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status PreparedFile::ReplaceTarget(const std::string& path, struct stat* status_left) {
  if (status_left) *status_left = {};
  if (tmp_.empty()) return Fail(Error::Sys("rename", path, EBADF));
  if (::rename(tmp_.c_str(), path.c_str()) != 0) return Fail(Error::Sys("rename", path, errno));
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

Status SyncFileSystemOf(const std::string& path) {
  UniqueFd fd = UniqueFd::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd.Valid()) return Fail(Error::Sys("open", path, errno));
  if (::syncfs(fd.Get()) != 0) return Fail(Error::Sys("sync", path, errno));
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       struct stat* status_left) {
  if (status_left) *status_left = {};
  auto w = PendingWrite::Start(path, data, mode, status_left != nullptr);
  if (!w) return Fail(w.error());
  if (g_finish_first != nullptr) {
    // Left unfinished, this write's temporary file goes with it.
    if (auto st = g_finish_first->FinishBeforeNext(); !st) return st;
  }
  return w->Finish(status_left);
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

Status PendingWrite::Finish(struct stat* status_left) { return Finish(status_left, false); }

Status PendingWrite::FinishBeforeNext() { return Finish(nullptr, true); }

Status PendingWrite::Finish(struct stat* status_left, bool folder_now) {
  if (status_left) *status_left = {};
  if (!finished_) {
    finished_ = true;
    outcome_ = tmp_.empty() ? Fail(Error::Sys("rename", path_, EBADF)) : Complete(status_left, folder_now);
  }
  return outcome_;
}

Status PendingWrite::Complete(struct stat* status_left, bool folder_now) {
  const std::string tmp = std::exchange(tmp_, std::string());
  if (auto st = SyncAndClose(fd_, path_, tmp, !data_synced_); !st) return st;
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Sys("rename", path_, err));
  }
  if (status_left && written_.st_ino != 0) {
    struct stat now {};
    if (::stat(path_.c_str(), &now) == 0 && now.st_ino == written_.st_ino && now.st_dev == written_.st_dev) {
      *status_left = now;
    }
  }
  // The rename itself lasts once the folder is on disk. A file system that cannot sync a folder
  // (EINVAL) has nothing more to do.
  std::string dir = DirOf(path_);
  if (g_folder_syncs != nullptr) {
    if (folder_now) {
      g_folder_syncs->SyncNow(std::move(dir));
    } else {
      g_folder_syncs->Add(std::move(dir));
    }
    return {};
  }
  // A folder that cannot be opened (no descriptor left, say) is not synced: the write fails.
  return SyncFolder(dir);
}

PendingWrite::After::After(PendingWrite& first) : outer_(std::exchange(g_finish_first, &first)) {}
PendingWrite::After::~After() { g_finish_first = outer_; }

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd = UniqueFd::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd.Valid()) return Fail(Error::Sys("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) st = {};
  return ReadOpenFile(fd.Get(), path, st);
}

Result<std::string> ReadOpenFile(int fd, const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Fail(Error::Sys("read", path, EISDIR));
  std::string out;
  // Read straight into the text: room for the size the file has (and one byte more, so that the
  // end shows in the same read), grown while the file gives more. A regular file that gave just
  // the size it has is read whole: a file that grew meanwhile fills the byte more.
  const size_t size = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  size_t len = 0;
  size_t room = size > 0 ? size + 1 : 4096;
  for (;;) {
    ssize_t n = 0;
    int err = 0;
    out.resize_and_overwrite(room, [&](char* p, size_t cap) {
      do {
        n = ::read(fd, p + len, cap - len);
      } while (n < 0 && errno == EINTR);
      if (n > 0) len += static_cast<size_t>(n);
      if (n < 0) err = errno;
      return len;
    });
    if (n < 0) return Fail(Error::Sys("read", path, err));
    if (n == 0 || (size > 0 && len == size)) break;
    if (len == room) room *= 2;
  }
  return out;
}

namespace {

// True when CleanPath gives the path back as it is: "/" or names (none empty, "." or "..")
// joined by single slashes, without a trailing one.
bool IsCleanPath(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  size_t i = path[0] == '/' ? 1 : 0;
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (j == path.size()) return true;
    i = j + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (IsCleanPath(path)) return std::string(path);
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (auto p : parts) size += p.size() + 1;
  std::string joined;
  joined.reserve(size);
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  if (joined.empty()) return "";
  if (IsCleanPath(joined)) return joined;
  return CleanPath(joined);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// A new folder's name lasts once the folder that holds it is synced: by `made_in` when given; else
// at once, or with the thread's FolderSyncs collector (as for a whole-file write).
Status NoteNewFolder(const std::string& path, FolderSyncs* made_in) {
  std::string parent = DirOf(path);
  if (made_in != nullptr) {
    made_in->Add(std::move(parent));
    return {};
  }
  if (g_folder_syncs != nullptr) {
    g_folder_syncs->Add(std::move(parent));
    return {};
  }
  return SyncFolder(parent);
}

// The folders that MakeDirs calls are making now, each as often as it is being made. A call that
// finds such a folder already there does not rely on the sync of the folder holding it by the call
// that made it (which may come after this one returns): it syncs that folder itself.
class FoldersInMaking {
 public:
  explicit FoldersInMaking(const std::string& path) : path_(path) {
    std::lock_guard<std::mutex> g(Mu());
    ++Counts()[path_];
  }
  ~FoldersInMaking() {
    std::lock_guard<std::mutex> g(Mu());
    auto it = Counts().find(path_);
    if (--it->second == 0) Counts().erase(it);
  }
  FoldersInMaking(const FoldersInMaking&) = delete;
  FoldersInMaking& operator=(const FoldersInMaking&) = delete;
  // Another call is making the same folder.
  bool Shared() const {
    std::lock_guard<std::mutex> g(Mu());
    return Counts().at(path_) > 1;
  }

 private:
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::map<std::string, int>& Counts() {
    static auto* counts = new std::map<std::string, int>();
    return *counts;
  }
  const std::string& path_;
};

// Makes the one folder p (`path` names it in errors); `parent_missing` tells that the folder that
// would hold it does not exist (nothing was made).
Status MakeFolder(const std::string& p, const std::string& path, mode_t mode, FolderSyncs* made_in,
                  bool& parent_missing) {
  parent_missing = false;
  FoldersInMaking making(p);
  if (::mkdir(p.c_str(), mode) == 0) return NoteNewFolder(p, made_in);
  const int err = errno;
  if (err == ENOENT) parent_missing = true;
  if (err != EEXIST) return Fail(Error::Sys("mkdir", path, err));
  if (!IsDir(p)) return Fail(Error::Sys("mkdir", path, ENOTDIR));
  // Made by a call that may not have synced the folder holding it yet.
  if (making.Shared()) return NoteNewFolder(p, made_in);
  return {};
}

// MakeDirs; with `made_in`, the folder holding each folder made goes to it.
Status MakeDirsNoting(const std::string& path, mode_t mode, FolderSyncs* made_in) {
  if (path.empty()) return Fail(Error::Sys("mkdir", path, ENOENT));
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  bool parent_missing = false;
  auto st = MakeFolder(p, path, mode, made_in, parent_missing);
  if (!parent_missing) return st;
  // A parent is missing: make it, then this folder.
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return st;
  if (auto up = MakeDirsNoting(p.substr(0, slash), mode, made_in); !up) return up;
  return MakeFolder(p, path, mode, made_in, parent_missing);
}

}  // namespace

Status MakeDirs(const std::string& path, mode_t mode) { return MakeDirsNoting(path, mode, nullptr); }

Status MakeDirs(const std::string& path, FolderSyncs& syncs, mode_t mode) {
  return MakeDirsNoting(path, mode, &syncs);
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(Error::Sys("remove", path, errno));
  return SyncFolder(DirOf(path));
}

namespace {

// Removes what is at `p` with all that it holds. An entry that is gone when it is reached was
// taken by another removal at the same moment: it counts as removed, and the walk goes on.
std::error_code RemoveAllAt(const std::filesystem::path& p) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  const auto status = stdfs::symlink_status(p, ec);
  if (ec) return ec.value() == ENOENT ? std::error_code() : ec;
  if (status.type() == stdfs::file_type::directory) {
    stdfs::directory_iterator it(p, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (auto err = RemoveAllAt(it->path())) return err;
    }
    if (ec && ec.value() != ENOENT) return ec;
  }
  stdfs::remove(p, ec);  // a missing entry is no failure
  return ec;
}

}  // namespace

Status RemoveTree(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  if (ec) {
    if (ec.value() == ENOENT) return {};
    return Fail(Error::Sys("unlinkat", path, ec.value()));
  }
  // Synced also when another removal took some of it (or all of it) meanwhile: that one may not
  // have synced yet.
  if (auto err = RemoveAllAt(path)) return Fail(Error::Sys("unlinkat", path, err.value()));
  return SyncFolder(DirOf(CleanPath(path)));
}

}  // namespace util
