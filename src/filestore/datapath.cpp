#include "filestore/datapath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "filestore/ailog.h"
#include "filestore/stale_totals.h"
#include "util/fileio.h"
#include "util/folder_lock.h"
#include "util/json.h"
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

// The entries of a folder in name order. With `data_folder`, the folder's lock file is left out: it
// belongs to the server that holds the folder, never to the writer's work.
std::vector<std::string> SortedNames(const std::string& dir, int& err, bool data_folder = false) {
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
    if (n != "." && n != ".." && !(data_folder && util::FolderLock::IsLockFile(n)))
      names.push_back(std::move(n));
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

bool Lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// What a copy adds to the new folder: the files and folders that were not there. A copy that
// fails, or is not committed, takes them away again (files it replaced stay replaced).
struct CopyMade {
  std::vector<std::string> dirs;   // in the order they were made
  std::vector<std::string> files;

  // Notes the folders that making `dir` with its parents will make.
  void NoteDirs(const std::string& dir) {
    std::vector<std::string> missing;
    for (std::string d = util::CleanPath(dir); !d.empty() && d != "/" && d != "." && !Lexists(d);) {
      missing.push_back(d);
      size_t slash = d.rfind('/');
      if (slash == std::string::npos) break;
      d = slash == 0 ? "/" : d.substr(0, slash);
    }
    dirs.insert(dirs.end(), missing.rbegin(), missing.rend());
  }
  // Removes them, the files first and the folders last made first, and syncs the folders that
  // held them. A failure is logged.
  void Remove() {
    util::FolderSyncs syncs;
    for (const auto& f : files) {
      if (::unlink(f.c_str()) == 0) {
        syncs.Add(util::DirOf(f));
      } else if (errno != ENOENT) {
        util::LogLine("Warning: failed to remove " + f + " after a failed data-folder copy: " +
                      util::Error::Sys("remove", f, errno).message);
      }
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      if (::rmdir(it->c_str()) == 0) {
        syncs.Add(util::DirOf(*it));
      } else if (errno != ENOENT) {
        util::LogLine("Warning: failed to remove " + *it + " after a failed data-folder copy: " +
                      util::Error::Sys("remove", *it, errno).message);
      }
    }
    if (auto st = syncs.Sync(); !st)
      util::LogLine("Warning: failed to sync the folders of a failed data-folder copy: " + st.error().message);
  }
};

// Copies the tree under `from` into `to`, folders first and entries in name order (`top`: the data
// folder itself, whose lock file stays). The folders made and those that files are renamed into go
// to `syncs`; what did not exist before goes to `made`.
util::Status CopyTree(const std::string& from, const std::string& to, util::FolderSyncs& syncs,
                      CopyBatch& batch, CopyMade& made, bool top = false) {
  made.NoteDirs(to);
  if (auto st = util::MakeDirs(to, syncs, 0755); !st) return st;
  int err = 0;
  auto names = SortedNames(from, err, top);
  if (err != 0) return util::Fail(util::Error::Sys("open", from, err));
  for (const auto& name : names) {
    std::string src = util::JoinPath({from, name});
    std::string dst = util::JoinPath({to, name});
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return util::Fail(util::Error::Sys("lstat", src, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = CopyTree(src, dst, syncs, batch, made); !r) return r;
    } else {
      if (!Lexists(dst)) made.files.push_back(dst);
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
  fs.StaleTotals().ForgetAll();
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
util::Status CopyDataFolder(const std::string& from, const std::string& to, util::FolderSyncs& syncs,
                            CopyMade& made) {
  CopyBatch batch(syncs);
  if (auto st = CopyTree(from, to, syncs, batch, made, true); !st) return st;
  if (auto st = batch.Finish(); !st) return st;
  return syncs.Sync();
}

// ---- the move's record, for the next start ----
//
// A move renames the data folder's entries one by one into the new folder, so it cannot happen in
// one step. Its commit point is the rename of the last-data-path file naming the new folder:
// before it, the next start opens the old folder, and the move is undone; from it (and the sync
// of its folder) on, the next start opens the new one, which is whole by then. Before the first
// entry moves, the move is recorded beside the last-data-path file ("quillory-data-move": the two
// folders and the entries to move), synced; it goes once the move has happened or has been
// undone. A record left by a cut or by an undo that failed is settled by the next start
// (SettleDataFolderMove): every listed entry is gathered into the folder that the last-data-path
// file names, when that is the new folder, else into the old one.

struct MoveRecord {
  std::string from, to;
  std::vector<std::string> entries;  // of `from`, to move
  std::vector<std::string> held;     // what `to` held before
};

std::string MoveRecordFile() {
  std::string file = FileStore::LastDataPathFile();
  return file.substr(0, file.rfind('/') + 1) + "quillory-data-move";
}

util::Status WriteMoveRecord(const MoveRecord& r) {
  std::string file = MoveRecordFile();
  std::string dir = file.substr(0, file.rfind('/'));
  // The folder is the last-data-path file's: without it the move could not be committed.
  if (auto st = util::MakeDirs(dir, 0755); !st) {
    return util::Fail(st.error().Wrap("failed to create config dir for last-data-path"));
  }
  util::json::Value v = util::json::Value::object();
  v["from"] = r.from;
  v["to"] = r.to;
  v["entries"] = r.entries;
  v["held"] = r.held;
  if (auto st = util::WriteFileAtomic(file, util::json::Dump(v), 0644); !st) {
    return util::Fail(st.error().Wrap("failed to record the data-folder move"));
  }
  return {};
}

std::optional<MoveRecord> ReadMoveRecord() {
  auto text = util::ReadFile(MoveRecordFile());
  if (!text) {
    if (!text.error().IsNotExist())
      util::LogLine("Warning: failed to read the record of a data-folder move: " + text.error().message);
    return std::nullopt;
  }
  auto v = util::json::Parse(*text);
  MoveRecord r;
  if (v && v->is_object() && (*v)["from"].is_string() && (*v)["to"].is_string() &&
      (*v)["entries"].is_array()) {
    r.from = (*v)["from"];
    r.to = (*v)["to"];
    for (const auto& e : (*v)["entries"])
      if (e.is_string() && FileStore::ValidID(e.get<std::string>())) r.entries.push_back(e);
    if ((*v)["held"].is_array())
      for (const auto& e : (*v)["held"])
        if (e.is_string()) r.held.push_back(e);
  }
  if (r.from.empty() || r.to.empty()) {
    util::LogLine("Warning: the record of a data-folder move cannot be read: " + MoveRecordFile());
    return std::nullopt;
  }
  return r;
}

// The move has happened or has been undone: its record goes (a failure is logged; the next start
// then finds everything where the last-data-path file says).
void DropMoveRecord() {
  if (auto st = util::RemoveFile(MoveRecordFile()); !st)
    util::LogLine("Warning: failed to remove the record of a data-folder move: " + st.error().message);
}

// An entry of the data folder moved into the new folder, with its undo.
struct MovedEntry {
  std::string name;
  util::RenameUndo undo;
};

// Moves the entries `moved` (in the order they were moved) from `to` back into `from`, the last
// first, and syncs both folders. Every failure is logged, and the others are still tried; false
// when any.
bool MoveBack(const std::string& from, const std::string& to, std::vector<MovedEntry>& moved,
              util::FolderSyncs& syncs) {
  bool whole = true;
  syncs.Add(from);
  syncs.Add(to);
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (auto st = it->undo.UndoUnsynced(); !st) {
      whole = false;
      util::LogLine("Warning: failed to move " + it->name + " back to " + from + ": " +
                    util::Error::Sys("rename",
                                     util::JoinPath({to, it->name}) + " " + util::JoinPath({from, it->name}),
                                     st.error().sys_errno)
                        .message);
    }
  }
  moved.clear();
  if (auto st = syncs.Sync(); !st) {
    whole = false;
    util::LogLine("Warning: failed to sync the moved entries: " + st.error().message);
  }
  return whole;
}

// Moves every entry of `names` from `from` into `to`, in order, and syncs both folders (with the
// folders that `syncs` holds already). `moved` holds what was moved, in order, until it is kept or
// moved back.
util::Status MoveEntries(const std::string& from, const std::string& to,
                         const std::vector<std::string>& names, util::FolderSyncs& syncs,
                         std::vector<MovedEntry>& moved) {
  syncs.Add(from);
  syncs.Add(to);
  for (const auto& name : names) {
    std::string src = util::JoinPath({from, name});
    std::string dst = util::JoinPath({to, name});
    auto undo = util::RenameUndo::Move(src, dst);
    if (!undo) {
      return util::Fail(
          util::Error::Sys("rename", src + " " + dst, undo.error().sys_errno).Wrap("failed to move " + name));
    }
    moved.push_back({name, std::move(*undo)});
  }
  return syncs.Sync();
}

// Points the store at the new folder in memory (its files say so already), with the new folder's
// lock; the old folder is let go, and its lock file goes with it.
void SwitchInMemory(FileStore& fs, const std::string& new_path, AppConfig next, util::FolderLock& lock)
    REQUIRES(fs.Mutex()) {
  fs.SetDataPathLocked(new_path, std::move(lock)).ReleaseAndRemove();
  ForgetOldFolder(fs);
  fs.ConfigLocked() = std::move(next);
}

// Points the store at the copy in the new folder. "config.json" there (with the new dataPath) is
// written and synced, then the last-data-path file, whose rename is the commit. When either fails
// the store stays on the current folder and the last-data-path file is pointed back at it (when it
// was renamed into place before its folder's sync failed), and the failure is the result; when it
// cannot be pointed back, the copy stands (the store goes to the new folder, which is whole), and
// that is logged.
util::Status SwitchTo(FileStore& fs, const std::string& new_path, util::FolderLock& lock, bool& stands)
    REQUIRES(fs.Mutex()) {
  stands = false;
  const std::string cur = fs.DataPathLocked();
  AppConfig next = fs.ConfigLocked();
  next.dataPath = new_path;
  if (auto st = FileStore::SaveConfigIn(new_path, next); !st) return st;
  if (auto st = FileStore::WriteLastDataPath(new_path); !st) {
    if (FileStore::LoadLastDataPath() == new_path) {
      auto back = FileStore::WriteLastDataPath(cur);
      if (!back && FileStore::LoadLastDataPath() == new_path) {
        util::LogLine("Warning: the data-folder change to " + new_path + " cannot be undone, and stays: " +
                      back.error().message);
        stands = true;
        SwitchInMemory(fs, new_path, std::move(next), lock);
      } else if (!back) {
        util::LogLine("Warning: " + back.error().message);
      }
    }
    return st;
  }
  SwitchInMemory(fs, new_path, std::move(next), lock);
  return {};
}

// Undoes a move that failed before it was committed, or whose commit did not last (the
// last-data-path file renamed into place, its folder's sync failed): the last-data-path file is
// pointed back at the old folder first, then the entries go back, then the old "config.json" is
// written again where the new one was written. When the file cannot be pointed back, the move
// stands: the store goes to the new folder, which holds everything. Whatever fails is logged, and
// the record stays for the next start to settle.
void UndoMove(FileStore& fs, const std::string& cur, const std::string& new_path,
              std::vector<MovedEntry>& moved, bool config_written, util::FolderSyncs& syncs,
              util::FolderLock& lock) REQUIRES(fs.Mutex()) {
  bool whole = true;
  if (FileStore::LoadLastDataPath() == new_path) {
    auto st = FileStore::WriteLastDataPath(cur);
    if (!st && FileStore::LoadLastDataPath() == new_path) {
      util::LogLine("Warning: the data-folder move to " + new_path +
                    " cannot be undone, and stays: " + st.error().message);
      AppConfig next = fs.ConfigLocked();
      next.dataPath = new_path;
      SwitchInMemory(fs, new_path, std::move(next), lock);
      return;
    }
    if (!st) {
      whole = false;
      util::LogLine("Warning: " + st.error().message);
    }
  }
  const bool config_moved =
      std::any_of(moved.begin(), moved.end(), [](const MovedEntry& e) { return e.name == "config.json"; });
  if (!MoveBack(cur, new_path, moved, syncs)) whole = false;
  const bool config_back = config_moved && util::PathExists(util::JoinPath({cur, "config.json"}));
  if (config_written && config_back) {
    if (auto st = fs.SaveConfigLocked(); !st) {
      whole = false;
      util::LogLine("Warning: failed to restore config.json after a failed data-folder change: " +
                    st.error().message);
    }
  }
  if (whole) DropMoveRecord();
}

// The new folder's lock, taken before anything is copied or moved into it: a folder that another
// server holds is refused as it is (util::FolderLock::IsBusy).
util::Result<util::FolderLock> LockNewFolder(const std::string& new_path) {
  auto lock = util::FolderLock::Take(new_path);
  if (!lock && !util::FolderLock::IsBusy(lock.error()))
    return util::Fail(lock.error().Wrap("failed to lock new data directory"));
  return lock;
}

util::Error InsideError(const std::string& new_path, const std::string& cur) {
  return util::Error("new data directory " + new_path + " is inside the current data directory " + cur);
}

}  // namespace

std::vector<std::string> RecordedMoveFolders() {
  auto record = ReadMoveRecord();
  if (!record) return {};
  return {record->from, record->to};
}

std::string SettleDataFolderMove() {
  auto record = ReadMoveRecord();
  if (!record) return "";
  const std::string last = FileStore::LoadLastDataPath();
  // The last-data-path file decides: the new folder once it names it, else the old one.
  std::string into = last == record->to ? record->to : record->from;
  std::string other = into == record->to ? record->from : record->to;
  util::LogLine("Settling an interrupted data-folder move from " + record->from + " to " + record->to +
                ": the entries go to " + into);
  bool whole = true;
  util::FolderSyncs syncs;
  if (auto st = util::MakeDirs(into, syncs, 0755); !st) {
    whole = false;
    util::LogLine("Warning: " + st.error().message);
  }
  syncs.Add(into);
  syncs.Add(other);
  for (const auto& name : record->entries) {
    if (util::FolderLock::IsLockFile(name)) continue;  // each folder keeps its own
    const std::string src = util::JoinPath({other, name}), dst = util::JoinPath({into, name});
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) continue;  // not in the other folder: where it belongs
    if (::lstat(dst.c_str(), &st) == 0) {
      // The new folder's own entry of that name, which the move did not replace.
      if (into == record->from && std::find(record->held.begin(), record->held.end(), name) != record->held.end())
        continue;
      whole = false;
      util::LogLine("Warning: " + name + " is in both " + into + " and " + other + "; both are kept");
      continue;
    }
    if (::rename(src.c_str(), dst.c_str()) != 0) {
      whole = false;
      util::LogLine("Warning: failed to move " + name + " to " + into + ": " +
                    util::Error::Sys("rename", src + " " + dst, errno).message);
    }
  }
  if (auto st = syncs.Sync(); !st) {
    whole = false;
    util::LogLine("Warning: failed to sync the moved entries: " + st.error().message);
  }
  // Never a folder without the configuration while the other one holds it: the start would take
  // the default folder.
  if (!util::PathExists(util::JoinPath({into, "config.json"})) &&
      util::PathExists(util::JoinPath({other, "config.json"}))) {
    whole = false;
    util::LogLine("Warning: config.json stayed in " + other + ", which is opened");
    std::swap(into, other);
  }
  if (last != into) {
    if (auto st = FileStore::WriteLastDataPath(into); !st) {
      whole = false;
      util::LogLine("Warning: " + st.error().message);
    }
  }
  if (whole) {
    // A whole-file write cut in the folder left behind keeps its old file under a temporary name.
    RemoveTempFilesOfDeadWriters(other, false);
    DropMoveRecord();
  }
  return into;
}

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
  CopyMade made;            // what a copy that fails takes away again
  made.NoteDirs(new_path);
  if (auto st = util::MakeDirs(new_path, syncs, 0755); !st)
    return util::Fail(st.error().Wrap("failed to create new data directory"));
  auto lock = LockNewFolder(new_path);
  if (!lock) {
    made.Remove();
    return util::Fail(lock.error());
  }
  // Writers of the call log close here; their next entries go to the folder in use then.
  dropAILoggers();
  if (auto st = CopyDataFolder(cur, new_path, syncs, made); !st) {
    lock->ReleaseAndRemoveMade();
    made.Remove();
    return util::Fail(st.error().Wrap("failed to migrate data"));
  }
  bool stands = false;
  auto st = SwitchTo(fs, new_path, *lock, stands);
  if (!st && !stands) {
    lock->ReleaseAndRemoveMade();
    made.Remove();
  }
  return st;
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
  // The current folder in another spelling is held already (the lock kept stays).
  util::FolderLock lock;
  if (!SameFolder(new_path, cur)) {
    auto taken = LockNewFolder(new_path);
    if (!taken) return util::Fail(taken.error());
    lock = std::move(*taken);
  }
  // Writers of the call log close first (an append in flight ends with its count file), so the
  // listing holds no file that is being written.
  dropAILoggers();
  int err = 0;
  MoveRecord record{cur, new_path, SortedNames(cur, err, true), {}};
  if (err != 0) {
    lock.ReleaseAndRemoveMade();
    return util::Fail(util::Error::Sys("open", cur, err).Wrap("failed to read old directory"));
  }
  int held_err = 0;
  record.held = SortedNames(new_path, held_err, true);
  if (auto st = WriteMoveRecord(record); !st) {
    lock.ReleaseAndRemoveMade();
    return st;
  }
  // Everything up to the last-data-path file's rename can be undone; a failure undoes it.
  std::vector<MovedEntry> moved;
  bool config_written = false;
  util::Status st = MoveEntries(cur, new_path, record.entries, syncs, moved);
  if (st) {
    config_written = true;
    AppConfig next = fs.ConfigLocked();
    next.dataPath = new_path;
    st = FileStore::SaveConfigIn(new_path, next);
    if (st) st = FileStore::WriteLastDataPath(new_path);  // the commit
    if (st) {
      SwitchInMemory(fs, new_path, std::move(next), lock);
      DropMoveRecord();
      return {};
    }
  }
  UndoMove(fs, cur, new_path, moved, config_written, syncs, lock);
  // Unless the move stood after all, the new folder is let go.
  lock.ReleaseAndRemoveMade();
  return st;
}

}  // namespace filestore
