#pragma once
// Chapter saves that arrive together share their syncs. Each save writes and syncs its files
// itself, renames them into place under the novel's mutex, and then joins the group that is
// collecting: one of the saves waiting (the leader) brings the totals of every novel of the
// group in line and syncs every folder the group renamed into, once each, with the folders of the
// totals it wrote, and then all saves of the group are answered together, each with the outcome of
// the syncs of its own folders and of the folder of its novel's totals. A refresh of the totals
// that fails is not reported to the saves (the totals are derived, and the next refresh makes them
// anew). A save is answered only after a round of syncs that began after its renames, so an
// answered save lasts.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace filestore {

class FileStore;

class SaveGroups {
 public:
  // Joins the collecting group with the folders that this save renamed into and the novel whose
  // totals it changed; returns once the group's syncs are done: the first failure among this
  // save's folders, or success. The caller holds no lock of the store.
  util::Status SyncTogether(FileStore& fs, const std::string& novel_id, const std::vector<std::string>& dirs);

 private:
  // Filled by the leader before the group is marked done; read by each member after. A folder or
  // novel without an outcome was not synced.
  struct Outcome {
    std::map<std::string, util::Status> dirs;    // of each folder renamed into
    std::map<std::string, util::Status> novels;  // of the folder of each novel's totals
  };
  struct Group {
    std::set<std::string> novels;
    std::set<std::string> dirs;
    std::shared_ptr<Outcome> results = std::make_shared<Outcome>();
  };
  // The leader's work: the totals of the group's novels, then one round of syncs of every folder
  // renamed into, those of the totals included. It may throw: the caller ends the group anyway.
  static void Lead(FileStore& fs, Group& group);

  util::Mutex mu_;
  std::condition_variable done_cv_;
  Group collecting_ GUARDED_BY(mu_);
  uint64_t collecting_id_ GUARDED_BY(mu_) = 1;
  uint64_t done_id_ GUARDED_BY(mu_) = 0;
  bool leading_ GUARDED_BY(mu_) = false;
};

}  // namespace filestore
