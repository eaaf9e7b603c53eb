#include "util/rename_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "util/folder_sync.h"
#include "util/log.h"
#include "util/paths.h"

namespace util {

struct RenameUndo::Entry {
  std::string path;
  std::string from;       // a move's source; empty for a rename over a file
  std::string backup;     // the old file's name since the rename (a temporary one); empty: none kept
  bool replaced = false;  // there was an old file (kept under `backup`, or lost to the rename)
  dev_t dev = 0;          // the file renamed into place
  ino_t ino = 0;

  bool move() const { return !from.empty(); }
  // The entry at `path` is still the one renamed there.
  bool InPlace() const {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && now.st_dev == dev && now.st_ino == ino;
  }
};

namespace {

// The renames not yet kept or undone, by path, in the order they were made: a rename's old file is
// the new file of the one before it. Spread over shards by path, each with its own lock, held
// across a rename and its noting so that the order is the renames' order.
class Pending {
 public:
  struct Shard {
    std::mutex mu;
    std::map<std::string, std::vector<RenameUndo::Entry*>> by_path;
  };
  static Shard& Of(const std::string& path) {
    static auto* shards = new std::array<Shard, 32>();
    return (*shards)[std::hash<std::string>()(path) % shards->size()];
  }
};

// Takes the entry off its path's list; gives the entry noted after it (nullptr when it was the
// last). The shard's lock is held.
RenameUndo::Entry* TakeOff(Pending::Shard& shard, RenameUndo::Entry* e) {
  auto it = shard.by_path.find(e->path);
  if (it == shard.by_path.end()) return nullptr;
  auto& list = it->second;
  auto at = std::find(list.begin(), list.end(), e);
  if (at == list.end()) return nullptr;
  RenameUndo::Entry* next = at + 1 == list.end() ? nullptr : *(at + 1);
  list.erase(at);
  if (list.empty()) shard.by_path.erase(it);
  return next;
}

}  // namespace

Result<RenameUndo> RenameUndo::Rename(const std::string& from, const std::string& path) {
  auto e = std::make_shared<Entry>();
  e->path = path;
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return Fail(Error::Sys("rename", path, errno));
  e->dev = st.st_dev;
  e->ino = st.st_ino;
  Pending::Shard& shard = Pending::Of(path);
  std::lock_guard<std::mutex> g(shard.mu);
  // Over an old file, one step that puts the new file in place and keeps the old one under the new
  // one's temporary name: readers and a crash see one file or the other, never none.
  struct stat old {};
  bool exchanged = false;
  // (A folder in the way is left to the plain rename, which refuses it.)
  if (::lstat(path.c_str(), &old) == 0 && !S_ISDIR(old.st_mode)) {
    e->replaced = true;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      exchanged = true;
    } else if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return Fail(Error::Sys("rename", path, errno));
    }
  }
  if (exchanged) {
    e->backup = from;
  } else if (::rename(from.c_str(), path.c_str()) != 0) {
    // No old file (gone meanwhile, or on a file system that cannot exchange two names: then there
    // is nothing to put back).
    return Fail(Error::Sys("rename", path, errno));
  }
  shard.by_path[path].push_back(e.get());
  RenameUndo undo;
  undo.entry_ = std::move(e);
  return undo;
}

Result<RenameUndo> RenameUndo::Move(const std::string& from, const std::string& to) {
  auto e = std::make_shared<Entry>();
  e->path = to;
  e->from = from;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::Sys("rename", from, errno));
  }
  RenameUndo undo;
  undo.entry_ = std::move(e);
  return undo;
}

Status RenameUndo::MoveLasting(const std::string& from, const std::string& to) {
  auto moved = Move(from, to);
  if (!moved) return Fail(moved.error());
  return moved->Settle();
}

RenameUndo& RenameUndo::operator=(RenameUndo&& o) noexcept {
  if (this != &o) {
    Keep();
    entry_ = std::move(o.entry_);
  }
  return *this;
}

RenameUndo::~RenameUndo() { Keep(); }

const std::string& RenameUndo::path() const {
  static const std::string none;
  return entry_ ? entry_->path : none;
}

namespace {

// The folders that a rename changed, the source's first.
std::vector<std::string> FoldersOf(const RenameUndo::Entry& e) {
  std::vector<std::string> dirs;
  if (e.move()) dirs.push_back(DirOf(e.from));
  if (std::string to = DirOf(e.path); dirs.empty() || dirs.front() != to) dirs.push_back(std::move(to));
  return dirs;
}

Status SyncAll(const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    if (Status st = SyncFolder(dir); !st) return st;
  }
  return {};
}

}  // namespace

