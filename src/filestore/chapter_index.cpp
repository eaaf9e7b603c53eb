#include "filestore/chapter_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "util/fileio.h"

namespace filestore {

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  return StampOf(st);
}

FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  if (st.st_ino == 0) return s;
  s.exists = true;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  s.nlink = static_cast<uint64_t>(st.st_nlink);
  return s;
}

namespace {

std::atomic<int64_t> g_racy_window{kRacyWindowNanos};

bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// util::JoinPath({dir, name}) for a folder path that JoinPath made (already clean): a plain name
// is appended as it is, anything else is joined and cleaned.
std::string Under(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/' || !PlainName(name)) return util::JoinPath({dir, name});
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  out += '/';
  out += name;
  return out;
}

// Under(Under(dir, a), b)... in one piece when every name is plain.
std::string Under(std::string_view dir, std::initializer_list<std::string_view> names) {
  size_t size = dir.size();
  bool plain = !dir.empty() && dir.back() != '/';
  for (std::string_view n : names) {
    plain = plain && PlainName(n);
    size += 1 + n.size();
  }
  std::string out;
  if (!plain) {
    out = dir;
    for (std::string_view n : names) out = Under(out, n);
    return out;
  }
  out.reserve(size);
  out += dir;
  for (std::string_view n : names) {
    out += '/';
    out += n;
  }
  return out;
}

int64_t NowNanos() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A stamp that a change in the same clock tick could leave as it is.
bool Racy(const FileStamp& s, int64_t taken_at) {
  return s.exists && std::max(s.mtime_ns, s.ctime_ns) >= taken_at - g_racy_window.load(std::memory_order_relaxed);
}

// Runs fn(i) for i below n, a long run spread over a few threads: parsing, not the disk, is what
// reading thousands of chapter files waits for.
template <class Fn>
void ForEachSpread(size_t n, Fn fn) {
  constexpr size_t kPerThread = 256;
  // The number of cores is asked only for a run long enough to share (asking reads a file of the
  // system).
  size_t threads = n / kPerThread;
  if (threads >= 2) threads = std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()), threads});
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (...) {
      break;  // fewer threads: the calling one does the rest
    }
  }
  work();
  for (auto& th : pool) th.join();
}

}  // namespace

// Not in the anonymous namespace: NovelChapterIndex holds these, and g++ warns about a member of a
// type of the anonymous namespace in a file that a unit of several files includes.
struct ChapterEntry {
  std::string name;
  bool is_dir = false;
  bool read = false;   // meta and stamp hold what the file gave
  bool dirty = false;  // the store wrote the file since
  bool racy = false;
  bool ok = false;  // the file read and parsed
  int listed = 0;   // how many times the listing holds it
  bool named = false;  // placed by its volume's chapter order (else by its stored index)
  FileStamp stamp;  // of its "content.md"
  Chapter meta;
};

struct ChaptersFolder {
  bool loaded = false;
  bool dirty = false;
  bool racy = false;
  // Some entry may be unread or written since: a pass over the entries is due even when only
  // the orders are checked.
  bool unsettled = true;
  FileStamp stamp;
  std::vector<ChapterEntry> entries;  // in name order
  // The stamps the store's own writes left: of the folder after it made a chapter folder in it,
  // and of the chapters' "content.md" files (by folder name).
  std::optional<FileStamp> own;
  std::unordered_map<std::string, FileStamp> own_files;
};

struct VolumeSlot {
  std::string name;
  bool is_dir = false;
  bool read = false;
  bool racy = false;
  bool ok = false;  // has a "meta.md" that read
  FileStamp stamp;  // of its "meta.md"
  Volume volume;
};

struct Listed {
  ChaptersFolder* folder;
  size_t entry;
  const std::string* volume_id;
};

namespace {

// A racy stamp is settled when it is the one the store's own write left. A folder's own stamp
// holds only where its link count counts its subfolders (more than one link).
bool RacyUnlessOwn(const FileStamp& s, int64_t taken_at, const FileStamp* own, bool folder) {
  if (!Racy(s, taken_at)) return false;
  return !(own && *own == s && (!folder || s.nlink > 1));
}

// The own stamp recorded for `name`, dropped once the file shows another one.
const FileStamp* OwnStamp(std::unordered_map<std::string, FileStamp>& own, const std::string& name,
                          const FileStamp& now) {
  auto it = own.find(name);
  if (it == own.end()) return nullptr;
  if (it->second != now) {
    own.erase(it);
    return nullptr;
  }
  return &it->second;
}

bool SameVolume(const Volume& a, const Volume& b) {
  return a.id == b.id && a.novel_id == b.novel_id && a.volume_num == b.volume_num && a.title == b.title &&
         a.description == b.description && a.chapter_orders == b.chapter_orders &&
         a.created_at == b.created_at && a.updated_at == b.updated_at;
}

enum class Check { kOrders, kEveryFile };

}  // namespace

// Stamps taken before the index's mutex, by path, for the check made under it next.
struct StampsAhead {
  int64_t taken_at = 0;  // the clock before the first of them
  std::vector<std::string> files;  // paths of the stamps that the index's paths do not hold
  std::vector<std::pair<std::string_view, FileStamp>> stamps;
  const FileStamp* Find(std::string_view path) const {
    for (const auto& [p, s] : stamps) {
      if (p == path) return &s;
    }
    return nullptr;
  }
};

class NovelChapterIndex {
 public:
  explicit NovelChapterIndex(std::string novel_path) : novel_path_(std::move(novel_path)) {}

  util::Mutex mu;

  // A lookup stamps the files and folders its check looks at before it takes mu, so that mu is
  // held only while the stamps are compared: the paths are those the last check of the volumes
  // looked at, kept under a mutex of their own. A path that the check needs and the lookup did
  // not stamp is stamped under mu, as before.
  struct AheadPaths {
    std::vector<std::string> records;          // the novel's and the volumes' records, the "volumes" folder
    std::vector<std::string> listed_folders;   // the "chapters" folders of the volumes listed
    std::vector<std::string> chapter_roots;    // the "chapters" folders in volume order
  };
  std::shared_ptr<const AheadPaths> PathsAhead() EXCLUDES(ahead_mu_) {
    util::MutexLock g(ahead_mu_);
    return ahead_paths_;
  }
  // The stamps the check under mu takes from (null: none); the caller keeps them until it unsets them.
  void UseStampsAhead(const StampsAhead* ahead) REQUIRES(mu) { ahead_ = ahead; }

