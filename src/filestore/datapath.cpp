#include "filestore/datapath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "filestore/ailog.h"
#include "util/fileio.h"
#include "util/id.h"
#include "util/log.h"
#include "util/unique_fd.h"

namespace filestore {
namespace {

namespace fsys = std::filesystem;

// The folder as the file system resolves it: absolute, symbolic links of its existing part
// followed, dot steps and trailing separators gone.
std::string Resolved(const std::string& p) {
  std::error_code ec;
  fsys::path r = fsys::weakly_canonical(fsys::absolute(p, ec), ec);
  if (ec) return util::CleanPath(p);
  std::string s = r.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool SameFolder(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fsys::equivalent(a, b, ec) && !ec) return true;
  return Resolved(a) == Resolved(b);
}

// True when `inner` lies below `outer` (not equal to it).
bool Inside(const std::string& inner, const std::string& outer) {
  std::string in = Resolved(inner), out = Resolved(outer);
  if (out == "/") return in != "/";
  return in.size() > out.size() && in.compare(0, out.size(), out) == 0 && in[out.size()] == '/';
}

std::vector<std::string> SortedNames(const std::string& dir, int& err) {
  std::vector<std::string> names;
  err = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    err = errno;
    return names;
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  if (errno != 0) err = errno;
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Copies the tree under `from` into `to`, folders first and entries in name order.
util::Status CopyTree(const std::string& from, const std::string& to) {
  if (auto st = util::MakeDirs(to, 0755); !st) return st;
  int err = 0;
  auto names = SortedNames(from, err);
  if (err != 0) return util::Fail(util::Error::Sys("open", from, err));
  for (const auto& name : names) {
    std::string src = util::JoinPath({from, name});
    std::string dst = util::JoinPath({to, name});
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return util::Fail(util::Error::Sys("lstat", src, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = CopyTree(src, dst); !r) return r;
    } else {
      if (auto r = copyFile(src, dst); !r) return r;
    }
  }
  return {};
}

// What the store keeps of the old folder's novels goes: their chapter indexes and the mutexes
// that nobody uses.
void ForgetOldFolder(FileStore& fs) {
  fs.ChapterIndex().ForgetAll();
  fs.ForgetUnusedNovelLocks();
}

// A new data path with a NUL character names no folder: refused before anything is made (the
// system calls would see only the part before it).
util::Status CheckNewDataPath(const std::string& new_path) {
  if (new_path.find('\0') != std::string::npos) {
    return util::Fail(util::Error("invalid data directory: the path contains a NUL character"));
  }
  return {};
}

// Points the store at the new folder: its path, the configuration's dataPath, the
// last-data-path file and "config.json" in the new folder.
util::Status SwitchTo(FileStore& fs, const std::string& new_path) REQUIRES(fs.Mutex()) {
  fs.SetDataPathLocked(new_path);
  ForgetOldFolder(fs);
  fs.ConfigLocked().dataPath = new_path;
  FileStore::SaveLastDataPath(new_path);
  return fs.SaveConfigLocked();
}

util::Error InsideError(const std::string& new_path, const std::string& cur) {
  return util::Error("new data directory " + new_path + " is inside the current data directory " + cur);
}

}  // namespace

util::Status copyFile(const std::string& src, const std::string& dst) {
  util::UniqueFd in = util::UniqueFd::Open(src, O_RDONLY | O_CLOEXEC);
  if (!in.Valid()) return util::Fail(util::Error::Sys("open", src, errno));
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return util::Fail(util::Error::Sys("stat", src, errno));
  mode_t mode = st.st_mode & 07777;
  fsys::path target(dst);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";
  std::string tmp = dir + "/." + target.filename().string() + ".tmp-" + util::GenerateID().substr(0, 8);
  util::UniqueFd out = util::UniqueFd::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!out.Valid()) return util::Fail(util::Error::Sys("open", dst, errno));
  auto fail = [&](const char* op, const std::string& path, int err) -> util::Status {
    out.Reset();
    ::unlink(tmp.c_str());
    return util::Fail(util::Error::Sys(op, path, err));
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read", src, errno);
    }
    if (n == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out.Get(), p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("write", dst, errno);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  // The source's permission bits, whatever the umask: owner-only files stay owner-only.
  if (::fchmod(out.Get(), mode) != 0) return fail("chmod", dst, errno);
  in.Reset();
  if (int err = out.Close(); err != 0) {
    ::unlink(tmp.c_str());
    return util::Fail(util::Error::Sys("close", dst, err));
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return util::Fail(util::Error::Sys("rename", dst, err));
  }
  return {};
}

util::Status SetDataPathWithMigration(FileStore& fs, const std::string& new_path) {
  if (auto st = CheckNewDataPath(new_path); !st) return st;
  util::DeferLogScope logs;  // the last-data-path file's warnings go out after the lock
  // The writes in flight end first; later ones wait until the store is on the new folder.
  FileStore::FolderChange change(fs);
  util::WriterLock g(fs.Mutex());
  const std::string cur = fs.DataPathLocked();
  if (new_path == cur || SameFolder(new_path, cur)) return {};
  // Copying a folder into itself would walk into what it fills.
  if (Inside(new_path, cur)) return util::Fail(InsideError(new_path, cur));
  if (auto st = util::MakeDirs(new_path, 0755); !st)
    return util::Fail(st.error().Wrap("failed to create new data directory"));
  // Writers of the call log close here; their next entries go to the folder in use then.
  dropAILoggers();
  if (auto st = CopyTree(cur, new_path); !st) return util::Fail(st.error().Wrap("failed to migrate data"));
  return SwitchTo(fs, new_path);
}

util::Status SetDataPath(FileStore& fs, const std::string& new_path) {
  if (auto st = CheckNewDataPath(new_path); !st) return st;
  util::DeferLogScope logs;  // the last-data-path file's warnings go out after the lock
  // The writes in flight end first; later ones wait until the store is on the new folder.
  FileStore::FolderChange change(fs);
  util::WriterLock g(fs.Mutex());
  const std::string cur = fs.DataPathLocked();
  if (new_path == cur) return {};
  if (Inside(new_path, cur)) return util::Fail(InsideError(new_path, cur));
  if (auto st = util::MakeDirs(new_path, 0755); !st)
    return util::Fail(st.error().Wrap("failed to create new data directory"));
  // Writers of the call log close first (an append in flight ends with its count file), so the
  // listing holds no file that is being written.
  dropAILoggers();
  int err = 0;
  auto names = SortedNames(cur, err);
  if (err != 0) return util::Fail(util::Error::Sys("open", cur, err).Wrap("failed to read old directory"));
  std::vector<std::string> moved;
  for (const auto& name : names) {
    std::string from = util::JoinPath({cur, name});
    std::string to = util::JoinPath({new_path, name});
    if (::rename(from.c_str(), to.c_str()) != 0) {
      util::Error cause = util::Error::Sys("rename", from + " " + to, errno);
      // Put back what was moved, so the store's folder stays whole.
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        std::string back_from = util::JoinPath({new_path, *it});
        std::string back_to = util::JoinPath({cur, *it});
        (void)::rename(back_from.c_str(), back_to.c_str());
      }
      return util::Fail(cause.Wrap("failed to move " + name));
    }
    moved.push_back(name);
  }
  return SwitchTo(fs, new_path);
}

}  // namespace filestore
