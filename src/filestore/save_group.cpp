#include "filestore/save_group.h"

#include "filestore/store.h"
#include "filestore/totals.h"
#include "util/fileio.h"

namespace filestore {

util::Status SaveGroups::SyncTogether(FileStore& fs, const std::string& novel_id,
                                      const std::vector<std::string>& dirs) {
  util::UniqueLock lk(mu_);
  const uint64_t mine = collecting_id_;
  collecting_.novels.insert(novel_id);
  collecting_.dirs.insert(dirs.begin(), dirs.end());
  std::shared_ptr<std::map<std::string, util::Status>> results = collecting_.results;
  while (done_id_ < mine) {
    if (leading_) {
      done_cv_.wait(lk.Native());
      continue;
    }
    // Lead the collecting group (this save's own, or an earlier one whose leader has gone).
    leading_ = true;
    Group group = std::move(collecting_);
    collecting_ = Group();
    const uint64_t id = collecting_id_++;
    lk.unlock();
    fs.TestPoint("group-totals");
    for (const auto& novel : group.novels) {
      // The totals can always be counted again from the chapters: their file's rename is not
      // waited for (its text is synced before the rename, so it is never left half written).
      util::DeferSyncScope totals_rename(util::DeferSyncScope::What::kFolderOnly);
      (void)fs.WithNovelLock(novel, [&]() { return RefreshNovelStatsLocked(fs, novel); });
    }
    fs.TestPoint("group-syncs");
    for (const auto& dir : group.dirs) (*group.results)[dir] = util::SyncFolder(dir);
    lk.lock();
    done_id_ = id;
    leading_ = false;
    done_cv_.notify_all();
  }
  lk.unlock();
  for (const auto& dir : dirs) {
    auto it = results->find(dir);
    if (it != results->end() && !it->second) return it->second;
  }
  return {};
}

}  // namespace filestore