  // Listings asked for at once share one check: a caller takes the result of a check that began
  // after it asked, and copies it outside both mutexes.
  util::Mutex share_mu;  // taken before mu, never under it
  std::condition_variable share_cv;
  uint64_t checks_started GUARDED_BY(share_mu) = 0;
  uint64_t checks_done GUARDED_BY(share_mu) = 0;
  bool checking GUARDED_BY(share_mu) = false;
  util::Result<std::shared_ptr<const std::vector<Chapter>>> shared_listing GUARDED_BY(share_mu) =
      std::shared_ptr<const std::vector<Chapter>>();

  uint64_t Version() const REQUIRES(mu) { return version_; }
  bool ListingRebuiltSince(uint64_t version) const REQUIRES(mu) { return rebuilt_at_ > version; }

  // The listing as chapters, built again only when what it shows changed since it was built.
  std::shared_ptr<const std::vector<Chapter>> BuiltListing() REQUIRES(mu);

  // The novel's and the volumes' records, checked against the disk. The errors are those of
  // GetNovel and ListVolumes.
  util::Status RefreshVolumes(const std::string& novel_id) REQUIRES(mu);
  // The chapters folders of the volumes that the listing takes and, with kEveryFile, every
  // chapter file; the listing is rebuilt when its shape changed. RefreshVolumes first.
  util::Status RefreshChapters(Check check) REQUIRES(mu);
  // Checks one chapter folder's file (when its folder is one the listing reads) against its
  // stamp, `seen` when the caller has just taken it.
  void CheckEntry(const std::string& root, const std::string& name, const FileStamp* seen = nullptr) REQUIRES(mu);
  void NoteWritten(const std::string& root, const std::string& name, const FileStamp& left) REQUIRES(mu);

  void NoteVolumeMeta(const std::string& volume_id, const FileStamp& left) REQUIRES(mu) {
    if (left.exists) {
      volume_meta_own_[volume_id] = left;
    } else {
      volume_meta_own_.erase(volume_id);
    }
  }
  void NoteVolumesFolder() REQUIRES(mu) { volumes_own_ = StampOf(util::JoinPath({novel_path_, "volumes"})); }
  void NoteNovelMeta(const FileStamp& left) REQUIRES(mu) {
    novel_own_.reset();
    if (left.exists) novel_own_ = left;
    util::MutexLock r(record_mu);
    record_own_.reset();
    if (left.exists) record_own_ = left;
  }

  // The novel's record alone, for the listing of the novels: kept with the stamp of its
  // "meta.md" under a mutex of its own, so that it never waits for a check of the chapters.
  util::Result<Novel> Record(const std::string& novel_id) EXCLUDES(record_mu);
  // The text of the novel's style notes, kept the same way (beside the record).
  util::Result<std::string> StyleNotes() EXCLUDES(record_mu);
  void NoteStyleNotes(const FileStamp& left) EXCLUDES(record_mu) {
    util::MutexLock r(record_mu);
    style_read_ = false;
    style_own_.reset();
    if (left.exists) style_own_ = left;
  }

  const std::string& novel_path() const { return novel_path_; }
  int64_t reads() const REQUIRES(mu) { return reads_; }
  std::string ChaptersRoot(const std::string& volume_id) const {
    return Under(novel_path_, {"volumes", volume_id, "chapters"});
  }

