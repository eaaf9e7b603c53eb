#pragma once
// The one object through which the whole system reads and writes the data
// folder: the data-folder path, the configuration held in memory with its
// reader-writer lock, and one mutex per novel around compound changes.
//
// Record operations (novels, volumes, chapters, ...) are free functions of this
// namespace in their own files, taking the store as their first argument.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "filestore/config.h"
#include "util/error.h"
#include "util/folder_lock.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace filestore {

class ChapterIndexes;
class SaveGroups;
class TotalsMarks;

class FileStore {
  struct NovelMutex;  // one novel's mutex with its users (below)

 public:
  ~FileStore();

  // A store on the folder (created with "novels" inside when missing; "config.json" written with
  // defaults or loaded). The application object owns the one the server uses. The store holds the
  // folder's lock (util::FolderLock) for its life, taken before anything there is read or changed:
  // a folder that another server or another store holds is refused (util::FolderLock::IsBusy).
  static util::Result<std::unique_ptr<FileStore>> Open(const std::string& data_path);
  // The same with the folder's lock taken already (the start takes it before it settles a
  // data-folder move).
  static util::Result<std::unique_ptr<FileStore>> Open(const std::string& data_path, util::FolderLock lock);

  // ---- configuration ----
  // A copy of the whole configuration, taken under the read lock.
  AppConfig GetConfig() const;
  // Runs fn on the live configuration under the read lock.
  void ReadConfig(const std::function<void(const AppConfig&)>& fn) const;
  // Changes the configuration under the write lock and saves it: the change lasts exactly when it
  // succeeds. When fn fails or the save fails, the configuration in memory is put back as it was,
  // and so is "config.json" (a save can fail after its file was renamed into place), and the
  // error is given; a failure to put the file back is logged.
  util::Status UpdateConfig(const std::function<util::Status(AppConfig&)>& fn);
  // Writes the configuration as it is in memory.
  util::Status SaveConfig();

  // ---- paths ----
  std::string GetDataPath() const;
  std::string GetNovelsPath() const;
  std::string GetNovelPath(std::string_view novel_id) const;
  // Paths built from a data folder the caller already holds (under the write lock).
  static std::string NovelsPathIn(const std::string& data_path);
  static std::string NovelPathIn(const std::string& data_path, std::string_view novel_id);

  // An id may stand in a path only when it is a single plain component: not empty, without "/"
  // or "\", not "." or "..", and no longer than a file name may be. A longer id names nothing.
  static constexpr size_t kMaxIDBytes = 255;
  static bool ValidID(std::string_view id);

  // ---- writes and the data-folder change ----
  // Held by a write of the store from before it takes a path in the data folder until its files
  // are written: the novel's mutex (WithNovelLock) brings it along, and writes outside that
  // mutex (a new novel, style notes, the call log) take it themselves. A data-folder change holds
  // it alone (FolderChange): it waits for the writes in flight, and writes that begin meanwhile
  // wait until the store points at the new folder. A thread that holds it may take it again.
  class WriteHold {
   public:
    explicit WriteHold(const FileStore& fs);
    ~WriteHold();
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;

   private:
    const FileStore& fs_;
  };
  class FolderChange {
   public:
    explicit FolderChange(const FileStore& fs);
    ~FolderChange();
    FolderChange(const FolderChange&) = delete;
    FolderChange& operator=(const FolderChange&) = delete;

   private:
    const FileStore& fs_;
  };

  // ---- per-novel lock ----
  // Holds the novel's mutex for its scope. The mutex is made on first use; once nobody holds it or
  // waits for it, it stays only while its novel is there ("meta.md" was seen by a hold): the
  // mutex of an id that names no novel goes then, and so does that of a deleted novel
  // (ForgetNovelLock); a data-folder change drops those that nobody uses (ForgetUnusedNovelLocks).
  // Holding it keeps the novel from being deleted meanwhile, not from being missing: a write
  // under it checks that the novel is there (NovelThereLocked) before it makes anything.
  class NovelHold {
   public:
    NovelHold(const FileStore& fs, const std::string& novel_id);
    ~NovelHold();
    NovelHold(const NovelHold&) = delete;
    NovelHold& operator=(const NovelHold&) = delete;

