#include "support/file_calls.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

namespace testing_support {
namespace {

std::mutex g_mu;
std::vector<FileCall>* g_calls = nullptr;                        // guarded by g_mu
std::function<void(const FileCall&)>* g_after_rename = nullptr;  // guarded by g_mu
std::function<void(const FileCall&)>* g_after_mkdir = nullptr;   // guarded by g_mu
std::atomic<bool> g_recording{false};

struct FsyncRule {
  PathMatch match;
  int nth;
  bool always;
  int err;
  int seen = 0;
};
struct RenameRule {
  PathMatch target;
  int err;
};
struct OpRule {
  FileOp op;
  PathMatch match;
  int nth;
  bool always;
  int err;
  int seen = 0;
  int end_code = -1;  // 0 or more: the call ends the process with this status instead
};
std::vector<OpRule>* g_op_rules = nullptr;         // guarded by g_mu
std::vector<FileAttempt>* g_attempts = nullptr;    // guarded by g_mu; set while tracked
std::atomic<bool> g_tracking{false};               // attempts are noted
std::atomic<bool> g_op_failing{false};             // an OpRule is set
std::vector<FsyncRule>* g_fsync_rules = nullptr;    // guarded by g_mu
std::vector<RenameRule>* g_rename_rules = nullptr;  // guarded by g_mu
std::atomic<bool> g_failing{false};                 // a rule is set: the calls look at them
std::atomic<bool> g_disk_full{false};
PathMatch* g_full_where = nullptr;  // guarded by g_mu; none: every file
std::atomic<size_t> g_failures{0};

template <class F>
F Real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

std::string FdPath(int fd) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "?fd" + std::to_string(fd);
  return std::string(buf, static_cast<size_t>(n));
}

// `path` (relative to the folder of `dirfd`) as an absolute path with its folder resolved.
std::string Resolve(int dirfd, const char* path) {
  std::string p = path ? path : "";
  if (p.empty() || p[0] != '/') {
    std::string base;
    if (dirfd == AT_FDCWD) {
      char cwd[PATH_MAX];
      base = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
    } else {
      base = FdPath(dirfd);
    }
    p = base + "/" + p;
  }
  return FileCallRecorder::Canonical(p);
}

bool IsDirAt(int dirfd, const char* path) {
  struct stat st {};
  return ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

void Note(FileCall call) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_calls) g_calls->push_back(std::move(call));
}

bool Recording() { return g_recording.load(std::memory_order_acquire); }

void RunAfter(std::function<void(const FileCall&)>* const& hook, const FileCall& call) {
  std::function<void(const FileCall&)> then;
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (hook) then = *hook;
  }
  if (then) then(call);
}
void RunAfterRename(const FileCall& call) { RunAfter(g_after_rename, call); }
void RunAfterMkdir(const FileCall& call) { RunAfter(g_after_mkdir, call); }

// True when calls of any kind must be looked at (a rule of Fail is set, or attempts are tracked).
bool Watching() {
  return g_op_failing.load(std::memory_order_acquire) || g_tracking.load(std::memory_order_acquire);
}

// Notes the attempt of `op` on `path` (while tracked) and gives the error a rule of Fail makes it
// fail with, or 0.
int OpFailure(FileOp op, const std::string& path) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_attempts != nullptr && g_tracking.load(std::memory_order_relaxed)) {
    g_attempts->push_back({op, path, FileCallRecorder::StableName(path)});
  }
  if (g_op_rules == nullptr || !g_op_failing.load(std::memory_order_relaxed)) return 0;
  int err = 0;
  for (auto& rule : *g_op_rules) {
    if (rule.op != op || !rule.match(path)) continue;
    ++rule.seen;
    if (err != 0 || !(rule.seen == rule.nth || (rule.always && rule.seen > rule.nth))) continue;
    // As a kill at this moment: nothing more of the process runs, the call is not made.
    if (rule.end_code >= 0) ::_exit(rule.end_code);
    err = rule.err;
  }
  if (err != 0) g_failures.fetch_add(1);
  return err;
}