  const Novel& novel() const REQUIRES(mu) { return novel_; }
  const std::vector<Volume>& volumes() const REQUIRES(mu) { return volumes_; }
  const std::vector<Listed>& listing() const REQUIRES(mu) { return listing_; }
  const ChapterTotals& totals() const REQUIRES(mu) { return totals_; }
  const std::unordered_map<std::string, int64_t>& first_indexes() const REQUIRES(mu) { return first_index_; }
  std::optional<int64_t> FirstIndexOf(const std::string& id) const REQUIRES(mu) {
    auto it = first_index_.find(id);
    if (it == first_index_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void Reset() REQUIRES(mu);
  void RebuildVolumes() REQUIRES(mu);
  void RebuildListing() REQUIRES(mu);
  // Reads the files of the given entries again and notes what that changes.
  struct Todo {
    ChaptersFolder* folder;
    size_t entry;
    std::string dir;
  };
  void Reread(const std::vector<Todo>& todo) REQUIRES(mu);
  ChapterEntry* Find(ChaptersFolder& f, const std::string& name) REQUIRES(mu);

  // The stamp of a path: the one taken ahead when it is the stamp `held` (what the index keeps
  // of the path) and the index has no write of the store's own there to read (`written`), else
  // one taken now, so that what changed is looked at as a check under mu alone would look at it.
  FileStamp Stamp(const std::string& path, const FileStamp& held, bool written = false) const REQUIRES(mu) {
    if (ahead_ != nullptr && !written) {
      if (const FileStamp* s = ahead_->Find(path); s != nullptr && *s == held) return *s;
    }
    return StampOf(path);
  }
  void NotePathsAhead() REQUIRES(mu) EXCLUDES(ahead_mu_);

  const std::string novel_path_;
  const StampsAhead* ahead_ GUARDED_BY(mu) = nullptr;
  util::Mutex ahead_mu_;  // taken under mu, or alone
  std::shared_ptr<const AheadPaths> ahead_paths_ GUARDED_BY(ahead_mu_);
  int64_t now_ GUARDED_BY(mu) = 0;  // taken before the stamps of a check
  int64_t reads_ GUARDED_BY(mu) = 0;  // files and folders read from the disk

  bool novel_read_ GUARDED_BY(mu) = false;
  bool novel_racy_ GUARDED_BY(mu) = false;
  FileStamp novel_stamp_ GUARDED_BY(mu);
  Novel novel_ GUARDED_BY(mu);
  // The stamps the store's own writes of the "meta.md" files left (volumes by folder name).
  std::optional<FileStamp> novel_own_ GUARDED_BY(mu);
  std::unordered_map<std::string, FileStamp> volume_meta_own_ GUARDED_BY(mu);

  // Record's memory (taken alone, or inside mu).
  util::Mutex record_mu;
  bool record_read_ GUARDED_BY(record_mu) = false;
  bool record_racy_ GUARDED_BY(record_mu) = false;
  FileStamp record_stamp_ GUARDED_BY(record_mu);
  Novel record_ GUARDED_BY(record_mu);
  std::optional<FileStamp> record_own_ GUARDED_BY(record_mu);
  bool style_read_ GUARDED_BY(record_mu) = false;
  bool style_racy_ GUARDED_BY(record_mu) = false;
  FileStamp style_stamp_ GUARDED_BY(record_mu);
  std::string style_ GUARDED_BY(record_mu);
  std::optional<FileStamp> style_own_ GUARDED_BY(record_mu);

  bool volumes_loaded_ GUARDED_BY(mu) = false;
  bool volumes_racy_ GUARDED_BY(mu) = false;
  FileStamp volumes_stamp_ GUARDED_BY(mu);
  std::optional<FileStamp> volumes_own_ GUARDED_BY(mu);  // after the store made a volume folder
  std::vector<VolumeSlot> slots_ GUARDED_BY(mu);  // the "volumes" folder's entries in name order
  std::vector<Volume> volumes_ GUARDED_BY(mu);    // in ListVolumes order
  std::vector<const Volume*> sequence_ GUARDED_BY(mu);  // the volumes whose chapters are listed

  std::map<std::string, ChaptersFolder> folders_ GUARDED_BY(mu);  // by "chapters" folder path
  bool listing_stale_ GUARDED_BY(mu) = true;
  std::vector<Listed> listing_ GUARDED_BY(mu);
  std::unordered_map<std::string, int64_t> first_index_ GUARDED_BY(mu);
  ChapterTotals totals_ GUARDED_BY(mu);
  // Moves on whenever an entry is read again or the listing rebuilt.
  uint64_t version_ GUARDED_BY(mu) = 1;
  uint64_t rebuilt_at_ GUARDED_BY(mu) = 0;  // the version the listing was last rebuilt at
  uint64_t built_version_ GUARDED_BY(mu) = 0;
  std::shared_ptr<const std::vector<Chapter>> built_ GUARDED_BY(mu);
};

std::shared_ptr<const std::vector<Chapter>> NovelChapterIndex::BuiltListing() {
  if (built_ && built_version_ == version_) return built_;
  auto out = std::make_shared<std::vector<Chapter>>();
  out->reserve(listing_.size());
  for (const auto& l : listing_) {
    out->push_back(l.folder->entries[l.entry].meta);
    out->back().volume_id = *l.volume_id;
    out->back().index = static_cast<int64_t>(out->size());
  }
  built_ = std::move(out);
  built_version_ = version_;
  return built_;
}

void NovelChapterIndex::Reset() {
  rebuilt_at_ = ++version_;
  novel_read_ = false;
  novel_ = Novel{};
  novel_own_.reset();
  volume_meta_own_.clear();
  volumes_own_.reset();
  volumes_loaded_ = false;
  slots_.clear();
  volumes_.clear();
  sequence_.clear();
  folders_.clear();
  listing_.clear();
  first_index_.clear();
  totals_ = {};
  listing_stale_ = true;
}

util::Status NovelChapterIndex::RefreshVolumes(const std::string& novel_id) {
  now_ = ahead_ != nullptr ? ahead_->taken_at : NowNanos();
  bool volumes_changed = false;
  FileStamp ns = Stamp(Under(novel_path_, "meta.md"), novel_stamp_);
  if (!ns.exists) {
    Reset();
    return util::Fail(NotFound("novel", novel_id));
  }
  if (!novel_read_ || novel_racy_ || ns != novel_stamp_) {
    ++reads_;
    Novel n;
    if (auto st = readNovelMeta(novel_path_, n); !st) {
      novel_read_ = false;
      return st;
    }
    if (!novel_read_ || n.volume_orders != novel_.volume_orders) volumes_changed = true;
    novel_ = std::move(n);
    novel_read_ = true;
    novel_stamp_ = ns;
    if (novel_own_ && *novel_own_ != ns) novel_own_.reset();
    novel_racy_ = RacyUnlessOwn(ns, now_, novel_own_ ? &*novel_own_ : nullptr, false);
  }

  const std::string root = Under(novel_path_, "volumes");
  FileStamp vs = Stamp(root, volumes_stamp_);
  if (!volumes_loaded_ || volumes_racy_ || !vs.exists || vs != volumes_stamp_) {
    if (volumes_loaded_ && (vs.dev != volumes_stamp_.dev || vs.ino != volumes_stamp_.ino)) slots_.clear();
    ++reads_;
    auto entries = ReadDirSorted(root);
    std::vector<VolumeSlot> slots;
    size_t kept_slots = 0;
    if (!entries) {
      if (entries.error().sys_errno != ENOENT) {
        volumes_loaded_ = false;
        return util::Fail(entries.error());
      }
    } else {
      // Entries seen before keep what was read of them.
      size_t old = 0;
      for (auto& e : *entries) {
        while (old < slots_.size() && slots_[old].name < e.name) ++old;
        if (old < slots_.size() && slots_[old].name == e.name && slots_[old].is_dir == e.is_dir) {
          ++kept_slots;
          slots.push_back(std::move(slots_[old++]));
        } else {
          VolumeSlot s;
          s.name = std::move(e.name);
          s.is_dir = e.is_dir;
          slots.push_back(std::move(s));
        }
      }
    }
    // The same entries when every old one was kept and no other came.
    if (!volumes_loaded_ || kept_slots != slots_.size() || slots.size() != slots_.size()) volumes_changed = true;
    slots_ = std::move(slots);
    volumes_loaded_ = true;
    volumes_stamp_ = vs;
    if (volumes_own_ && *volumes_own_ != vs) volumes_own_.reset();
    volumes_racy_ = RacyUnlessOwn(vs, now_, volumes_own_ ? &*volumes_own_ : nullptr, true);
  }
  for (auto& s : slots_) {
    if (!s.is_dir) continue;
    FileStamp ms = Stamp(Under(root, {s.name, "meta.md"}), s.stamp);
    if (s.read && !s.racy && ms == s.stamp) continue;
    ++reads_;
    Volume v;
    util::Status read = ms.exists ? readVolumeMeta(Under(root, s.name), v) : util::Status();
    bool ok = ms.exists && static_cast<bool>(read);
    if (!ok) v = Volume{};
    if (!s.read || ok != s.ok || !SameVolume(v, s.volume)) volumes_changed = true;
    // A file that could not be read (not one that does not parse) is read again next time, as a
    // store without memory would: the failure may pass.
    s.read = ok || !ms.exists || read.error().sys_errno == 0;
    s.stamp = ms;
    s.racy = RacyUnlessOwn(ms, now_, OwnStamp(volume_meta_own_, s.name, ms), false);
    s.ok = ok;
    s.volume = std::move(v);
  }
  if (volumes_changed) RebuildVolumes();
  return {};
}

util::Result<Novel> NovelChapterIndex::Record(const std::string& novel_id) {
  const int64_t now = NowNanos();
  // The stamp is taken before the read: a change during the read leaves a stamp that differs
  // next time.
  const FileStamp s = StampOf(Under(novel_path_, "meta.md"));
  {
    util::MutexLock g(record_mu);
    if (!s.exists) {
      record_read_ = false;
      return util::Fail(NotFound("novel", novel_id));
    }
    if (record_read_ && !record_racy_ && s == record_stamp_) return record_;
  }
  Novel n;
  if (auto st = readNovelMeta(novel_path_, n); !st) {
    util::MutexLock g(record_mu);
    record_read_ = false;
    return util::Fail(st.error());
  }
  util::MutexLock g(record_mu);
  if (record_own_ && *record_own_ != s) record_own_.reset();
  record_read_ = true;
  record_stamp_ = s;
  record_racy_ = RacyUnlessOwn(s, now, record_own_ ? &*record_own_ : nullptr, false);
  record_ = n;
  return n;
}

util::Result<std::string> NovelChapterIndex::StyleNotes() {
  const int64_t now = NowNanos();
  const std::string path = Under(novel_path_, "style_features.md");
  // The stamp is taken before the read, as for the record.
  struct stat st {};
  const bool missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  const FileStamp s = missing ? FileStamp{} : StampOf(st);
  {
    util::MutexLock g(record_mu);
    if (missing) {
      style_read_ = false;
      return std::string();
    }
    if (style_read_ && !style_racy_ && s.exists && s == style_stamp_) return style_;
  }
  auto text = util::ReadFile(path);
  util::MutexLock g(record_mu);
  style_read_ = false;
  if (!text) {
    if (text.error().sys_errno == ENOENT) return std::string();
    return util::Fail(text.error());
  }
  if (!s.exists) return text;
  if (style_own_ && *style_own_ != s) style_own_.reset();
  style_read_ = true;
  style_stamp_ = s;
  style_racy_ = RacyUnlessOwn(s, now, style_own_ ? &*style_own_ : nullptr, false);
  style_ = *text;
  return text;
}

void NovelChapterIndex::RebuildVolumes() {
  // As ListVolumes: keyed by the stored id (a later folder replaces an earlier one), the
  // novel's volume order first, then the others in folder-name order.
  std::map<std::string, const Volume*> by_id;
  std::vector<std::string> read_order;
  for (const auto& s : slots_) {
    if (!s.is_dir || !s.ok) continue;
    if (!by_id.count(s.volume.id)) read_order.push_back(s.volume.id);
    by_id[s.volume.id] = &s.volume;
  }
  std::vector<Volume> out;
  out.reserve(by_id.size());
  for (const auto* order : {&novel_.volume_orders, &read_order}) {
    for (const auto& id : *order) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      out.push_back(*it->second);
      by_id.erase(it);
    }
  }
  volumes_ = std::move(out);
  sequence_.clear();
  if (!novel_.volume_orders.empty()) {
    std::map<std::string_view, const Volume*> listed;
    for (const auto& v : volumes_) listed.emplace(v.id, &v);
    for (const auto& id : novel_.volume_orders) {
      auto it = listed.find(id);
      if (it == listed.end() || !it->second) continue;
      sequence_.push_back(it->second);
      it->second = nullptr;  // a volume named twice contributes its chapters once
    }
  } else {
    for (const auto& v : volumes_) sequence_.push_back(&v);
  }
  // The listing points into the volumes.
  listing_stale_ = true;
  NotePathsAhead();
}

void NovelChapterIndex::NotePathsAhead() {
  auto paths = std::make_shared<AheadPaths>();
  paths->records.push_back(Under(novel_path_, "meta.md"));
  const std::string root = Under(novel_path_, "volumes");
  paths->records.push_back(root);
  for (const auto& s : slots_) {
    if (s.is_dir) paths->records.push_back(Under(root, {s.name, "meta.md"}));
  }
  for (const Volume* v : sequence_) paths->listed_folders.push_back(ChaptersRoot(v->id));
  for (const auto& v : volumes_) {
    if (FileStore::ValidID(v.id)) paths->chapter_roots.push_back(ChaptersRoot(v.id));
  }
  util::MutexLock g(ahead_mu_);
  ahead_paths_ = std::move(paths);
}

ChapterEntry* NovelChapterIndex::Find(ChaptersFolder& f, const std::string& name) {
  auto it = std::lower_bound(f.entries.begin(), f.entries.end(), name,
                             [](const ChapterEntry& e, const std::string& n) { return e.name < n; });
  if (it == f.entries.end() || it->name != name) return nullptr;
  return &*it;
}

util::Status NovelChapterIndex::RefreshChapters(Check check) {
  std::vector<Todo> todo;
  std::vector<std::string> roots;
  roots.reserve(sequence_.size());
  std::vector<ChaptersFolder*> passed;  // folders whose entries were all looked at
  for (const Volume* v : sequence_) {
    roots.push_back(ChaptersRoot(v->id));
    ChaptersFolder& f = folders_[roots.back()];
    FileStamp fs = Stamp(roots.back(), f.stamp, f.dirty);
    if (!f.loaded || f.dirty || f.racy || !fs.exists || fs != f.stamp) {
      // A folder put in place of the old one (another inode) keeps nothing of what was read.
      if (f.loaded && (fs.dev != f.stamp.dev || fs.ino != f.stamp.ino)) {
        f.entries.clear();
        f.own.reset();
        f.own_files.clear();
        listing_stale_ = true;
      }
      ++reads_;
      auto entries = ReadDirSorted(roots.back());
      std::vector<ChapterEntry> kept;
      size_t kept_old = 0;
      if (!entries) {
        if (entries.error().sys_errno != ENOENT) {
          f.loaded = false;
          return util::Fail(entries.error());
        }
      } else {
        size_t old = 0;
        for (auto& e : *entries) {
          while (old < f.entries.size() && f.entries[old].name < e.name) ++old;
          if (old < f.entries.size() && f.entries[old].name == e.name && f.entries[old].is_dir == e.is_dir) {
            ++kept_old;
            kept.push_back(std::move(f.entries[old++]));
          } else {
            ChapterEntry c;
            c.name = std::move(e.name);
            c.is_dir = e.is_dir;
            kept.push_back(std::move(c));
          }
        }
      }
      // The listing points at entries by place: it holds while the entries stay the same.
      if (!f.loaded || kept_old != f.entries.size() || kept.size() != f.entries.size()) listing_stale_ = true;
      f.entries = std::move(kept);
      f.unsettled = true;
      f.loaded = true;
      f.dirty = false;
      f.stamp = fs;
      if (f.own && *f.own != fs) f.own.reset();
      f.racy = RacyUnlessOwn(fs, now_, f.own ? &*f.own : nullptr, true);
    }
    if (check == Check::kOrders && !f.unsettled) continue;
    for (size_t i = 0; i < f.entries.size(); ++i) {
      ChapterEntry& e = f.entries[i];
      if (!e.is_dir) continue;
      bool again = !e.read || e.dirty;
      if (!again && check == Check::kOrders) continue;
      std::string dir = roots.back() + "/" + e.name;
      if (!again) again = e.racy || StampOf(dir + "/content.md") != e.stamp;
      if (again) todo.push_back(Todo{&f, i, std::move(dir)});
    }
    passed.push_back(&f);
  }
  // Folders of volumes no longer listed are forgotten.
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (std::find(roots.begin(), roots.end(), it->first) == roots.end()) {
      it = folders_.erase(it);
      listing_stale_ = true;
    } else {
      ++it;
    }
  }
  if (!todo.empty()) Reread(todo);
  // Every entry of these folders has been read since it was written.
  for (ChaptersFolder* f : passed) f->unsettled = false;
  // Save those whose files could not be read: they are read again at the next use.
  for (const Todo& t : todo) {
    if (t.folder->entries[t.entry].dirty) t.folder->unsettled = true;
  }
  if (listing_stale_) RebuildListing();
  return {};
}

