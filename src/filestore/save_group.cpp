#include "filestore/save_group.h"

#include <exception>
#include <type_traits>

#include "filestore/stale_totals.h"
#include "filestore/store.h"
#include "filestore/totals.h"
#include "util/fileio.h"

namespace filestore {

void SaveGroups::Lead(FileStore& fs, Group& group) {
  fs.Reached(FileStore::TestPoint::kGroupTotals);
  // The totals' "meta.md" is synced before its rename; its folder joins the round of syncs below,
  // so that a save is answered with the totals it changed on disk too (a totals write whose folder
  // sync fails is undone and fails no save: the next refresh of the totals writes them again).
  // The novels' marks go once their totals last (filestore/stale_totals.h): each refresh tells
  // them the changes it counted, and the outcome of its folder's sync.
  struct Refresh {
    util::FolderSyncs folders;
    uint64_t changes = 0;
    bool written = false;
  };
  std::map<std::string, Refresh> novel_folders;
  TotalsMarks& marks = fs.StaleTotals();
  for (const auto& novel : group.novels) {
    Refresh& r = novel_folders[novel];
    (void)fs.WithNovelLock(novel, [&]() {
      r.changes = marks.Changes(novel);
      marks.Unsynced(novel);
      r.written = static_cast<bool>(RefreshNovelStatsLocked(fs, novel, {.folders = &r.folders}));
      return util::Status();
    });
  }
  fs.Reached(FileStore::TestPoint::kGroupSyncs);
  for (const auto& dir : group.dirs) group.results->dirs[dir] = util::SyncFolder(dir);
  for (auto& [novel, r] : novel_folders) {
    util::Status synced = r.folders.Sync();
    // The totals' write was undone with its folder's failed sync: they stay as they were until the
    // next refresh (the next opening of the store at the latest).
    if (!synced) NoteTotalsNotRefreshed(fs, novel, synced.error());
    marks.Synced(fs, novel, r.changes, r.written && synced);
    group.results->novels[novel] = std::move(synced);
  }
}

util::Status SaveGroups::SyncTogether(FileStore& fs, const std::string& novel_id,
                                      const std::vector<std::string>& dirs) {
  util::UniqueLock lk(mu_);
  const uint64_t mine = collecting_id_;
  collecting_.novels.insert(novel_id);
  collecting_.dirs.insert(dirs.begin(), dirs.end());
  std::shared_ptr<Outcome> results = collecting_.results;
  while (done_id_ < mine) {
    if (leading_) {
      done_cv_.wait(lk.Native());
      continue;
    }
    // Lead the collecting group (this save's own, or an earlier one whose leader has gone). The
    // next group is made first: once leading, nothing here throws before the group is ended.
    Group next;
    static_assert(std::is_nothrow_move_constructible_v<Group> && std::is_nothrow_move_assignable_v<Group>);
    leading_ = true;
    Group group = std::move(collecting_);
    collecting_ = std::move(next);
    const uint64_t id = collecting_id_++;
    lk.unlock();
    // Every way out ends the group: a folder or novel left without an outcome (the leader failed
    // on the way, an allocation say) fails the saves that wait for it.
    try {
      Lead(fs, group);
    } catch (...) {
    }
    lk.lock();
    done_id_ = id;
    leading_ = false;
    done_cv_.notify_all();
  }
  lk.unlock();
  auto unsynced = [](const std::string& what) {
    return util::Fail(util::Error("not synced (the save group's syncs ended early): " + what));
  };
  for (const auto& dir : dirs) {
    auto it = results->dirs.find(dir);
    if (it == results->dirs.end()) return unsynced(dir);
    if (!it->second) return it->second;
  }
  // The save lasts with its own folders: the totals' folder failing undoes only the totals.
  return {};
}

}  // namespace filestore
