#include "filestore/pending_change.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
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

std::string PendingDirOf(const std::string& path) {
  std::string clean = util::CleanPath(path);
  size_t at = clean.rfind('/');
  if (at == std::string::npos) return ".";
  if (at == 0) return "/";
  return clean.substr(0, at);
}

bool PendingExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string NovelPendingPath(const FileStore& fs, const std::string& novel_id) {
  return util::JoinPath({fs.GetNovelPath(novel_id), kPendingFolder});
}

std::string StorePendingPath(const FileStore& fs) { return util::JoinPath({fs.GetDataPath(), kPendingFolder}); }

util::Status RenameLasting(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return util::Fail(util::Error::Sys("rename", from, errno));
  const std::string from_dir = PendingDirOf(from), to_dir = PendingDirOf(to);
  util::Status synced = util::SyncFolder(from_dir);
  if (synced && to_dir != from_dir) synced = util::SyncFolder(to_dir);
  if (synced) return {};
  // Not lasting: put back, so that what is in place agrees with the failure given.
  if (::rename(to.c_str(), from.c_str()) != 0) {
    util::LogLine("Warning: failed to undo the rename of " + from + " after a failed sync: " +
                  util::Error::Sys("rename", to, errno).message);
    return synced;
  }
  util::Status back = util::SyncFolder(from_dir);
  if (back && to_dir != from_dir) back = util::SyncFolder(to_dir);
  if (!back) util::LogLine("Warning: failed to sync the undone rename of " + from + ": " + back.error().message);
  return synced;
}

util::Result<PendingChange> PendingChange::Begin(const std::string& pending_dir, const util::json::Value& intent) {
  if (auto st = util::MakeDirs(pending_dir, 0755); !st) return util::Fail(st.error());
  PendingChange c;
  c.dir_ = util::JoinPath({pending_dir, util::GenerateID()});
  if (::mkdir(c.dir_.c_str(), 0755) != 0) return util::Fail(util::Error::Sys("mkdir", c.dir_, errno));
  c.open_ = true;
  // The intent and the change's folder last before the commit can.
  util::Status st = util::WriteFileAtomic(util::JoinPath({c.dir_, kIntentFile}), util::json::Dump(intent), 0644);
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
  auto st = RenameLasting(path, item);
  if (!st) {
    if (st.error().sys_errno == ENOENT && !PendingExists(path)) return false;
    // Out of sight and not put back: the next start finishes the change.
    if (PendingExists(item) && !PendingExists(path)) Keep("what was taken out of " + path + " could not be put back");
    return util::Fail(st.error());
  }
  from_ = path;
  taken_ = true;
  return true;
}

util::Status PendingChange::PutBack() {
  if (!taken_) return {};
  auto st = RenameLasting(util::JoinPath({dir_, kItem}), from_);
  if (st) taken_ = false;
  return st;
}

void PendingChange::Finish() {
  if (!open_) return;
  open_ = false;
  if (auto st = util::RemoveTree(dir_); !st) {
    util::LogLine("Warning: failed to finish removing " + dir_ + " (the next start removes it): " +
                  st.error().message);
  }
}

void PendingChange::Keep(const std::string& why) {
  if (!open_) return;
  open_ = false;
  util::LogLine("Warning: " + why + "; the change in " + dir_ + " is settled at the next start");
}

// ---- settling at the opening of the store ----