void NovelChapterIndex::Reread(const std::vector<Todo>& todo) {
  struct Fresh {
    FileStamp stamp;
    bool ok = false;
    bool unread = false;  // the file is there but could not be read (not: does not parse)
    Chapter meta;
  };
  ++version_;
  std::vector<Fresh> fresh(todo.size());
  reads_ += static_cast<int64_t>(todo.size());
  ForEachSpread(todo.size(), [&](size_t k) {
    try {
      // The stamp is taken first: a change during the read leaves a stamp that differs next time.
      fresh[k].stamp = StampOf(todo[k].dir + "/content.md");
      if (fresh[k].stamp.exists) {
        util::Status read = readChapterMeta(todo[k].dir, fresh[k].meta);
        fresh[k].ok = static_cast<bool>(read);
        fresh[k].unread = !read && read.error().sys_errno != 0;
      }
    } catch (...) {
      fresh[k].ok = false;
      fresh[k].unread = true;
    }
    if (!fresh[k].ok) fresh[k].meta = Chapter{};
  });
  for (size_t k = 0; k < todo.size(); ++k) {
    ChapterEntry& e = todo[k].folder->entries[todo[k].entry];
    Fresh& f = fresh[k];
    if (!e.read || e.ok != f.ok || e.meta.id != f.meta.id ||
        (!e.named && (e.meta.index != f.meta.index || e.meta.created_at != f.meta.created_at))) {
      listing_stale_ = true;
    } else if (e.listed > 0 && !listing_stale_) {
      totals_.words += (f.meta.word_count - e.meta.word_count) * e.listed;
    }
    e.read = true;
    // A file that could not be read is read again at the next use, as a store without memory would.
    e.dirty = f.unread;
    if (f.unread) todo[k].folder->unsettled = true;
    e.ok = f.ok;
    e.stamp = f.stamp;
    e.racy = RacyUnlessOwn(f.stamp, now_, OwnStamp(todo[k].folder->own_files, e.name, f.stamp), false);
    e.meta = std::move(f.meta);
  }
}