Status RenameUndo::Settle() {
  if (!entry_) return {};
  Status synced = SyncAll(FoldersOf(*entry_));
  if (!synced) return Undo(std::move(synced));
  Keep();
  return synced;
}

void RenameUndo::Keep() {
  if (!entry_) return;
  std::shared_ptr<Entry> e = std::move(entry_);
  if (e->move()) return;
  Pending::Shard& shard = Pending::Of(e->path);
  std::lock_guard<std::mutex> g(shard.mu);
  (void)TakeOff(shard, e.get());
  // A rename made over this one since keeps this file under its own name. An old file left (its
  // removal failed twice) has a temporary file's name: it is removed at the next start.
  if (!e->backup.empty() && ::unlink(e->backup.c_str()) != 0 && errno != ENOENT) ::unlink(e->backup.c_str());
}

namespace {

// Puts back what the rename over a file replaced (its shard's lock held); the undo's outcome.
Status UndoReplace(RenameUndo::Entry& e, RenameUndo::Entry* later) {
  auto fail = [](const char* op, const std::string& p) { return Fail(Error::Sys(op, p, errno)); };
  if (later != nullptr) {
    // A later rename replaced this one's file and keeps it as its old file: that one's undo is
    // to put back what this one replaced.
    if (later->backup.empty() || (e.backup.empty() && e.replaced)) {
      // Nothing to hand on: what this one replaced was not kept, or the later one keeps nothing.
      if (!e.backup.empty() && ::unlink(e.backup.c_str()) != 0) return fail("remove", e.backup);
    } else if (e.backup.empty()) {
      if (::unlink(later->backup.c_str()) != 0 && errno != ENOENT) return fail("remove", later->backup);
      later->backup.clear();
      later->replaced = false;
    } else if (::rename(e.backup.c_str(), later->backup.c_str()) != 0) {
      return fail("rename", later->backup);
    }
    return {};
  }
  if (!e.InPlace()) {
    // Replaced meanwhile by a change of another kind: that one stands.
    if (!e.backup.empty()) ::unlink(e.backup.c_str());
    return {};
  }
  if (e.backup.empty() && e.replaced) {
    // An old file that could not be kept (a file system that cannot exchange two names): the
    // new one stays rather than none.
    errno = EOPNOTSUPP;
    return fail("undo", e.path);
  }
  if (e.backup.empty()) return ::unlink(e.path.c_str()) != 0 ? fail("remove", e.path) : Status();
  return ::rename(e.backup.c_str(), e.path.c_str()) != 0 ? fail("rename", e.path) : Status();
}

// Moves what is under the moved entry's name back (also a file written over it since).
Status UndoMove(const RenameUndo::Entry& e) {
  if (::rename(e.path.c_str(), e.from.c_str()) != 0) return Fail(Error::Sys("rename", e.path, errno));
  return {};
}

}  // namespace

Status RenameUndo::UndoUnsynced() {
  if (!entry_) return {};
  std::shared_ptr<Entry> e = std::move(entry_);
  if (e->move()) return UndoMove(*e);
  Pending::Shard& shard = Pending::Of(e->path);
  std::lock_guard<std::mutex> g(shard.mu);
  return UndoReplace(*e, TakeOff(shard, e.get()));
}

Status RenameUndo::Undo(Status failure) {
  if (!entry_) return failure;
  const std::vector<std::string> dirs = FoldersOf(*entry_);
  const std::string path = entry_->path, from = entry_->from;
  Status undone = UndoUnsynced();
  if (!from.empty()) {
    // A move: what could not be moved back, and what could but may not last, are logged apart.
    if (!undone) {
      LogLine("Warning: failed to undo the rename of " + from +
              " after a failed sync: " + undone.error().message);
    } else if (Status synced = SyncAll(dirs); !synced) {
      LogLine("Warning: failed to sync the undone rename of " + from + ": " + synced.error().message);
    }
    return failure;
  }
  if (undone) undone = SyncAll(dirs);
  if (!undone) {
    LogLine("Warning: failed to undo the write of " + path + " (" +
            (failure ? std::string("no error") : failure.error().message) + "): " + undone.error().message);
  }
  return failure;
}

}  // namespace util
