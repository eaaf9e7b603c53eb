#include "util/dir_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "util/folder_entries.h"
#include "util/paths.h"
#include "util/unique_fd.h"

namespace util {

namespace {

// A new folder's name lasts once the folder that holds it is synced: by `made_in` when given, else
// at once.
Status NoteNewFolder(const std::string& path, FolderSyncs* made_in) {
  std::string parent = DirOf(path);
  if (made_in != nullptr) {
    made_in->Add(std::move(parent));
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
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Sys("remove", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Error::Sys("remove", path, EISDIR));
  // Out of its name first, as a whole-file write keeps the old file: the file itself goes only once
  // the folder's sync holds, and a failed sync puts it back.
  const std::string aside = TempPathBeside(path);
  auto moved = RenameUndo::Move(path, aside);
  if (!moved) return Fail(Error::Sys("remove", path, moved.error().sys_errno));
  if (Status synced = moved->Settle(); !synced) return synced;
  // The name is gone for good; a file left under the temporary name goes at the next start.
  (void)::unlink(aside.c_str());
  return {};
}

namespace {

// Removes the entry `name` of the open folder `dir_fd` with all that it holds, taking `kind` for
// what it is; a folder is opened by its name there, never through a link, so a link anywhere in
// the tree is removed itself and what it points to is left. An entry that is gone when it is
// reached was taken by another removal at the same moment: it counts as removed, and the walk goes
// on. 0 or the errno of the call that failed.
int RemoveEntryAt(int dir_fd, const std::string& name, EntryKind kind) {
  if (kind == EntryKind::kFolder) {
    UniqueFd sub = OpenFolderAt(dir_fd, name);
    if (!sub.Valid()) {
      if (errno == ENOENT) return 0;
      // Put in its place meanwhile by something that is no folder: that is removed itself.
      if (errno != ENOTDIR && errno != ELOOP) return errno;
      kind = EntryKind::kOther;
    } else {
      auto entries = ReadFolder(sub.Get(), name);
      if (!entries) {
        // A folder that another removal took meanwhile cannot be read (ENOENT): nothing is left.
        const int err = entries.error().sys_errno != 0 ? entries.error().sys_errno : EIO;
        return err == ENOENT ? 0 : err;
      }
      for (const auto& e : *entries) {
        if (int err = RemoveEntryAt(sub.Get(), e.name, e.kind)) return err;
      }
      sub.Reset();
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
      return errno;
    }
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  return errno;
}

}  // namespace

Status RemoveTree(const std::string& path) {
  const std::string clean = CleanPath(path);
  const std::string parent = DirOf(clean);
  const size_t slash = clean.rfind('/');
  const std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return Fail(Error::Sys("unlinkat", path, EINVAL));
  UniqueFd parent_fd = UniqueFd::Open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!parent_fd.Valid()) {
    if (errno == ENOENT) return {};
    return Fail(Error::Sys("unlinkat", path, errno));
  }
  return RemoveTreeAt(parent_fd.Get(), name, parent);
}

Status RemoveTreeAt(int dir_fd, const std::string& name, const std::string& dir_path) {
  const std::string path = JoinPath({dir_path, name});
  auto kind = EntryAt(dir_fd, name);
  if (!kind) return Fail(Error::Sys("unlinkat", path, kind.error().sys_errno));
  if (*kind == EntryKind::kNone) return {};
  // Synced also when another removal took some of it (or all of it) meanwhile: that one may not
  // have synced yet.
  if (int err = RemoveEntryAt(dir_fd, name, *kind)) return Fail(Error::Sys("unlinkat", path, err));
  if (::fsync(dir_fd) != 0 && errno != EINVAL) return Fail(Error::Sys("fsync", dir_path, errno));
  return {};
}

}  // namespace util