void NovelChapterIndex::RebuildListing() {
  // As a cold listing: within a volume, chapters keyed by their stored id (a later folder name
  // replaces an earlier one in its slot), the volume's order first, then the others by their
  // stored index, creation time and id.
  rebuilt_at_ = ++version_;
  listing_.clear();
  first_index_.clear();
  totals_ = {};
  for (auto& [root, f] : folders_) {
    for (auto& e : f.entries) {
      e.listed = 0;
      e.named = false;
    }
  }
  for (const Volume* v : sequence_) {
    auto fit = folders_.find(ChaptersRoot(v->id));
    if (fit == folders_.end()) continue;
    ChaptersFolder& f = fit->second;
    std::unordered_map<std::string_view, size_t> slot;
    std::vector<size_t> picks;
    for (size_t i = 0; i < f.entries.size(); ++i) {
      const ChapterEntry& e = f.entries[i];
      if (!e.is_dir || !e.ok) continue;
      auto [at, fresh] = slot.try_emplace(e.meta.id, picks.size());
      if (fresh) {
        picks.push_back(i);
      } else {
        picks[at->second] = i;
      }
    }
    std::vector<bool> taken(picks.size(), false);
    for (const auto& id : v->chapter_orders) {
      auto at = slot.find(id);
      if (at == slot.end() || taken[at->second]) continue;
      taken[at->second] = true;
      f.entries[picks[at->second]].named = true;
      listing_.push_back(Listed{&f, picks[at->second], &v->id});
    }
    // The chapters the order does not name (a run of an import cut short, a chapter whose id has
    // not joined the order yet) follow by their stored index, then creation time, then id, so
    // they read in the order they were written in.
    std::vector<size_t> rest;
    for (size_t p = 0; p < picks.size(); ++p) {
      if (!taken[p]) rest.push_back(picks[p]);
    }
    std::sort(rest.begin(), rest.end(), [&f](size_t x, size_t y) {
      const Chapter& a = f.entries[x].meta;
      const Chapter& b = f.entries[y].meta;
      if (a.index != b.index) return a.index < b.index;
      if (a.created_at != b.created_at) return a.created_at < b.created_at;
      return a.id < b.id;
    });
    for (size_t e : rest) listing_.push_back(Listed{&f, e, &v->id});
  }
  for (size_t i = 0; i < listing_.size(); ++i) {
    ChapterEntry& e = listing_[i].folder->entries[listing_[i].entry];
    e.listed++;
    totals_.words += e.meta.word_count;
    first_index_.try_emplace(e.meta.id, static_cast<int64_t>(i) + 1);
  }
  totals_.count = static_cast<int64_t>(listing_.size());
  listing_stale_ = false;
}

