#include "filestore/pending_change.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include "filestore/chapter_index.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/volumes.h"
#include "util/fileio.h"
#include "util/folder_entries.h"
#include "util/id.h"
#include "util/log.h"

namespace filestore {

namespace {

constexpr const char* kPendingFolder = ".pending";
constexpr const char* kIntentFile = "intent.json";
constexpr const char* kItem = "item";

bool PendingExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string NovelPendingPath(const FileStore& fs, const std::string& novel_id) {
  return util::JoinPath({fs.GetNovelPath(novel_id), kPendingFolder});
}

std::string StorePendingPath(const FileStore& fs) {
  return util::JoinPath({fs.GetDataPath(), kPendingFolder});
}

util::Result<PendingChange> PendingChange::Begin(const ChangeKind& kind, const std::string& pending_dir,
                                                 util::json::Value intent) {
  const auto kinds = ChangeKinds();
  if (std::find(kinds.begin(), kinds.end(), &kind) == kinds.end()) {
    return util::Fail(util::Error("no start could settle a change of kind " + std::string(kind.op)));
  }
  intent["op"] = kind.op;
  if (auto st = util::MakeDirs(pending_dir, 0755); !st) return util::Fail(st.error());
  PendingChange c;
  c.dir_ = util::JoinPath({pending_dir, util::GenerateID()});
  if (::mkdir(c.dir_.c_str(), 0755) != 0) return util::Fail(util::Error::Sys("mkdir", c.dir_, errno));
  c.open_ = true;
  // The intent and the change's folder last before the commit can.
  util::Status st =
      util::WriteFileAtomic(util::JoinPath({c.dir_, kIntentFile}), util::json::Dump(intent), 0644);
  if (st) st = util::SyncFolder(pending_dir);
  if (!st) {
    c.Finish();
    return util::Fail(st.error());
  }
  return c;
}

PendingChange::PendingChange(PendingChange&& o) noexcept
    : dir_(std::move(o.dir_)), from_(std::move(o.from_)), taken_(o.taken_), open_(o.open_) {
  o.open_ = false;
}

PendingChange& PendingChange::operator=(PendingChange&& o) noexcept {
  if (this != &o) {
    if (open_) Finish();
    dir_ = std::move(o.dir_);
    from_ = std::move(o.from_);
    taken_ = o.taken_;
    open_ = o.open_;
    o.open_ = false;
  }
  return *this;
}

PendingChange::~PendingChange() {
  if (open_) Finish();
}

util::Result<bool> PendingChange::TakeOut(const std::string& path) {
  const std::string item = util::JoinPath({dir_, kItem});
  auto st = util::RenameUndo::MoveLasting(path, item);
  if (!st) {
    if (st.error().sys_errno == ENOENT && !PendingExists(path)) return false;
    // Out of sight and not put back: the next start finishes the change.
    if (PendingExists(item) && !PendingExists(path))
      LeaveForNextStart("what was taken out of " + path + " could not be put back");
    return util::Fail(st.error());
  }
  from_ = path;
  taken_ = true;
  return true;
}

util::Status PendingChange::PutBack() {
  if (!taken_) return {};
  auto st = util::RenameUndo::MoveLasting(util::JoinPath({dir_, kItem}), from_);
  if (st) taken_ = false;
  return st;
}

void PendingChange::Finish() {
  if (!open_) return;
  open_ = false;
  if (auto st = util::RemoveTree(dir_); !st) {
    util::LogLine("Warning: failed to finish removing " + dir_ +
                  " (the next start removes it): " + st.error().message);
  }
}

void PendingChange::LeaveForNextStart(const std::string& why) {
  if (!open_) return;
  open_ = false;
  util::LogLine("Warning: " + why + "; the change in " + dir_ + " is settled at the next start");
}

// ---- settling at the opening of the store ----

namespace {

void WarnPending(const std::string& what, const util::Status& st) {
  if (!st) util::LogLine("Warning: " + what + ": " + st.error().message);
}

std::vector<std::string> PendingFolderNames(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = ReadDirSorted(dir);
  if (!entries) return out;
  for (auto& e : *entries) {
    if (e.is_dir) out.push_back(std::move(e.name));
  }
  return out;
}

void WarnNoFolder(const std::string& path) {
  util::LogLine("Warning: " + path + " is no folder (a link or a file): it is left as it is");
}

// The hidden folder of pending changes at `path`, opened without following a link: not valid when
// there is none, nor when a link or a file is in its place (logged, and left as it is: what it
// points to is none of the store's changes).
util::UniqueFd OpenPendingFolder(const std::string& path) {
  auto kind = util::EntryAt(path);
  if (!kind) {
    util::LogLine("Warning: cannot look at " + path + ": " + kind.error().message);
    return {};
  }
  if (*kind == util::EntryKind::kNone) return {};
  if (*kind != util::EntryKind::kFolder) {
    WarnNoFolder(path);
    return {};
  }
  util::UniqueFd fd = util::OpenFolder(path);
  if (!fd.Valid()) util::LogLine("Warning: cannot open " + path + ": " + util::Error::Sys("open", path, errno).message);
  return fd;
}

const ChangeKind* KindOf(const util::json::Value& intent) {
  auto op = intent.find("op");
  if (op == intent.end() || !op->is_string()) return nullptr;
  for (const ChangeKind* kind : ChangeKinds()) {
    if (kind->op == op->get_ref<const std::string&>()) return kind;
  }
  return nullptr;
}

void LogSettled(const ChangeKind& kind, Settled settled, const std::string& record) {
  const std::string name(kind.name);
  switch (settled) {
    case Settled::kFinished:
      util::LogLine("Finished an interrupted " + name + ": " + record);
      break;
    case Settled::kTakenBack:
      util::LogLine("Took back an interrupted " + name + ": " + record);
      break;
    case Settled::kDropped:
      util::LogLine("Dropped an interrupted " + name + " whose records are gone: " + record);
      break;
  }
}

// Settles the changes in one hidden folder; `novel` empty for the data folder's, whose recorded
// deletions of novels go to `deleted_novels`.
void SettleFolder(FileStore& fs, const std::string& pending_dir, const std::string& novel,
                  std::set<std::string>* deleted_novels = nullptr) {
  util::UniqueFd pending = OpenPendingFolder(pending_dir);
  if (!pending.Valid()) return;
  auto entries = util::ReadFolder(pending.Get(), pending_dir);
  if (!entries) {
    util::LogLine("Warning: cannot read " + pending_dir + ": " + entries.error().message);
    return;
  }
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& entry : *entries) {
    const std::string dir = util::JoinPath({pending_dir, entry.name});
    if (entry.kind != util::EntryKind::kFolder) {
      WarnNoFolder(dir);
      continue;
    }
    const bool taken = PendingExists(util::JoinPath({dir, kItem}));
    auto text = util::ReadFile(util::JoinPath({dir, kIntentFile}));
    if (!text && !text.error().IsNotExist()) {
      // Never removed unread: the change may hold what the writer still has.
      util::LogLine("Warning: cannot read the pending change in " + dir + ": " + text.error().message);
      continue;
    }
    if (!text) {
      // Cut before its intent lasted: the change never began.
      util::LogLine("Removed a change cut before it began: " + dir);
    } else {
      auto intent = util::json::Parse(*text);
      const ChangeKind* kind = intent && intent->is_object() ? KindOf(*intent) : nullptr;
      if (kind == nullptr) {
        util::LogLine("Warning: cannot read the pending change in " + dir +
                      ": its intent is of no known kind");
        continue;
      }
      if (novel.empty() && deleted_novels != nullptr && kind->op == "novel-delete") {
        auto id = intent->find("novel");
        if (id != intent->end() && id->is_string() && FileStore::ValidID(id->get<std::string>())) {
          deleted_novels->insert(id->get<std::string>());
        }
      }
      Settled settled = Settled::kDropped;
      auto settle = [&]() -> util::Status {
        settled = kind->settle(fs, novel, *intent, taken);
        return {};
      };
      if (novel.empty()) {
        (void)settle();
      } else {
        (void)fs.WithNovelLock(novel, settle);
      }
      LogSettled(*kind, settled, kind->record(novel, *intent));
    }
    WarnPending("failed to remove the settled change " + dir, util::RemoveTreeAt(pending.Get(), entry.name, pending_dir));
  }
}

// True when the open folder holds nothing but folders, all the way down (a link is no folder).
bool NothingButFolders(int dir_fd) {
  auto entries = util::ReadFolder(dir_fd, "");
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.kind != util::EntryKind::kFolder) return false;
    util::UniqueFd sub = util::OpenFolderAt(dir_fd, e.name);
    if (!sub.Valid() || !NothingButFolders(sub.Get())) return false;
  }
  return true;
}