// The error that a rule makes this fsync of `fd` fail with, or 0.
int FsyncFailure(int fd) {
  if (Watching()) {
    if (int err = OpFailure(FileOp::kFsync, FdPath(fd)); err != 0) return err;
  }
  if (!g_failing.load(std::memory_order_acquire)) return 0;
  const std::string path = FdPath(fd);
  std::lock_guard<std::mutex> g(g_mu);
  if (g_fsync_rules == nullptr) return 0;
  int err = 0;
  for (auto& rule : *g_fsync_rules) {
    if (!rule.match(path)) continue;
    ++rule.seen;
    if (err == 0 && (rule.seen == rule.nth || (rule.always && rule.seen > rule.nth))) err = rule.err;
  }
  if (err != 0) g_failures.fetch_add(1);
  return err;
}

// The error that a rule makes a rename to `to` (as the record names it) fail with, or 0.
int RenameFailure(const std::string& to) {
  if (!g_failing.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> g(g_mu);
  if (g_rename_rules == nullptr) return 0;
  for (const auto& rule : *g_rename_rules) {
    if (rule.target(to)) {
      g_failures.fetch_add(1);
      return rule.err;
    }
  }
  return 0;
}

// True when a write of data to fd finds the disk full: while the switch is on, for a regular file
// other than the standard streams.
// The error a write of `bytes` to fd fails with: a rule of Fail, or a full disk (ENOSPC); or 0.
int WriteFailure(int fd, size_t bytes) {
  if (bytes == 0 || fd <= STDERR_FILENO) return 0;
  const bool full = g_disk_full.load(std::memory_order_acquire);
  const bool watching = Watching();
  if (!full && !watching) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (watching) {
    if (int err = OpFailure(FileOp::kWrite, FdPath(fd)); err != 0) return err;
  }
  if (!full) return 0;
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_full_where != nullptr && !(*g_full_where)(FdPath(fd))) return 0;
  }
  g_failures.fetch_add(1);
  return ENOSPC;
}

void NoteFsync(int fd) {
  if (!Recording()) return;
  struct stat st {};
  bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  Note({FileCall::Kind::kFsync, FdPath(fd), "", dir});
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool Below(const std::string& path, const std::string& root) {
  if (root.empty()) return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root.back() == '/' || path[root.size()] == '/'));
}

}  // namespace

bool PathMatch::operator()(const std::string& path) const {
  return pred_ ? pred_(path) : path.find(part_) != std::string::npos;
}

std::string FileCallRecorder::Canonical(const std::string& path) {
  std::string p = std::filesystem::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string parent = Parent(p);
  char buf[PATH_MAX];
  if (::realpath(parent.c_str(), buf) == nullptr) return p;
  std::string name = p.substr(p.rfind('/') + 1);
  std::string resolved = buf;
  if (p == "/") return "/";
  return resolved == "/" ? "/" + name : resolved + "/" + name;
}

FileCallRecorder::FileCallRecorder() {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_calls != nullptr) {
    // A second one would take over the first one's lists and leave them to nobody.
    ::fprintf(stderr, "FileCallRecorder: another recorder is still recording\n");
    ::abort();
  }
  g_calls = new std::vector<FileCall>();
  g_fsync_rules = new std::vector<FsyncRule>();
  g_rename_rules = new std::vector<RenameRule>();
  g_op_rules = new std::vector<OpRule>();
  g_attempts = new std::vector<FileAttempt>();
  g_failures.store(0);
  g_recording.store(true, std::memory_order_release);
}

FileCallRecorder::~FileCallRecorder() {
  g_recording.store(false, std::memory_order_release);
  g_failing.store(false, std::memory_order_release);
  g_disk_full.store(false, std::memory_order_release);
  g_op_failing.store(false, std::memory_order_release);
  g_tracking.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> g(g_mu);
  delete g_op_rules;
  g_op_rules = nullptr;
  delete g_attempts;
  g_attempts = nullptr;
  delete g_calls;
  g_calls = nullptr;
  delete g_fsync_rules;
  g_fsync_rules = nullptr;
  delete g_rename_rules;
  g_rename_rules = nullptr;
  delete g_full_where;
  g_full_where = nullptr;
  delete g_after_rename;
  g_after_rename = nullptr;
  delete g_after_mkdir;
  g_after_mkdir = nullptr;
}

std::vector<FileCall> FileCallRecorder::Calls() const {
  std::lock_guard<std::mutex> g(g_mu);
  return g_calls ? *g_calls : std::vector<FileCall>();
}

void FileCallRecorder::Clear() {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_calls) g_calls->clear();
  if (g_attempts) g_attempts->clear();
}