   private:
    const FileStore& fs_;
    const std::string id_;
    NovelMutex* slot_;
    std::mutex* mu_;
  };
  // The novel's mutex itself, for callers that lock it their own way: such a mutex is kept for
  // the life of the store.
  std::mutex& NovelLock(const std::string& novel_id);
  // Runs op under the novel's mutex and gives its status. The mutex is not re-entrant.
  util::Status WithNovelLock(const std::string& novel_id, const std::function<util::Status()>& op);
  template <class T>
  util::Result<T> WithNovelLockResult(const std::string& novel_id,
                                      const std::function<util::Result<T>()>& op) {
    util::DeferLogScope logs;  // what op logs goes out once the mutex is let go
    WriteHold writing(*this);
    NovelHold g(*this, novel_id);
    return op();
  }
  // The novel is gone: its mutex is dropped once nobody holds it or waits for it.
  void ForgetNovelLock(const std::string& novel_id);
  // Drops the mutex of every novel that nobody holds or waits for (after a data-folder change).
  void ForgetUnusedNovelLocks();
  bool HasNovelLock(const std::string& novel_id) const;
  // The holds that have the novel's mutex or wait for it (for tests).
  int NovelLockUsers(const std::string& novel_id) const;
  // True when the novel's mutex is held, by any thread: the chapter appender's writers run on
  // threads of their own under the mutex that their caller holds. Every function named ...Locked
  // checks that the mutex is held (QUILLORY_ASSERT_NOVEL_LOCKED below).
  bool NovelLockHeld(const std::string& novel_id) const;

  // ---- the order of changes to one record ----
  // Two changes that touch the same record's files never run on them at once within this store:
  // a chapter's saves (shared among them: they write and sync side by side) against its move,
  // deletion and snapshot restore (exclusive); a volume's creates of chapters, moves of chapters
  // into it and saves of its chapters (shared) against its deletion (exclusive); an asset's edits
  // (shared) against its type change (exclusive); and a novel's chapter saves (shared) against
  // its deletion (exclusive). A change takes its holds where it is entered, before any write hold
  // and the novel's mutex, in the order novel, volume, chapter, asset, at most one of each: a
  // shared hold waits while an exclusive one waits, so that a move is not starved by a stream of
  // saves. A thread that holds a record already takes it again at no cost, no stronger than it
  // holds it. Every build checks these rules when a hold is taken, and a hold that breaks one
  // stops the process, naming it. A record's entry goes once nobody holds it or waits for it.
  enum class RecordKind { kNovel, kVolume, kChapter, kAsset };
  class RecordHold {
   public:
    enum class Mode { kShared, kExclusive };
    RecordHold(const FileStore& fs, const std::string& novel_id, RecordKind kind, const std::string& id,
               Mode mode);
    ~RecordHold();
    RecordHold(const RecordHold&) = delete;
    RecordHold& operator=(const RecordHold&) = delete;

   private:
    const FileStore& fs_;
    const std::string key_;
    const Mode mode_;
    bool again_ = false;  // this thread held the record already
  };
  // The holds that have the record or wait for it, and the records with any (for tests).
  int RecordHoldUsers(const std::string& novel_id, RecordKind kind, const std::string& id) const;
  size_t RecordHoldsKept() const;
  // True when this thread holds a write of the store (WriteHold, which the novel's mutex brings
  // along): it must then take no record hold, and a reader on it waits for no change.
  bool WritingOnThisThread() const;

  // ---- the chapter listings' memory of every novel (filestore/chapter_index.h) ----
  ChapterIndexes& ChapterIndex() const { return *chapter_indexes_; }
  // ---- the chapter saves that share their syncs (filestore/save_group.h) ----
  SaveGroups& SaveSyncs() const { return *save_groups_; }
  // ---- the marks of novels whose totals may be stale (filestore/stale_totals.h) ----
  TotalsMarks& StaleTotals() const { return *totals_marks_; }

  // ---- test seam ----
  // The points of the store's writes at which a test may stop or fail them.
  enum class TestPoint {
    kSavePrepared,    // a chapter save has written its new text, before it takes the novel's mutex
    kSaveRenamed,     // a chapter save has renamed its files, before its group's syncs
    kGroupTotals,     // a save group's leader is about to refresh the novels' totals
    kGroupSyncs,      // a save group's leader is about to sync the group's folders
    kChangeWaits,     // a data-folder change waits for the writes in flight
    kHistoryStarted,  // an asset's history record has been started, before its rename and syncs
    kHoldWaits,       // a record hold or the novel's mutex waits for another change to let go
    kChangeHolds,     // a change holds its records' holds, before the novel's mutex
    kAssetFolderListed,  // a listing of assets has read the names of one type folder
  };
  // Tests set a hook (before the store is shared) that the store calls at those points, on the
  // thread that reaches them; it may block or throw there.
  void SetTestHook(std::function<void(TestPoint point)> hook) { test_hook_ = std::move(hook); }
  void Reached(TestPoint point) const {
    if (test_hook_) test_hook_(point);
  }

  // ---- style notes ----
  util::Result<std::string> GetStyleFeatures(const std::string& novel_id) const;
  util::Status SaveStyleFeatures(const std::string& novel_id, std::string_view text) const;

  // ---- last data path ----
  static std::string LastDataPathFile();
  // Writes the path as the file's whole content and syncs it (and the folders it makes): the first
  // failure, "failed to create config dir for last-data-path: ..." or "failed to save last data
  // path: ...".
  static util::Status WriteLastDataPath(const std::string& path);
  // WriteLastDataPath for callers that go on without it: a failure is only logged, as a warning.
  static void SaveLastDataPath(const std::string& path);
  static std::string LoadLastDataPath();

