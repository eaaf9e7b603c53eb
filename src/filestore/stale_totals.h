#pragma once
// A novel's chapter and word totals that may not agree with its chapters. Every change that can
// change them (a chapter's text saved, a chapter made or deleted, a volume deleted, an import)
// first marks the novel with an empty file ".totals-stale" in its folder, made to last before the
// change's own renames can: a change cut short by a power cut or a kill leaves the mark. The mark
// goes once the totals written since the last such change last on disk, and a refresh that fails
// keeps it. Opening the store counts the chapters of the marked novels only, each by its own
// folder, and takes their marks away: a start after a clean run reads no chapter. (A chapter that
// another program writes is counted at the novel's next refresh.)
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "filestore/store.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace filestore {

// The marks of the store's novels, as this process knows them. Keyed by novel id; a data-folder
// change forgets what is known (ForgetAll), so that the new folder's marks are made again.
class TotalsMarks {
  struct Entry;

 public:
  TotalsMarks();
  ~TotalsMarks();

  // Before a change of the novel's chapters made within one hold of its mutex (held): the mark
  // lasts from now on (made and its folder synced unless it is known to last already). A mark
  // that cannot be made is logged, and the change goes on: the totals are derived, and a failing
  // disk fails the change's own writes anyway.
  void MarkLocked(FileStore& fs, const std::string& novel_id);
  // MarkLocked for a change that may fail having changed nothing (a create or a deletion that
  // fails before its commit): unless Counts is called before it goes, within the same hold of the
  // mutex, the change is taken back from the marks, and the mark goes when nothing else keeps it.
  class LockedChange {
   public:
    LockedChange(FileStore& fs, const std::string& novel_id);
    ~LockedChange();
    LockedChange(const LockedChange&) = delete;
    LockedChange& operator=(const LockedChange&) = delete;
    void Counts() { counts_ = true; }

   private:
    FileStore& fs_;
    const std::string novel_id_;
    bool counts_ = false;
  };

  // A change prepared outside the novel's mutex (a chapter save): the mark is there from Begin
  // until the change is done with, whatever refreshes of the totals run meanwhile. Begin makes it
  // without a sync, so that the syncs of the change's own new files take it to the disk on the
  // way; Lasting, called before the change renames anything, syncs its folder when no change did
  // so since (cheap once those syncs are done). Applied is called under the mutex once the
  // change's renames are made.
  class Change {
   public:
    Change() = default;
    Change(Change&& o) noexcept;
    Change& operator=(Change&& o) noexcept;
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    ~Change();  // done with: the mark goes when nothing else keeps it
    void Lasting();
    void Applied();

   private:
    friend class TotalsMarks;
    FileStore* fs_ = nullptr;
    std::string novel_id_;
    std::shared_ptr<Entry> entry_;
  };
  Change Begin(FileStore& fs, const std::string& novel_id);

  // The count of the novel's changes applied so far: read under its mutex by a refresh of its
  // totals before it counts them.
  uint64_t Changes(const std::string& novel_id);
  // A refresh that read `changes` and has written (and synced) the totals, or found them in line:
  // the mark goes when no change came after it and none is open.
  void Refreshed(FileStore& fs, const std::string& novel_id, uint64_t changes);
  // A refresh whose write waits for a sync of the novel's folder (the save groups'): Unsynced
  // before the write, Synced with the outcome of that sync after it.
  void Unsynced(const std::string& novel_id);
  void Synced(FileStore& fs, const std::string& novel_id, uint64_t changes, bool ok);
  // A refresh failed: the mark lasts and stays until a later refresh succeeds.
  void Failed(FileStore& fs, const std::string& novel_id);

  // The store is on another folder, or the novel is gone: what is known of the marks goes.
  void ForgetAll();
  void Forget(const std::string& novel_id);

  // The mark's path in the novel's folder.
  static std::string MarkPath(const std::string& novel_dir);

 private:
  std::shared_ptr<Entry> EntryOf(const std::string& novel_id);
  void ClearIfCovered(FileStore& fs, const std::string& novel_id, Entry& e);
  void TakenBackLocked(FileStore& fs, const std::string& novel_id);
  static void MakeLasting(FileStore& fs, const std::string& novel_id, Entry& e);
  static void Make(FileStore& fs, const std::string& novel_id, Entry& e);

  util::Mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

// Logs the failure of the novel's totals refresh and keeps the novel marked (a failure to mark it is
// logged too; a novel that is not there is not marked).
void NoteTotalsNotRefreshed(FileStore& fs, const std::string& novel_id, const util::Error& why);
// Counts the chapters of every marked novel, each in its own folder, brings its totals in line
// (writing only those that differ) and takes its mark away (a step of opening the store; a failure
// is logged, and the next opening tries again). A novel's folder whose "meta.md" names another
// novel is logged and left as it is. The chapters are read for it and not kept in memory; the
// novels without a mark are not read at all.
void RefreshStaleTotals(FileStore& fs);

}  // namespace filestore