const char* FileOpName(FileOp op) {
  switch (op) {
    case FileOp::kOpen: return "open";
    case FileOp::kWrite: return "write";
    case FileOp::kFsync: return "fsync";
    case FileOp::kRename: return "rename";
    case FileOp::kMkdir: return "mkdir";
    case FileOp::kUnlink: return "unlink";
    case FileOp::kRmdir: return "rmdir";
  }
  return "?";
}

void FileCallRecorder::Fail(FileOp op, PathMatch match, int nth, Repeat repeat, int err) {
  std::lock_guard<std::mutex> g(g_mu);
  g_op_rules->push_back({op, std::move(match), nth < 1 ? 1 : nth, repeat == Repeat::kAlways, err});
  g_op_failing.store(true, std::memory_order_release);
}

void FileCallRecorder::EndBefore(FileOp op, PathMatch match, int nth, int code) {
  std::lock_guard<std::mutex> g(g_mu);
  OpRule rule{op, std::move(match), nth < 1 ? 1 : nth, false, 0};
  rule.end_code = code;
  g_op_rules->push_back(std::move(rule));
  g_op_failing.store(true, std::memory_order_release);
}

void FileCallRecorder::TrackAttempts() { g_tracking.store(true, std::memory_order_release); }

std::vector<FileAttempt> FileCallRecorder::Attempts(const std::string& root_in) const {
  const std::string root = root_in.empty() ? "" : Canonical(root_in);
  std::vector<FileAttempt> out;
  std::lock_guard<std::mutex> g(g_mu);
  if (g_attempts == nullptr) return out;
  for (const auto& a : *g_attempts) {
    if (Below(a.path, root)) out.push_back(a);
  }
  return out;
}

int FileCallRecorder::NthOf(const std::vector<FileAttempt>& attempts, size_t i) {
  int n = 1;
  for (size_t j = 0; j < i && j < attempts.size(); ++j) {
    if (attempts[j].op == attempts[i].op && attempts[j].stable == attempts[i].stable) ++n;
  }
  return n;
}

PathMatch FileCallRecorder::Matching(const FileAttempt& attempt) {
  std::string stable = attempt.stable;
  return PathMatch([stable](const std::string& path) { return StableName(path) == stable; });
}

std::string FileCallRecorder::StableName(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t at = path.find(".tmp-", slash == std::string::npos ? 0 : slash);
  if (at == std::string::npos) return path;
  return path.substr(0, at) + ".tmp-*";
}

std::vector<std::string> FileCallRecorder::Unsynced(const std::string& root_in) const {
  return Unsynced(root_in, -1);
}

std::vector<std::string> FileCallRecorder::Unsynced(const std::string& root_in, long before) const {
  const std::string root = root_in.empty() ? "" : Canonical(root_in);
  auto calls = Calls();
  if (before >= 0 && static_cast<size_t>(before) < calls.size()) calls.resize(static_cast<size_t>(before));
  std::vector<std::string> out;
  std::set<std::string> synced_files;
  // Folder -> the changes in it that are not on disk until it is synced.
  std::map<std::string, std::vector<std::string>> dirty;
  auto touch = [&](const std::string& path, const std::string& what) {
    if (Below(path, root)) dirty[Parent(path)].push_back(what);
  };
  for (const auto& c : calls) {
    switch (c.kind) {
      case FileCall::Kind::kFsync:
        if (c.dir) {
          dirty.erase(c.path);
        } else {
          synced_files.insert(c.path);
        }
        break;
      case FileCall::Kind::kRename:
      case FileCall::Kind::kLink: {
        const char* verb = c.kind == FileCall::Kind::kRename ? "rename " : "link ";
        std::string what = verb + c.path + " -> " + c.to;
        // A file renamed to a temporary name is on its way out (or kept to be put back, with the
        // data it had): what a power cut does to its data counts for nothing.
        const bool to_temporary = c.to.find(".tmp-", c.to.rfind('/') + 1) != std::string::npos;
        if (!c.dir && !to_temporary && Below(c.to, root) && synced_files.count(c.path) == 0) {
          out.push_back(what + " before an fsync of " + c.path);
        }
        touch(c.to, what);
        if (c.kind == FileCall::Kind::kRename && Parent(c.path) != Parent(c.to)) touch(c.path, what);
        break;
      }
      case FileCall::Kind::kUnlink:
      case FileCall::Kind::kRmdir:
        if (c.path.find(".tmp-") != std::string::npos) break;
        // A novel's totals mark that a power cut brings back costs the next start one count of
        // that novel's chapters, nothing more.
        if (c.kind == FileCall::Kind::kUnlink && c.path.ends_with("/.totals-stale")) break;
        if (c.kind == FileCall::Kind::kRmdir) {
          // What changed inside a removed folder goes with it: its removal is what must last.
          for (auto it = dirty.begin(); it != dirty.end();) {
            it = Below(it->first, c.path) ? dirty.erase(it) : std::next(it);
          }
        }
        touch(c.path, (c.kind == FileCall::Kind::kUnlink ? "unlink " : "rmdir ") + c.path);
        break;
      case FileCall::Kind::kMkdir:
        touch(c.path, "mkdir " + c.path);
        break;
      case FileCall::Kind::kSyncfs:
        // A whole-file-system flush is not a sync of any one file or folder: on a file system
        // without its own handler for it (FUSE, some network file systems) it writes nothing.
        break;
    }
  }
  for (const auto& [dir, changes] : dirty) {
    for (const auto& what : changes) out.push_back(what + " with " + dir + " not synced after it");
  }
  return out;
}