void NovelChapterIndex::CheckEntry(const std::string& root, const std::string& name, const FileStamp* seen) {
  auto fit = folders_.find(root);
  if (fit == folders_.end()) return;
  ChapterEntry* e = Find(fit->second, name);
  if (!e || !e->is_dir) return;
  if (e->read && !e->dirty && !e->racy && (seen ? *seen : StampOf(root + "/" + name + "/content.md")) == e->stamp) {
    return;
  }
  Reread({Todo{&fit->second, static_cast<size_t>(e - fit->second.entries.data()), root + "/" + name}});
  if (listing_stale_) RebuildListing();
}

void NovelChapterIndex::NoteWritten(const std::string& root, const std::string& name, const FileStamp& left) {
  // Also for a "chapters" folder not read yet, so that what the store wrote there is its own
  // when the folder is first read.
  ChaptersFolder& f = folders_[root];
  if (left.exists) {
    f.own_files[name] = left;
  } else {
    f.own_files.erase(name);
  }
  if (ChapterEntry* e = Find(f, name)) {
    e->dirty = true;
    f.unsettled = true;
  } else {
    // A chapter folder not seen yet, made by the store: the folder is read again, and the stamp
    // it has now is the store's own.
    f.dirty = true;
    f.own = StampOf(root);
  }
}

void SetRacyWindowNanos(int64_t nanos) { g_racy_window.store(nanos, std::memory_order_relaxed); }
int64_t RacyWindowNanos() { return g_racy_window.load(std::memory_order_relaxed); }

ChapterIndexes::ChapterIndexes() = default;
ChapterIndexes::~ChapterIndexes() = default;

util::Result<std::vector<DirEntry>> ChapterIndexes::NovelsFolder(const std::string& root) {
  const int64_t now = NowNanos();
  // The stamp is taken before the read, as everywhere in the index.
  const FileStamp s = StampOf(root);
  {
    util::MutexLock g(folder_mu_);
    if (folder_read_ && !folder_racy_ && s.exists && s == folder_stamp_ && folder_path_ == root) {
      return folder_entries_;
    }
  }
  auto entries = ReadDirSorted(root);
  util::MutexLock g(folder_mu_);
  if (!entries) {
    folder_read_ = false;
    return util::Fail(entries.error());
  }
  folder_read_ = s.exists;
  folder_racy_ = Racy(s, now);
  folder_path_ = root;
  folder_stamp_ = s;
  folder_entries_ = *entries;
  return entries;
}

bool ChapterIndexes::Knows(const std::string& novel_path) {
  util::MutexLock g(mu_);
  return by_path_.count(novel_path) > 0;
}

void ChapterIndexes::Forget(const std::string& novel_path) {
  std::shared_ptr<NovelChapterIndex> gone;  // let go outside the mutex
  util::MutexLock g(mu_);
  if (auto it = by_path_.find(novel_path); it != by_path_.end()) {
    gone = std::move(it->second);
    by_path_.erase(it);
  }
}

void ChapterIndexes::ForgetAll() {
  std::map<std::string, std::shared_ptr<NovelChapterIndex>> gone;
  util::MutexLock g(mu_);
  gone.swap(by_path_);
}

std::shared_ptr<NovelChapterIndex> ChapterIndexes::For(const std::string& novel_path) {
  util::MutexLock g(mu_);
  if (auto it = by_path_.find(novel_path); it != by_path_.end()) return it->second;
  auto index = std::make_shared<NovelChapterIndex>(novel_path);
  // Kept only for a folder that exists: requests naming novels that do not exist leave nothing
  // behind.
  if (StampOf(novel_path).exists) by_path_.emplace(novel_path, index);
  return index;
}

namespace {

std::shared_ptr<NovelChapterIndex> IndexOf(FileStore& fs, const std::string& novel_id) {
  return fs.ChapterIndex().For(fs.GetNovelPath(novel_id));
}

util::Status RefreshAll(NovelChapterIndex& idx, const std::string& novel_id, Check check) REQUIRES(idx.mu) {
  if (auto st = idx.RefreshVolumes(novel_id); !st) return st;
  return idx.RefreshChapters(check);
}

}  // namespace

util::Result<std::vector<Chapter>> IndexedChapters(FileStore& fs, const std::string& novel_id) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("novel", novel_id));
  auto idx = IndexOf(fs, novel_id);
  util::Result<std::shared_ptr<const std::vector<Chapter>>> got = std::shared_ptr<const std::vector<Chapter>>();
  {
    util::UniqueLock lk(idx->share_mu);
    // Only a check that begins after this call sees every change made before it.
    const uint64_t asked_after = idx->checks_started;
    for (;;) {
      if (idx->checks_done > asked_after) {
        got = idx->shared_listing;
        break;
      }
      if (idx->checking) {
        idx->share_cv.wait(lk.Native());
        continue;
      }
      idx->checking = true;
      const uint64_t id = ++idx->checks_started;
      lk.unlock();
      util::Result<std::shared_ptr<const std::vector<Chapter>>> mine = std::shared_ptr<const std::vector<Chapter>>();
      try {
        util::MutexLock g(idx->mu);
        if (auto st = RefreshAll(*idx, novel_id, Check::kEveryFile); !st) {
          mine = util::Fail(st.error());
        } else {
          mine = idx->BuiltListing();
        }
      } catch (...) {
        // The callers waiting for this check make their own.
        lk.lock();
        idx->checking = false;
        idx->share_cv.notify_all();
        throw;
      }
      lk.lock();
      idx->shared_listing = mine;
      idx->checks_done = id;
      idx->checking = false;
      idx->share_cv.notify_all();
      got = std::move(mine);
      break;
    }
  }
  if (!got) return util::Fail(got.error());
  return std::vector<Chapter>(**got);  // the copy is made outside the mutexes
}

