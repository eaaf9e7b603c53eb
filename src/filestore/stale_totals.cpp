#include "filestore/stale_totals.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "filestore/chapter_index.h"
#include "filestore/novels.h"
#include "filestore/totals.h"
#include "util/fileio.h"
#include "util/folder_entries.h"
#include "util/log.h"

namespace filestore {
namespace {

constexpr const char* kStaleTotalsMark = ".totals-stale";

bool NovelThere(const std::string& novel_dir) {
  auto meta = util::EntryAt(novel_dir + "/meta.md");
  return !meta || *meta != util::EntryKind::kNone;
}

}  // namespace

struct TotalsMarks::Entry {
  // Held while the mark is made or removed, and while a change is counted against it, so that a
  // removal never passes over a change that counts on the mark.
  std::mutex io;
  enum class State { kUnknown, kNone, kMade, kLasting };  // kMade: its folder not synced since
  State state = State::kUnknown;  // under io

  std::mutex mu;  // over the counts below
  int open = 0;              // changes begun (Begin) and not yet done with
  uint64_t changes = 0;      // changes applied
  uint64_t covered = 0;      // the changes that lasting totals count
  int unsynced = 0;          // refreshes whose write waits for its folder's sync
  bool failed = false;       // a refresh failed after the changes counted in failed_at
  uint64_t failed_at = 0;
};

TotalsMarks::TotalsMarks() = default;
TotalsMarks::~TotalsMarks() = default;

std::string TotalsMarks::MarkPath(const std::string& novel_dir) { return novel_dir + "/" + kStaleTotalsMark; }

std::shared_ptr<TotalsMarks::Entry> TotalsMarks::EntryOf(const std::string& novel_id) {
  util::MutexLock g(mu_);
  auto& e = entries_[novel_id];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

void TotalsMarks::Make(FileStore& fs, const std::string& novel_id, Entry& e) {
  if (e.state == Entry::State::kMade || e.state == Entry::State::kLasting || !FileStore::ValidID(novel_id)) return;
  const std::string dir = fs.GetNovelPath(novel_id);
  if (!NovelThere(dir)) return;  // no novel: the change finds that itself
  if (auto st = util::CreateEmptyFile(MarkPath(dir)); !st) {
    e.state = Entry::State::kUnknown;
    util::LogLine("Warning: failed to mark the totals of novel " + novel_id +
                  " for refreshing: " + st.error().message);
    return;
  }
  e.state = Entry::State::kMade;
}

void TotalsMarks::MakeLasting(FileStore& fs, const std::string& novel_id, Entry& e) {
  Make(fs, novel_id, e);
  if (e.state != Entry::State::kMade) return;
  // An empty file and its name in the novel's folder, on disk before the change renames anything.
  const std::string dir = fs.GetNovelPath(novel_id);
  if (auto st = util::SyncFolder(dir); !st) {
    e.state = Entry::State::kUnknown;
    util::LogLine("Warning: failed to mark the totals of novel " + novel_id +
                  " for refreshing: " + st.error().message);
    return;
  }
  e.state = Entry::State::kLasting;
}

void TotalsMarks::MarkLocked(FileStore& fs, const std::string& novel_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  auto e = EntryOf(novel_id);
  std::lock_guard io(e->io);
  MakeLasting(fs, novel_id, *e);
  std::lock_guard g(e->mu);
  ++e->changes;
}

void TotalsMarks::TakenBackLocked(FileStore& fs, const std::string& novel_id) {
  auto e = EntryOf(novel_id);
  {
    // Counted by MarkLocked within this hold of the mutex, and by no refresh since.
    std::lock_guard io(e->io);
    std::lock_guard g(e->mu);
    if (e->changes > 0) --e->changes;
  }
  ClearIfCovered(fs, novel_id, *e);
}

TotalsMarks::LockedChange::LockedChange(FileStore& fs, const std::string& novel_id) : fs_(fs), novel_id_(novel_id) {
  fs_.StaleTotals().MarkLocked(fs_, novel_id_);
}

TotalsMarks::LockedChange::~LockedChange() {
  if (!counts_) fs_.StaleTotals().TakenBackLocked(fs_, novel_id_);
}

TotalsMarks::Change TotalsMarks::Begin(FileStore& fs, const std::string& novel_id) {
  Change c;
  c.fs_ = &fs;
  c.novel_id_ = novel_id;
  c.entry_ = EntryOf(novel_id);
  std::lock_guard io(c.entry_->io);
  Make(fs, novel_id, *c.entry_);
  std::lock_guard g(c.entry_->mu);
  ++c.entry_->open;
  return c;
}

void TotalsMarks::Change::Lasting() {
  if (!entry_) return;
  std::lock_guard io(entry_->io);
  MakeLasting(*fs_, novel_id_, *entry_);
}

TotalsMarks::Change::Change(Change&& o) noexcept
    : fs_(std::exchange(o.fs_, nullptr)), novel_id_(std::move(o.novel_id_)), entry_(std::move(o.entry_)) {}

TotalsMarks::Change& TotalsMarks::Change::operator=(Change&& o) noexcept {
  if (this != &o) {
    Change gone(std::move(*this));
    fs_ = std::exchange(o.fs_, nullptr);
    novel_id_ = std::move(o.novel_id_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

void TotalsMarks::Change::Applied() {
  if (!entry_) return;
  std::lock_guard g(entry_->mu);
  ++entry_->changes;
}

TotalsMarks::Change::~Change() {
  if (!entry_) return;
  {
    std::lock_guard g(entry_->mu);
    --entry_->open;
  }
  fs_->StaleTotals().ClearIfCovered(*fs_, novel_id_, *entry_);
}

uint64_t TotalsMarks::Changes(const std::string& novel_id) {
  std::shared_ptr<Entry> e;
  {
    util::MutexLock g(mu_);
    auto it = entries_.find(novel_id);
    if (it == entries_.end()) return 0;
    e = it->second;
  }
  std::lock_guard g(e->mu);
  return e->changes;
}

namespace {

// A refresh that read `changes` succeeded and lasts.
void Cover(uint64_t& covered, bool& failed, uint64_t failed_at, uint64_t changes) {
  covered = std::max(covered, changes);
  if (failed && changes >= failed_at) failed = false;
}

}  // namespace

void TotalsMarks::Refreshed(FileStore& fs, const std::string& novel_id, uint64_t changes) {
  auto e = EntryOf(novel_id);
  {
    std::lock_guard g(e->mu);
    // A write of the totals that waits for its folder's sync may still be undone: this refresh,
    // which found the totals in line with that write, does not last before it.
    if (e->unsynced > 0) return;
    Cover(e->covered, e->failed, e->failed_at, changes);
  }
  ClearIfCovered(fs, novel_id, *e);
}

void TotalsMarks::Unsynced(const std::string& novel_id) {
  auto e = EntryOf(novel_id);
  std::lock_guard g(e->mu);
  ++e->unsynced;
}

void TotalsMarks::Synced(FileStore& fs, const std::string& novel_id, uint64_t changes, bool ok) {
  auto e = EntryOf(novel_id);
  {
    std::lock_guard g(e->mu);
    --e->unsynced;
    if (ok) {
      Cover(e->covered, e->failed, e->failed_at, changes);
    } else {
      e->failed = true;
      e->failed_at = e->changes;
    }
  }
  ClearIfCovered(fs, novel_id, *e);
}

void TotalsMarks::Failed(FileStore& fs, const std::string& novel_id) {
  auto e = EntryOf(novel_id);
  std::lock_guard io(e->io);
  {
    std::lock_guard g(e->mu);
    e->failed = true;
    e->failed_at = e->changes;
  }
  MakeLasting(fs, novel_id, *e);
}

void TotalsMarks::ClearIfCovered(FileStore& fs, const std::string& novel_id, Entry& e) {
  std::lock_guard io(e.io);
  if (e.state == Entry::State::kNone) return;
  {
    std::lock_guard g(e.mu);
    if (e.open > 0 || e.unsynced > 0 || e.failed || e.covered < e.changes) return;
  }
  if (!FileStore::ValidID(novel_id)) return;
  // Its removal needs no sync: a mark that comes back after a power cut costs the next start one
  // count of the novel's chapters.
  const std::string mark = MarkPath(fs.GetNovelPath(novel_id));
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT) {
    util::LogLine("Warning: failed to remove " + mark + ": " + util::Error::Sys("unlink", mark, errno).message);
    return;
  }
  e.state = Entry::State::kNone;
}

void TotalsMarks::ForgetAll() {
  util::MutexLock g(mu_);
  entries_.clear();
}

void TotalsMarks::Forget(const std::string& novel_id) {
  util::MutexLock g(mu_);
  entries_.erase(novel_id);
}

void NoteTotalsNotRefreshed(FileStore& fs, const std::string& novel_id, const util::Error& why) {
  if (!FileStore::ValidID(novel_id)) return;
  if (!NovelThere(fs.GetNovelPath(novel_id))) return;  // no novel: nothing to mend
  util::LogLine("Warning: failed to refresh the totals of novel " + novel_id + ": " + why.message);
  fs.StaleTotals().Failed(fs, novel_id);
}

void RefreshStaleTotals(FileStore& fs) {
  auto novels = ReadDirSorted(fs.GetNovelsPath());
  if (!novels) return;
  for (const auto& e : *novels) {
    if (!e.is_dir || !FileStore::ValidID(e.name)) continue;
    const std::string dir = fs.GetNovelPath(e.name);
    // One look per novel: only a marked one is read.
    auto marked = util::EntryAt(TotalsMarks::MarkPath(dir));
    if (!marked || *marked == util::EntryKind::kNone || !NovelThere(dir)) continue;
    auto before = GetNovel(fs, e.name);
    if (before && before->id != e.name) {
      // A copy of another novel's record (a sync tool's conflict copy, a backup by hand): counting
      // this folder's chapters would write that novel's totals.
      util::LogLine("Warning: the folder " + dir + " holds the record of novel " + before->id +
                    ": its totals are left as they are");
      continue;
    }
    // A refresh that fails is logged and keeps the mark; the next opening tries again.
    const bool refreshed = static_cast<bool>(RefreshNovelStats(fs, e.name));
    if (auto after = GetNovel(fs, e.name); refreshed && before && after &&
                                           (after->actual_chapter_count != before->actual_chapter_count ||
                                            after->actual_word_count != before->actual_word_count)) {
      util::LogLine("Refreshed the totals of novel " + e.name + ": chapters " +
                    std::to_string(after->actual_chapter_count) + ", words " +
                    std::to_string(after->actual_word_count) + " (they were " +
                    std::to_string(before->actual_chapter_count) + " and " +
                    std::to_string(before->actual_word_count) + ")");
    }
    // The listings read the chapters again when they are asked for: an idle store keeps nothing.
    fs.ChapterIndex().Forget(dir);
  }
}

}  // namespace filestore
