#include "filestore/datapath.h"

#include <dirent.h>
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
#include "util/log.h"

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

// Copies waiting for their sync and rename: they are finished in groups, so that each file's data is
// on its way to the disk while the next ones are copied.
class CopyBatch {
 public:
  static constexpr size_t kFiles = 64;
  explicit CopyBatch(util::FolderSyncs& syncs) : syncs_(syncs) {}

  util::Status Add(util::PendingWrite copy) {
    started_.push_back(std::move(copy));
    return started_.size() >= kFiles ? Finish() : util::Status();
  }
  // Syncs and renames every file started; their folders go to the syncs.
  util::Status Finish() {
    util::Status first;
    for (auto& c : started_) {
      if (auto st = c.Finish(nullptr, &syncs_); !st) {
        first = st;
        break;
      }
    }
    started_.clear();
    return first;
  }

 private:
  util::FolderSyncs& syncs_;
  std::vector<util::PendingWrite> started_;
};

// Copies the tree under `from` into `to`, folders first and entries in name order. The folders made
// and those that files are renamed into go to `syncs`.
util::Status CopyTree(const std::string& from, const std::string& to, util::FolderSyncs& syncs,
                      CopyBatch& batch) {
  if (auto st = util::MakeDirs(to, syncs, 0755); !st) return st;
  int err = 0;
  auto names = SortedNames(from, err);
  if (err != 0) return util::Fail(util::Error::Sys("open", from, err));
  for (const auto& name : names) {
    std::string src = util::JoinPath({from, name});
    std::string dst = util::JoinPath({to, name});
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return util::Fail(util::Error::Sys("lstat", src, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = CopyTree(src, dst, syncs, batch); !r) return r;
    } else {
      auto copy = util::PendingWrite::StartCopy(src, dst);
      if (!copy) return util::Fail(copy.error());
      if (auto r = batch.Add(std::move(*copy)); !r) return r;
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

// The whole copy, on disk when it returns: every file synced before its rename, then every folder
// made or filled.
util::Status CopyDataFolder(const std::string& from, const std::string& to, util::FolderSyncs& syncs) {
  CopyBatch batch(syncs);
  if (auto st = CopyTree(from, to, syncs, batch); !st) return st;
  if (auto st = batch.Finish(); !st) return st;
  return syncs.Sync();
}

// Renames the entries `moved` (names in the order they were moved) from `to` back into `from`, the
// last first. A rename that fails is logged, and the others are still tried; both folders are synced.
void MoveBack(const std::string& from, const std::string& to, const std::vector<std::string>& moved,
              util::FolderSyncs& syncs) {
  syncs.Add(from);
  syncs.Add(to);
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    std::string back_from = util::JoinPath({to, *it});
    std::string back_to = util::JoinPath({from, *it});
    if (::rename(back_from.c_str(), back_to.c_str()) != 0) {
      util::LogLine("Warning: failed to move " + *it + " back to " + from + ": " +
                    util::Error::Sys("rename", back_from + " " + back_to, errno).message);
    }
  }
  if (auto st = syncs.Sync(); !st)
    util::LogLine("Warning: failed to sync the moved entries: " + st.error().message);
}

// Moves every entry of `from` into `to`; on a failure, what was moved is put back. Both folders are
// synced before it returns, so that the move lasts before the store is pointed at `to`. `moved`
// names what was moved, in order.
util::Status MoveEntries(const std::string& from, const std::string& to, util::FolderSyncs& syncs,
                         std::vector<std::string>& moved) {
  int err = 0;
  auto names = SortedNames(from, err);
  if (err != 0) return util::Fail(util::Error::Sys("open", from, err).Wrap("failed to read old directory"));
  syncs.Add(from);
  syncs.Add(to);
  for (const auto& name : names) {
    std::string src = util::JoinPath({from, name});
    std::string dst = util::JoinPath({to, name});
    if (::rename(src.c_str(), dst.c_str()) != 0) {
      util::Error cause = util::Error::Sys("rename", src + " " + dst, errno);
      // Put back what was moved, so the store's folder stays whole.
      MoveBack(from, to, moved, syncs);
      moved.clear();
      return util::Fail(cause.Wrap("failed to move " + name));
    }
    moved.push_back(name);
  }
  return syncs.Sync();
}

// Points the store at the new folder. "config.json" in the new folder (with the new dataPath) and
// then the last-data-path file are written and synced first, so that the next start opens the
// folder the store works on; when either fails the store stays on the current folder, the
// last-data-path file names it, and the failure is the result.
util::Status SwitchTo(FileStore& fs, const std::string& new_path) REQUIRES(fs.Mutex()) {
  const std::string cur = fs.DataPathLocked();
  AppConfig next = fs.ConfigLocked();
  next.dataPath = new_path;
  if (auto st = FileStore::SaveConfigIn(new_path, next); !st) return st;
  if (auto st = FileStore::WriteLastDataPath(new_path); !st) {
    // The file may have been renamed into place before its folder's sync failed.
    if (FileStore::LoadLastDataPath() == new_path) FileStore::SaveLastDataPath(cur);
    return st;
  }
  fs.SetDataPathLocked(new_path);
  ForgetOldFolder(fs);
  fs.ConfigLocked() = std::move(next);
  return {};
}

util::Error InsideError(const std::string& new_path, const std::string& cur) {
  return util::Error("new data directory " + new_path + " is inside the current data directory " + cur);
}

}  // namespace

util::Status copyFile(const std::string& src, const std::string& dst) {
  auto copy = util::PendingWrite::StartCopy(src, dst);
  if (!copy) return util::Fail(copy.error());
  return copy->Finish();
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
  util::FolderSyncs syncs;  // the folders made, synced with the copy's before the switch
  if (auto st = util::MakeDirs(new_path, syncs, 0755); !st)
    return util::Fail(st.error().Wrap("failed to create new data directory"));
  // Writers of the call log close here; their next entries go to the folder in use then.
  dropAILoggers();
  if (auto st = CopyDataFolder(cur, new_path, syncs); !st)
    return util::Fail(st.error().Wrap("failed to migrate data"));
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
  util::FolderSyncs syncs;  // the folders made, synced with both folders of the move before the switch
  if (auto st = util::MakeDirs(new_path, syncs, 0755); !st)
    return util::Fail(st.error().Wrap("failed to create new data directory"));
  // Writers of the call log close first (an append in flight ends with its count file), so the
  // listing holds no file that is being written.
  dropAILoggers();
  std::vector<std::string> moved;
  if (auto st = MoveEntries(cur, new_path, syncs, moved); !st) return st;
  auto switched = SwitchTo(fs, new_path);
  if (!switched) {
    // The store stays on the current folder: what was moved goes back, with its "config.json".
    MoveBack(cur, new_path, moved, syncs);
    if (auto st = fs.SaveConfigLocked(); !st) {
      util::LogLine("Warning: failed to restore config.json after a failed data-folder change: " +
                    st.error().message);
    }
  }
  return switched;
}

}  // namespace filestore