util::Result<std::vector<Volume>> IndexedVolumes(FileStore& fs, const std::string& novel_id) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("novel", novel_id));
  auto idx = IndexOf(fs, novel_id);
  util::MutexLock g(idx->mu);
  if (auto st = idx->RefreshVolumes(novel_id); !st) return util::Fail(st.error());
  return idx->volumes();
}

namespace {

// The stamp of a chapter's "content.md"; with kOpen the file is opened into `file` and stamped
// through its descriptor, so that the stamp is the one of the text read (`file` is left as it
// was when the file cannot be opened).
FileStamp LookAtChapterFile(const std::string& path, ChapterFile how, util::UniqueFd& file, struct stat& status) {
  if (how == ChapterFile::kOpen) {
    util::UniqueFd fd = util::UniqueFd::Open(path, O_RDONLY | O_CLOEXEC);
    if (fd.Valid() && ::fstat(fd.Get(), &status) == 0) {
      file = std::move(fd);
      return StampOf(status);
    }
    if (!fd.Valid() && (errno == ENOENT || errno == ENOTDIR)) return FileStamp{};
  }
  return StampOf(path);
}

// Unsets the index's stamps taken ahead when the lookup leaves. Declared after the guard of the
// index's mutex, so it ends while the mutex is still held (the analysis cannot follow the
// reference to the guarded index).
struct AheadScope {
  NovelChapterIndex& idx;
  ~AheadScope() NO_THREAD_SAFETY_ANALYSIS { idx.UseStampsAhead(nullptr); }
};

}  // namespace

namespace {

// One look for the chapter in the volumes' folders, in order.
util::Result<ChapterLocation> LocateOnce(FileStore& fs, const std::string& novel_id,
                                         const std::string& chapter_id, bool with_index, ChapterFile how) {
  auto idx = IndexOf(fs, novel_id);
  ChapterLocation loc;
  // The stamps taken ahead, the chapter's file among them: looked for in the volumes' folders in
  // order up to the first that holds it (opened there with kOpen).
  StampsAhead ahead;
  ahead.taken_at = NowNanos();
  // Held until the lookup ends: the stamps name their paths where these keep them.
  const auto paths = idx->PathsAhead();
  if (paths) {
    ahead.stamps.reserve(paths->records.size() + paths->listed_folders.size() + paths->chapter_roots.size());
    for (const auto& p : paths->records) ahead.stamps.emplace_back(p, StampOf(p));
    if (with_index) {
      for (const auto& p : paths->listed_folders) ahead.stamps.emplace_back(p, StampOf(p));
    }
    ahead.files.reserve(paths->chapter_roots.size());
    for (const auto& root : paths->chapter_roots) {
      const std::string& file = ahead.files.emplace_back(Under(root, {chapter_id, "content.md"}));
      const FileStamp s = LookAtChapterFile(file, how, loc.file, loc.file_status);
      ahead.stamps.emplace_back(file, s);
      if (s.exists) break;
    }
  }
  util::MutexLock g(idx->mu);
  idx->UseStampsAhead(&ahead);
  AheadScope unset{*idx};
  if (auto st = idx->RefreshVolumes(novel_id); !st) return util::Fail(st.error());
  FileStamp file;  // of the chapter's "content.md", taken as it was found
  for (const auto& v : idx->volumes()) {
    if (!FileStore::ValidID(v.id)) continue;
    std::string dir = Under(idx->ChaptersRoot(v.id), chapter_id);
    const std::string path = Under(dir, "content.md");
    // Ahead, only the file where the chapter was found can have been opened.
    if (const FileStamp* s = ahead.Find(path)) {
      file = *s;
    } else {
      loc.file.Reset();  // opened ahead in a folder that comes after this one now
      file = LookAtChapterFile(path, how, loc.file, loc.file_status);
    }
    if (!file.exists) continue;
    loc.volume_id = v.id;
    loc.dir = std::move(dir);
    break;
  }
  if (loc.dir.empty()) return util::Fail(NotFound("chapter", chapter_id));
  // A listing that fails leaves the index stored in the file.
  if (with_index && idx->RefreshChapters(Check::kOrders)) {
    idx->CheckEntry(idx->ChaptersRoot(loc.volume_id), chapter_id, &file);
    loc.index = idx->FirstIndexOf(chapter_id);
  }
  return loc;
}

}  // namespace

util::Result<ChapterLocation> LocateChapter(FileStore& fs, const std::string& novel_id,
                                            const std::string& chapter_id, bool with_index, ChapterFile how) {
  if (!FileStore::ValidID(novel_id) || !FileStore::ValidID(chapter_id)) {
    return util::Fail(NotFound("chapter", chapter_id));
  }
  auto found = LocateOnce(fs, novel_id, chapter_id, with_index, how);
  if (found || !found.error().IsMissing(util::Record::kChapter) || fs.WritingOnThisThread()) return found;
  // A move renames the chapter's folder from one volume's folder into another's: a look that
  // passed the target before the rename and the source after it found neither. Looked for again
  // while no move or deletion of the chapter runs, the answer is the chapter as it is after them.
  // A thread that holds a write of the store takes no hold: it may hold the novel's mutex, under
  // which no move runs.
  FileStore::RecordHold steady(fs, novel_id, FileStore::RecordKind::kChapter, chapter_id,
                               FileStore::RecordHold::Mode::kShared);
  return LocateOnce(fs, novel_id, chapter_id, with_index, how);
}