namespace {

bool PendingListHas(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::string IntentStr(const util::json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t IntentInt(const util::json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
}

bool IntentBool(const util::json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

void WarnPending(const std::string& what, const util::Status& st) {
  if (!st) util::LogLine("Warning: " + what + ": " + st.error().message);
}

bool ChapterFolderIn(FileStore& fs, const std::string& novel, const std::string& volume,
                     const std::string& chapter) {
  return FileStore::ValidID(volume) && FileStore::ValidID(chapter) &&
         util::PathExists(util::JoinPath({GetChapterPath(fs, novel, volume, chapter), "content.md"}));
}

// The chapter's id in the volume's order at the 0-based place `at` (when it is not there).
void PutChapterInOrder(FileStore& fs, const std::string& novel, const std::string& volume,
                       const std::string& chapter, int64_t at) {
  auto v = GetVolume(fs, novel, volume);
  if (!v || PendingListHas(v->chapter_orders, chapter) || at < 0) return;
  WarnPending("failed to put chapter " + chapter + " back in its volume's order",
       MoveChapterToPositionLocked(fs, novel, volume, chapter, at + 1));
}

void TakeChapterFromOrder(FileStore& fs, const std::string& novel, const std::string& volume,
                          const std::string& chapter) {
  auto v = GetVolume(fs, novel, volume);
  if (!v || !PendingListHas(v->chapter_orders, chapter)) return;
  WarnPending("failed to take chapter " + chapter + " out of a volume's order",
       RemoveChapterFromVolumeLocked(fs, novel, volume, chapter));
}

// The chapter's own record names `volume` and `outline_name` (rewritten when it does not).
void MendChapterRecord(FileStore& fs, const std::string& novel, const std::string& volume,
                       const std::string& chapter, const std::string& outline_name) {
  Chapter c;
  if (!readChapterContent(GetChapterPath(fs, novel, volume, chapter), c)) return;
  if (c.volume_id == volume && c.outline_volume_name == outline_name) return;
  c.novel_id = novel;
  c.volume_id = volume;
  c.outline_volume_name = outline_name;
  WarnPending("failed to mend the record of moved chapter " + chapter, WriteChapterContentLocked(fs, c));
}

// Settles one change of the novel (its mutex held) by where its commit's rename left things.
void SettleNovelChange(FileStore& fs, const std::string& novel, const util::json::Value& intent, bool item) {
  const std::string op = IntentStr(intent, "op");
  if (op == "chapter-delete") {
    const std::string volume = IntentStr(intent, "volume"), chapter = IntentStr(intent, "chapter");
    if (item) {
      if (!ChapterFolderIn(fs, novel, volume, chapter)) TakeChapterFromOrder(fs, novel, volume, chapter);
    } else if (ChapterFolderIn(fs, novel, volume, chapter)) {
      PutChapterInOrder(fs, novel, volume, chapter, IntentInt(intent, "at"));
    }
  } else if (op == "volume-delete") {
    const std::string volume = IntentStr(intent, "volume");
    auto n = GetNovel(fs, novel);
    if (!n || !FileStore::ValidID(volume)) return;
    const bool there = util::PathExists(util::JoinPath({GetVolumePath(fs, novel, volume), "meta.md"}));
    const bool listed = PendingListHas(n->volume_orders, volume);
    if (item && !there && listed) {
      WarnPending("failed to take volume " + volume + " out of the novel's order",
           RemoveVolumeFromNovelLocked(fs, novel, volume));
    } else if (!item && there && !listed && IntentInt(intent, "at") >= 0) {
      auto at = std::min<size_t>(static_cast<size_t>(IntentInt(intent, "at")), n->volume_orders.size());
      n->volume_orders.insert(n->volume_orders.begin() + static_cast<std::ptrdiff_t>(at), volume);
      WarnPending("failed to put volume " + volume + " back in the novel's order", WriteNovelMetaLocked(fs, *n));
    }
  } else if (op == "chapter-move") {
    const std::string chapter = IntentStr(intent, "chapter"), from = IntentStr(intent, "from"), to = IntentStr(intent, "to");
    if (from == to) {
      // A move within its volume has no folder to tell where it stopped: it is finished (the id
      // at the end of the order, the record naming the volume's title).
      if (!ChapterFolderIn(fs, novel, to, chapter)) return;
      auto v = GetVolume(fs, novel, to);
      if (v && (v->chapter_orders.empty() || v->chapter_orders.back() != chapter)) {
        WarnPending("failed to put moved chapter " + chapter + " at the end of its volume",
                    MoveChapterToPositionLocked(fs, novel, to, chapter,
                                                static_cast<int64_t>(v->chapter_orders.size()) + 1));
      }
      MendChapterRecord(fs, novel, to, chapter, IntentStr(intent, "to_title"));
    } else if (ChapterFolderIn(fs, novel, to, chapter)) {
      if (GetVolume(fs, novel, to)) {
        WarnPending("failed to put moved chapter " + chapter + " in its volume's order",
             AddChapterToVolumeLocked(fs, novel, to, chapter));
      }
      TakeChapterFromOrder(fs, novel, from, chapter);
      MendChapterRecord(fs, novel, to, chapter, IntentStr(intent, "to_title"));
    } else if (ChapterFolderIn(fs, novel, from, chapter)) {
      if (!IntentBool(intent, "had")) TakeChapterFromOrder(fs, novel, to, chapter);
      PutChapterInOrder(fs, novel, from, chapter, IntentInt(intent, "at"));
      MendChapterRecord(fs, novel, from, chapter, IntentStr(intent, "from_title"));
    }
  }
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
    const bool item = PendingExists(util::JoinPath({dir, kItem}));
    auto text = util::ReadFile(util::JoinPath({dir, kIntentFile}));
    if (!text && !text.error().IsNotExist()) {
      // Never removed unread: the change may hold what the writer still has.
      util::LogLine("Warning: cannot read the pending change in " + dir + ": " + text.error().message);
      continue;
    }
    if (text) {
      auto intent = util::json::Parse(*text);
      if (intent && intent->is_object() && !novel.empty()) {
        (void)fs.WithNovelLock(novel, [&]() -> util::Status {
          SettleNovelChange(fs, novel, *intent, item);
          return {};
        });
      } else if (intent && intent->is_object() && deleted_novels != nullptr &&
                 IntentStr(*intent, "op") == "novel-delete" && FileStore::ValidID(IntentStr(*intent, "novel"))) {
        deleted_novels->insert(IntentStr(*intent, "novel"));
      }
    }
    WarnPending("failed to remove the settled change " + dir, util::RemoveTreeAt(pending.Get(), entry.name, pending_dir));
  }
}

// A novel's folder without "meta.md" that holds no file outside "chat_sessions" (nor a link):
// what a session created while its novel was deleted left.
bool OnlySessionsOfGoneNovel(const std::string& dir) {
  if (PendingExists(util::JoinPath({dir, "meta.md"}))) return false;
  bool sessions = false;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::filesystem::path rel = it->path().lexically_relative(dir);
    const std::string top = rel.begin() != rel.end() ? rel.begin()->string() : std::string();
    if (top == "chat_sessions") {
      sessions = true;
      continue;
    }
    std::error_code tec;
    if (it->symlink_status(tec).type() != std::filesystem::file_type::directory || tec) return false;
  }
  return !ec && sessions;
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