// A novel's folder without "meta.md" that holds no file outside "chat_sessions" (nor a link):
// what a session created while its novel was deleted left.
bool OnlySessionsOfGoneNovel(const std::string& dir) {
  util::UniqueFd fd = util::OpenFolder(dir);
  if (!fd.Valid()) return false;
  auto meta = util::EntryAt(fd.Get(), "meta.md");
  if (!meta || *meta != util::EntryKind::kNone) return false;
  auto entries = util::ReadFolder(fd.Get(), dir);
  if (!entries) return false;
  bool sessions = false;
  for (const auto& e : *entries) {
    if (e.name == "chat_sessions") {
      sessions = true;
      continue;
    }
    if (e.kind != util::EntryKind::kFolder) return false;
    util::UniqueFd sub = util::OpenFolderAt(fd.Get(), e.name);
    if (!sub.Valid() || !NothingButFolders(sub.Get())) return false;
  }
  return sessions;
}

}  // namespace

void MendPendingChanges(FileStore& fs) {
  // Only the sessions of a novel whose deletion is recorded go: any other novel folder without
  // "meta.md" may be on its way in (a sync tool, a copy by hand) and is kept (mend_creates.h).
  std::set<std::string> deleted_novels;
  SettleFolder(fs, StorePendingPath(fs), "", &deleted_novels);
  const std::string root = fs.GetNovelsPath();
  for (const auto& id : PendingFolderNames(root)) {
    if (!FileStore::ValidID(id)) continue;
    const std::string dir = util::JoinPath({root, id});
    SettleFolder(fs, util::JoinPath({dir, kPendingFolder}), id);
    if (deleted_novels.count(id) > 0 && OnlySessionsOfGoneNovel(dir)) {
      util::LogLine("Removing the chat sessions of deleted novel " + id);
      WarnPending("failed to remove " + dir, util::RemoveTree(dir));
    }
  }
}

}  // namespace filestore