util::Result<std::string> ChapterIdAt(FileStore& fs, const std::string& novel_id, int64_t index) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("novel", novel_id));
  auto idx = IndexOf(fs, novel_id);
  util::MutexLock g(idx->mu);
  if (auto st = RefreshAll(*idx, novel_id, Check::kOrders); !st) return util::Fail(st.error());
  const auto& listing = idx->listing();
  if (index < 1 || index > static_cast<int64_t>(listing.size())) {
    return util::Fail(util::Error("chapter not found at index " + std::to_string(index), util::ErrorKind::kNotFound));
  }
  const Listed& l = listing[static_cast<size_t>(index - 1)];
  return l.folder->entries[l.entry].meta.id;
}

util::Result<std::vector<Chapter>> IndexedChapterWindow(FileStore& fs, const std::string& novel_id, int64_t first,
                                                        int64_t last, int64_t summaries_before, Novel* novel) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("novel", novel_id));
  auto idx = IndexOf(fs, novel_id);
  util::MutexLock g(idx->mu);
  if (auto st = RefreshAll(*idx, novel_id, Check::kOrders); !st) return util::Fail(st.error());
  if (novel) *novel = idx->novel();
  // The chapters taken are checked against their files; one whose check changes the listing's
  // shape (another id, a file that no longer parses) starts the walk again on the new listing.
  constexpr int kWalks = 4;
  for (int walk = 0;; ++walk) {
    const uint64_t before = idx->Version();
    std::vector<size_t> picks;  // places in the listing, ascending
    const auto& listing = idx->listing();
    const auto n = static_cast<int64_t>(listing.size());
    auto check = [&](int64_t place) {
      idx->mu.AssertHeld();  // held by the caller of the walk
      const Listed& l = listing[static_cast<size_t>(place)];
      idx->CheckEntry(idx->ChaptersRoot(*l.volume_id), l.folder->entries[l.entry].name);
    };
    bool rebuilt = false;
    // Going back from summaries_before - 1: the latest chapters with a summary, below the window.
    const int64_t lo = std::max<int64_t>(first, 1);
    int found = 0;
    for (int64_t place = std::min(summaries_before, n + 1) - 2; place >= 0 && found < kWindowSummaries; --place) {
      if (place + 1 >= lo && place + 1 <= last) continue;  // taken with the window below
      check(place);
      if (idx->ListingRebuiltSince(before)) {
        rebuilt = true;
        break;
      }
      if (!listing[static_cast<size_t>(place)].folder->entries[listing[static_cast<size_t>(place)].entry].meta.summary.empty()) {
        ++found;
        picks.push_back(static_cast<size_t>(place));
      }
    }
    for (int64_t place = lo - 1; !rebuilt && place < std::min(last, n); ++place) {
      check(place);
      if (idx->ListingRebuiltSince(before)) rebuilt = true;
      picks.push_back(static_cast<size_t>(place));
    }
    if (rebuilt && walk + 1 < kWalks) continue;
    if (rebuilt) {
      // Files that keep changing under the walk: the whole listing, checked file by file.
      if (auto st = idx->RefreshChapters(Check::kEveryFile); !st) return util::Fail(st.error());
    }
    std::sort(picks.begin(), picks.end());
    picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
    std::vector<Chapter> out;
    out.reserve(picks.size());
    const auto& now = idx->listing();
    for (size_t place : picks) {
      if (place >= now.size()) continue;
      out.push_back(now[place].folder->entries[now[place].entry].meta);
      out.back().volume_id = *now[place].volume_id;
      out.back().index = static_cast<int64_t>(place) + 1;
    }
    return out;
  }
}

util::Result<std::pair<Novel, ChapterTotals>> IndexedTotals(FileStore& fs, const std::string& novel_id) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("novel", novel_id));
  auto idx = IndexOf(fs, novel_id);
  util::MutexLock g(idx->mu);
  if (auto st = RefreshAll(*idx, novel_id, Check::kOrders); !st) return util::Fail(st.error());
  return std::make_pair(idx->novel(), idx->totals());
}

util::Result<ChapterPlaces> IndexedPlaces(FileStore& fs, const std::string& novel_id) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("novel", novel_id));
  auto idx = IndexOf(fs, novel_id);
  util::MutexLock g(idx->mu);
  if (auto st = RefreshAll(*idx, novel_id, Check::kOrders); !st) return util::Fail(st.error());
  return ChapterPlaces{idx->first_indexes(), idx->totals().count};
}

util::Result<Novel> RememberedNovel(FileStore& fs, const std::string& novel_dir, const std::string& novel_id) {
  return fs.ChapterIndex().For(novel_dir)->Record(novel_id);
}

util::Result<std::string> RememberedStyleNotes(const FileStore& fs, const std::string& novel_dir) {
  return fs.ChapterIndex().For(novel_dir)->StyleNotes();
}

void NoteStyleNotesWritten(const FileStore& fs, const std::string& novel_dir, const FileStamp& left) {
  fs.ChapterIndex().For(novel_dir)->NoteStyleNotes(left);
}

void NoteChapterWritten(FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                        const std::string& chapter_id, const FileStamp& left) {
  if (!FileStore::ValidID(novel_id)) return;
  auto idx = IndexOf(fs, novel_id);
  util::MutexLock g(idx->mu);
  idx->NoteWritten(idx->ChaptersRoot(volume_id), chapter_id, left);
}

int64_t IndexReads(FileStore& fs, const std::string& novel_id) {
  if (!FileStore::ValidID(novel_id)) return 0;
  auto idx = IndexOf(fs, novel_id);
  util::MutexLock g(idx->mu);
  return idx->reads();
}

void NoteVolumeMetaWritten(FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                           const FileStamp& left) {
  if (!FileStore::ValidID(novel_id)) return;
  auto idx = IndexOf(fs, novel_id);
  util::MutexLock g(idx->mu);
  idx->NoteVolumeMeta(volume_id, left);
}

void NoteVolumeFolderMade(FileStore& fs, const std::string& novel_id) {
  if (!FileStore::ValidID(novel_id)) return;
  auto idx = IndexOf(fs, novel_id);
  util::MutexLock g(idx->mu);
  idx->NoteVolumesFolder();
}

void NoteNovelMetaWritten(FileStore& fs, const std::string& novel_id, const FileStamp& left) {
  if (!FileStore::ValidID(novel_id)) return;
  auto idx = IndexOf(fs, novel_id);
  util::MutexLock g(idx->mu);
  idx->NoteNovelMeta(left);
}

}  // namespace filestore