  // ---- for the data-folder change: the write lock and the unlocked state ----
  util::SharedMutex& Mutex() const RETURN_CAPABILITY(mu_) { return mu_; }
  // The caller holds Mutex(): shared to read the path, exclusively for the rest.
  const std::string& DataPathLocked() const REQUIRES_SHARED(mu_) { return data_path_; }
  // Points the store at the folder `p`, whose lock `lock` holds, and gives the old folder's lock. A
  // lock that holds nothing keeps the one held (`p` names the same folder in another spelling).
  util::FolderLock SetDataPathLocked(std::string p, util::FolderLock lock) REQUIRES(mu_) {
    data_path_ = std::move(p);
    if (lock.Held()) std::swap(folder_lock_, lock);
    return lock;
  }
  AppConfig& ConfigLocked() REQUIRES(mu_) { return config_; }
  util::Status SaveConfigLocked() const REQUIRES(mu_);
  // Writes `config` as the "config.json" of the folder `data_path` (owner only), synced.
  static util::Status SaveConfigIn(const std::string& data_path, const AppConfig& config);

 private:
  FileStore();
  static util::Result<std::unique_ptr<FileStore>> Build(const std::string& data_path, util::FolderLock lock);
  util::Status LoadConfigLocked() REQUIRES(mu_);
  // After a failed save: "config.json" is made to hold the configuration in memory again.
  void PutConfigFileBackLocked() const REQUIRES(mu_);

  mutable util::SharedMutex mu_;
  std::string data_path_ GUARDED_BY(mu_);
  util::FolderLock folder_lock_ GUARDED_BY(mu_);  // of data_path_
  AppConfig config_ GUARDED_BY(mu_);
  mutable util::Mutex novel_lock_mu_;
  // The per-novel mutexes stay plain: callers hold them across calls the analysis cannot follow,
  // so the ...Locked functions check them at run time. The counts are read and
  // changed under novel_lock_mu_.
  struct NovelMutex {
    std::mutex mu;
    int users = 0;        // NovelHolds that hold the mutex or wait for it
    bool kept = false;    // handed out by NovelLock: kept for the life of the store
    bool forget = false;  // the novel is gone: dropped when the last user leaves
    std::atomic<bool> there{false};  // a hold saw the novel's "meta.md"
  };
  mutable std::map<std::string, std::unique_ptr<NovelMutex>> novel_locks_ GUARDED_BY(novel_lock_mu_);
  // Set once when the store is built; the indexes lock themselves.
  std::unique_ptr<ChapterIndexes> chapter_indexes_;
  std::unique_ptr<SaveGroups> save_groups_;
  std::unique_ptr<TotalsMarks> totals_marks_;
  // The writes in flight and the data-folder change (WriteHold, FolderChange).
  mutable util::Mutex writes_mu_;
  mutable std::condition_variable writes_cv_;
  mutable int writes_in_flight_ GUARDED_BY(writes_mu_) = 0;
  mutable int changes_waiting_ GUARDED_BY(writes_mu_) = 0;
  mutable bool changing_ GUARDED_BY(writes_mu_) = false;
  std::function<void(TestPoint)> test_hook_;
  // The records' holds, by novel, kind and id; an entry lives while it has users.
  struct RecordGate {
    std::condition_variable cv;
    int users = 0;  // holds that have it or wait for it
    int shared = 0;
    bool exclusive = false;
    int exclusive_waiting = 0;
  };
  mutable util::Mutex record_mu_;
  mutable std::map<std::string, std::unique_ptr<RecordGate>, std::less<>> record_gates_
      GUARDED_BY(record_mu_);
};

// Stops the process, naming the function, when the novel's mutex is not held. An id that is no
// plain name is let through: the function refuses it before it touches the disk.
void CheckNovelLocked(const FileStore& fs, const std::string& novel_id, const char* function);

// Removes the temporary files that interrupted whole-file writes left anywhere in the data folder
// (".content.md.tmp-<pid>-<n>.quillory" and the like, util::TempPathBeside; of the names that
// earlier builds made without the marker, only those written for one of the store's own file
// names, such as ".content.md.tmp-<pid>-<n>"): those whose writer no longer runs, or whose process
// id belongs to a process (this one included) that started after the file was last written. Every
// other file is kept, whatever its name. Each removal is logged with the file's path. Opening a
// store does it; with `below` false, only the folder's own files are looked at.
void RemoveTempFilesOfDeadWriters(const std::string& data_path, bool below = true);

}  // namespace filestore

// Every build checks it: a thread that holds the mutex through a NovelHold finds it in a list of
// its own, without a lock.
#define QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id) ::filestore::CheckNovelLocked((fs), (novel_id), __func__)