size_t FileCallRecorder::Count(FileCall::Kind kind, const std::string& root_in) const {
  const std::string root = root_in.empty() ? "" : Canonical(root_in);
  size_t n = 0;
  for (const auto& c : Calls()) {
    const std::string& where =
        (c.kind == FileCall::Kind::kRename || c.kind == FileCall::Kind::kLink) ? c.to : c.path;
    if (c.kind == kind && Below(where, root)) ++n;
  }
  return n;
}

long FileCallRecorder::RenameTo(const std::string& target) const {
  const std::string t = Canonical(target);
  auto calls = Calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    if ((calls[i].kind == FileCall::Kind::kRename || calls[i].kind == FileCall::Kind::kLink) &&
        calls[i].to == t) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

long FileCallRecorder::LastRenameTo(const std::string& target) const {
  const std::string t = Canonical(target);
  auto calls = Calls();
  for (size_t i = calls.size(); i-- > 0;) {
    if ((calls[i].kind == FileCall::Kind::kRename || calls[i].kind == FileCall::Kind::kLink) &&
        calls[i].to == t) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

void FileCallRecorder::AfterRename(std::function<void(const FileCall&)> then) {
  std::lock_guard<std::mutex> g(g_mu);
  delete g_after_rename;
  g_after_rename = then ? new std::function<void(const FileCall&)>(std::move(then)) : nullptr;
}

void FileCallRecorder::FailFsync(PathMatch match, int nth, Repeat repeat, int err) {
  std::lock_guard<std::mutex> g(g_mu);
  g_fsync_rules->push_back({std::move(match), nth < 1 ? 1 : nth, repeat == Repeat::kAlways, err});
  g_failing.store(true, std::memory_order_release);
}

void FileCallRecorder::SetDiskFull(bool full) {
  std::lock_guard<std::mutex> g(g_mu);
  delete g_full_where;
  g_full_where = nullptr;
  g_disk_full.store(full, std::memory_order_release);
}

void FileCallRecorder::SetDiskFullFor(PathMatch where) {
  std::lock_guard<std::mutex> g(g_mu);
  delete g_full_where;
  g_full_where = new PathMatch(std::move(where));
  g_disk_full.store(true, std::memory_order_release);
}

void FileCallRecorder::FailRename(PathMatch target, int err) {
  std::lock_guard<std::mutex> g(g_mu);
  g_rename_rules->push_back({std::move(target), err});
  g_failing.store(true, std::memory_order_release);
}

size_t FileCallRecorder::Failures() const { return g_failures.load(); }

void FileCallRecorder::AfterMkdir(std::function<void(const FileCall&)> then) {
  std::lock_guard<std::mutex> g(g_mu);
  delete g_after_mkdir;
  g_after_mkdir = then ? new std::function<void(const FileCall&)>(std::move(then)) : nullptr;
}

long FileCallRecorder::FsyncOf(const std::string& path, long from) const {
  const std::string p = Canonical(path);
  auto calls = Calls();
  for (size_t i = from < 0 ? 0 : static_cast<size_t>(from); i < calls.size(); ++i) {
    if (calls[i].kind == FileCall::Kind::kFsync && calls[i].path == p) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace testing_support

// ---- the C library's functions, noted while a recorder lives ----

using testing_support::FileCall;

namespace {

// An fsync or fdatasync of fd, unless a rule fails it (then it syncs nothing); a sync made is noted.
int SyncUnlessFailing(int (*real)(int), int fd) {
  if (int err = testing_support::FsyncFailure(fd); err != 0) {
    errno = err;
    return -1;
  }
  int r = real(fd);
  if (r == 0) testing_support::NoteFsync(fd);
  return r;
}

// A write of `bytes` to fd, unless the disk is full for it (then it writes nothing).
template <class Write>
ssize_t WriteUnlessFull(size_t bytes, Write write, int fd) {
  if (int err = testing_support::WriteFailure(fd, bytes); err != 0) {
    errno = err;
    return -1;
  }
  return write();
}

// Set once the program's own start has begun: before it (while a sanitizer's runtime starts, say)
// the stand-ins below must not ask the C library for its functions, and go to the kernel as it is.
std::atomic<bool> g_started{false};
__attribute__((constructor)) void MarkStarted() { g_started.store(true, std::memory_order_release); }
bool Started() { return g_started.load(std::memory_order_acquire); }

// An open of `path` (relative to dirfd), unless a rule of Fail makes it fail.
int OpenAt(int dirfd, const char* path, int flags, mode_t mode) {
  if (!Started()) return static_cast<int>(::syscall(SYS_openat, dirfd, path, flags, mode));
  static auto real = testing_support::Real<int (*)(int, const char*, int, ...)>("openat");
  if (testing_support::Recording() && testing_support::Watching()) {
    std::string p = testing_support::Resolve(dirfd, path);
    if (int fail = testing_support::OpFailure(testing_support::FileOp::kOpen, p); fail != 0) {
      errno = fail;
      return -1;
    }
  }
  return real(dirfd, path, flags, mode);
}

mode_t ModeArg(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static auto real = testing_support::Real<int (*)(int)>("fsync");
  return SyncUnlessFailing(real, fd);
}

int fdatasync(int fd) {
  static auto real = testing_support::Real<int (*)(int)>("fdatasync");
  return SyncUnlessFailing(real, fd);
}

int syncfs(int fd) noexcept {
  static auto real = testing_support::Real<int (*)(int)>("syncfs");
  int r = real(fd);
  if (r == 0 && testing_support::Recording()) {
    testing_support::Note({FileCall::Kind::kSyncfs, testing_support::FdPath(fd), "", false});
  }
  return r;
}

namespace {

int RenameAt2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags, bool use_flags) {
  static auto real2 =
      testing_support::Real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  static auto real = testing_support::Real<int (*)(int, const char*, int, const char*)>("renameat");
  if (!testing_support::Recording()) {
    return use_flags ? real2(olddirfd, from, newdirfd, to, flags) : real(olddirfd, from, newdirfd, to);
  }
  std::string f = testing_support::Resolve(olddirfd, from);
  std::string t = testing_support::Resolve(newdirfd, to);
  bool dir = testing_support::IsDirAt(olddirfd, from);
  int fail = testing_support::Watching() ? testing_support::OpFailure(testing_support::FileOp::kRename, t) : 0;
  if (fail == 0) fail = testing_support::RenameFailure(t);
  if (fail != 0) {
    errno = fail;
    return -1;
  }
  int r = use_flags ? real2(olddirfd, from, newdirfd, to, flags) : real(olddirfd, from, newdirfd, to);
  int err = errno;
  if (r == 0) {
    FileCall call{FileCall::Kind::kRename, f, t, dir};
    testing_support::Note(call);
    testing_support::RunAfterRename(call);
  }
  errno = err;
  return r;
}

int LinkAt(int olddirfd, const char* from, int newdirfd, const char* to, int flags) {
  static auto real = testing_support::Real<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (!testing_support::Recording()) return real(olddirfd, from, newdirfd, to, flags);
  std::string f = testing_support::Resolve(olddirfd, from);
  std::string t = testing_support::Resolve(newdirfd, to);
  int r = real(olddirfd, from, newdirfd, to, flags);
  int err = errno;
  if (r == 0) testing_support::Note({FileCall::Kind::kLink, f, t, false});
  errno = err;
  return r;
}

int UnlinkAt(int dirfd, const char* path, int flags) {
  static auto real = testing_support::Real<int (*)(int, const char*, int)>("unlinkat");
  if (!testing_support::Recording()) return real(dirfd, path, flags);
  std::string p = testing_support::Resolve(dirfd, path);
  if (testing_support::Watching()) {
    auto op = (flags & AT_REMOVEDIR) ? testing_support::FileOp::kRmdir : testing_support::FileOp::kUnlink;
    if (int fail = testing_support::OpFailure(op, p); fail != 0) {
      errno = fail;
      return -1;
    }
  }
  int r = real(dirfd, path, flags);
  int err = errno;
  if (r == 0) {
    testing_support::Note({(flags & AT_REMOVEDIR) ? FileCall::Kind::kRmdir : FileCall::Kind::kUnlink, p, "",
                           (flags & AT_REMOVEDIR) != 0});
  }
  errno = err;
  return r;
}

int MkdirAt(int dirfd, const char* path, mode_t mode) {
  // Before the program's own start (a sanitizer's runtime may make its log folder then), the C
  // library is not asked for its function: the call goes to the kernel as it is.
  if (!Started()) return static_cast<int>(::syscall(SYS_mkdirat, dirfd, path, mode));
  static auto real = testing_support::Real<int (*)(int, const char*, mode_t)>("mkdirat");
  if (!testing_support::Recording()) return real(dirfd, path, mode);
  std::string p = testing_support::Resolve(dirfd, path);
  if (testing_support::Watching()) {
    if (int fail = testing_support::OpFailure(testing_support::FileOp::kMkdir, p); fail != 0) {
      errno = fail;
      return -1;
    }
  }
  int r = real(dirfd, path, mode);
  int err = errno;
  if (r == 0) {
    FileCall call{FileCall::Kind::kMkdir, p, "", true};
    testing_support::Note(call);
    testing_support::RunAfterMkdir(call);
  }
  errno = err;
  return r;
}

}  // namespace

int rename(const char* from, const char* to) noexcept {
  return RenameAt2(AT_FDCWD, from, AT_FDCWD, to, 0, false);
}
int renameat(int olddirfd, const char* from, int newdirfd, const char* to) noexcept {
  return RenameAt2(olddirfd, from, newdirfd, to, 0, false);
}
int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags) noexcept {
  return RenameAt2(olddirfd, from, newdirfd, to, flags, true);
}
int link(const char* from, const char* to) noexcept { return LinkAt(AT_FDCWD, from, AT_FDCWD, to, 0); }
int linkat(int olddirfd, const char* from, int newdirfd, const char* to, int flags) noexcept {
  return LinkAt(olddirfd, from, newdirfd, to, flags);
}
int unlink(const char* path) noexcept { return UnlinkAt(AT_FDCWD, path, 0); }
int unlinkat(int dirfd, const char* path, int flags) noexcept { return UnlinkAt(dirfd, path, flags); }
int rmdir(const char* path) noexcept { return UnlinkAt(AT_FDCWD, path, AT_REMOVEDIR); }
int remove(const char* path) noexcept {
  return UnlinkAt(AT_FDCWD, path, testing_support::IsDirAt(AT_FDCWD, path) ? AT_REMOVEDIR : 0);
}
ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = testing_support::Real<ssize_t (*)(int, const void*, size_t)>("write");
  return WriteUnlessFull(
      n, [&] { return real(fd, buf, n); }, fd);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static auto real = testing_support::Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return WriteUnlessFull(
      n, [&] { return real(fd, buf, n, offset); }, fd);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) {
  static auto real = testing_support::Real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return WriteUnlessFull(
      n, [&] { return real(fd, buf, n, offset); }, fd);
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
  static auto real = testing_support::Real<ssize_t (*)(int, const struct iovec*, int)>("writev");
  size_t n = 0;
  for (int i = 0; i < count; ++i) n += iov[i].iov_len;
  return WriteUnlessFull(
      n, [&] { return real(fd, iov, count); }, fd);
}
int mkdir(const char* path, mode_t mode) noexcept { return MkdirAt(AT_FDCWD, path, mode); }
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArg(flags, args);
  va_end(args);
  return OpenAt(AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArg(flags, args);
  va_end(args);
  return OpenAt(dirfd, path, flags, mode);
}
// The large-file names are the same calls on this system.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));
int mkdirat(int dirfd, const char* path, mode_t mode) noexcept { return MkdirAt(dirfd, path, mode); }

}  // extern "C"
