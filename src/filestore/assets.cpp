#include "filestore/assets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "filestore/chapter_index.h"
#include "filestore/fields.h"
#include "filestore/frontmatter.h"
#include "filestore/novels.h"
#include "filestore/yaml_codec.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace filestore {

namespace {

namespace stdfs = std::filesystem;

struct TypeFolder {
  const char* type;
  const char* folder;
};
constexpr TypeFolder kTypeFolders[] = {
    {"character", "characters"}, {"faction", "factions"}, {"location", "locations"},
    {"item", "items"},           {"quest", "quests"},     {"background", "backgrounds"},
};
constexpr const char* kOthers = "others";

util::Error AssetNotFound(const std::string& asset_id) {
  return util::Error("asset not found: " + asset_id, util::ErrorKind::kNotFound);
}

// Keys of older character files, merged into the description when it is empty.
struct OldKey {
  const char* key;
  const char* label;
};
constexpr OldKey kOldCharacterKeys[] = {
    {"personality", "性格："},      {"personality_tags", "性格标签："},   {"appearance", "外貌："},
    {"background", "背景："},       {"ability", "能力："},                {"core_motivation", "核心动机："},
    {"greatest_fear", "最大恐惧："}, {"strengths", "优势："},              {"weaknesses", "弱点："},
    {"speech_style", "说话风格："},  {"key_experiences", "关键经历："},    {"important_relations", "重要关系："},
};

struct ReadAsset {
  Asset asset;
  bool merged = false;  // the description was built from older character keys
};

// The text at the key, left in place; empty when absent or not a text.
std::string_view TextAt(const FrontMatter& fm, std::string_view key) {
  auto it = fm.find(key);
  if (it == fm.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The description of an older character file, built from its older keys; empty for any other
// file.
std::string MergedOldCharacterKeys(const FrontMatter& fm) {
  std::string merged;
  if (TextAt(fm, "type") != "character" || !TextAt(fm, "description").empty()) return merged;
  for (const auto& k : kOldCharacterKeys) {
    std::string_view v = TextAt(fm, k.key);
    if (v.empty()) continue;
    if (!merged.empty()) merged.push_back('\n');
    merged.append(k.label).append(v);
  }
  return merged;
}

// The body without its surrounding white space, reusing the body's storage.
std::string TrimmedBody(std::string body) {
  std::string_view t = util::utf8::TrimSpace(body);
  if (t.size() == body.size()) return body;
  size_t start = static_cast<size_t>(t.data() - body.data());
  body.erase(start + t.size());
  body.erase(0, start);
  return body;
}

// Reads an asset file; writes nothing.
util::Result<ReadAsset> ParseAssetFile(const std::string& path) {
  auto parsed = ParseMarkdownFile(path);
  if (!parsed) return std::unexpected(parsed.error());
  FrontMatter& fm = parsed->front_matter;
  if (!fm.is_object()) fm = FrontMatter::object();
  ReadAsset r;
  Asset& a = r.asset;
  // The older keys are read before the table takes the texts out of the front matter.
  std::string merged = MergedOldCharacterKeys(fm);
  fields::Decode(fields::AssetFields(), fm, a);
  a.content = fields::TakeText(fm, "content");
  if (a.content.empty()) a.content = TrimmedBody(std::move(parsed->body));
  if (!merged.empty()) {
    a.description = std::move(merged);
    r.merged = true;
  }
  return r;
}

FrontMatter AssetFrontMatter(const Asset& a) { return fields::Encode(fields::AssetFields(), a); }

// Writes the asset at the given path, creating its folder.
void NoteAssetWritten(const std::string& path, const FileStamp& left);

util::Status WriteAssetFile(const std::string& path, const Asset& a, const util::WriteContext& ctx = {}) {
  // A type folder made here lasts before the file goes into it (its entry is in the folder above
  // it): a file in place whose folder may not last would stand without its change lasting.
  util::FolderSyncs made;
  if (auto st = util::MakeDirs(stdfs::path(path).parent_path().string(), made, 0755); !st) return st;
  if (auto st = made.Sync(); !st) return st;
  struct stat left {};
  auto st = WriteMarkdownFile(path, AssetFrontMatter(a), a.content, &left, ctx);
  NoteAssetWritten(path, st ? StampOf(left) : FileStamp{});
  return st;
}

// Reads an asset file, and when the description was merged from older character keys writes the
// merged record back to the same file: directly when the caller holds the novel's mutex, else
// under it (after reading the file again, so that a save made meanwhile is not overwritten).
util::Result<Asset> LoadAsset(FileStore& fs, const std::string& novel_id, const std::string& path,
                              bool holding_lock) {
  auto r = ParseAssetFile(path);
  if (!r) return std::unexpected(r.error());
  if (!r->merged) return std::move(r->asset);
  auto rewrite = [&](const Asset& a) {
    if (WriteAssetFile(path, a)) util::Logf("[数据迁移] 角色 {} 的旧字段已合并到 description", a.name);
  };
  if (holding_lock || !FileStore::ValidID(novel_id)) {
    rewrite(r->asset);
    return std::move(r->asset);
  }
  Asset result = r->asset;
  (void)fs.WithNovelLock(novel_id, [&]() -> util::Status {
    auto again = ParseAssetFile(path);
    if (!again) return {};
    if (again->merged) rewrite(again->asset);
    result = std::move(again->asset);
    return {};
  });
  return result;
}

// ---------------------------------------------------------------- copies of one asset
//
// An asset has one file, in the folder of its type. A type change writes the file in its new
// folder before it removes the old one, so a cut between the two (or a removal that fails) leaves
// the asset in two type folders: its copies. Which copy is the asset is decided in one place,
// `CopiesOf`; the store keeps in `KnownCopies` which assets may have more than one, so that a
// listing looks at other type folders only for them.

// When the file at the path was last written (0 when its status cannot be taken).
int64_t FileTimeNanos(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Of two copies of one asset, whether the first is the newer: the later `updated_at`, then the
// file written later. A type change writes the new file before it removes the old one, so a cut
// between the two leaves the old copy as the older one.
bool NewerCopy(const Asset& a, const std::string& a_path, const Asset& b, const std::string& b_path) {
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  return FileTimeNanos(a_path) > FileTimeNanos(b_path);
}

// The copies of one asset: its file in each type folder that holds one, in folder order, and
// which of them is the asset. A copy that cannot be read (its text does not parse, or the file
// system fails it) may be the newest one: a hand edit with a slip in it, a file whose read failed
// for a moment. So may a copy that reads but cannot be placed in time, having no `updated_at`: a
// hand edit that broke the opening or the closing "---" (the whole file then reads as text) or
// took the key out. Then no copy is the asset, and none may go: the asset reads as that copy's
// failure, as an asset whose only file cannot be read, until every copy reads again.
struct Copies {
  std::vector<std::string> paths;
  size_t newest = 0;                      // the asset's copy, when all of them read
  std::optional<util::Error> unreadable;  // the failure of a copy that cannot be read or placed
  std::string unreadable_path;            // that copy
  bool untimed = false;                   // it reads, without an `updated_at`

  // The copies that are not the asset (all of them when one cannot be read).
  std::vector<std::string> Others() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (unreadable || i != newest) out.push_back(paths[i]);
    }
    return out;
  }
};

// The copies of the file `name` ("<asset id>.md") below the assets folder `base`. The files are
// read only when there are two or more; a lone file is the asset, whatever it holds.
Copies CopiesOf(const std::string& base, std::string_view name) {
  Copies c;
  for (const auto& folder : AssetFolders()) {
    std::string path = util::JoinPath({base, folder, std::string(name)});
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) continue;
      // A file whose status cannot be taken may be there.
      if (!c.unreadable) {
        c.unreadable = util::Error::Sys("stat", path, err);
        c.unreadable_path = path;
      }
    }
    c.paths.push_back(std::move(path));
  }
  if (c.paths.size() < 2 || c.unreadable) return c;
  Asset newest;
  for (size_t i = 0; i < c.paths.size(); ++i) {
    auto r = ParseAssetFile(c.paths[i]);
    if (!r) {
      c.unreadable = r.error();
      c.unreadable_path = c.paths[i];
      return c;
    }
    if (r->asset.updated_at.IsZero()) {
      c.unreadable = util::Error("cannot tell which copy of the asset is the newest: " + c.paths[i] +
                                 " has no updated_at");
      c.unreadable_path = c.paths[i];
      c.untimed = true;
      return c;
    }
    if (i == 0 || NewerCopy(r->asset, c.paths[i], newest, c.paths[c.newest])) {
      c.newest = i;
      newest = std::move(r->asset);
    }
  }
  return c;
}

// The asset files, by assets folder, that may have copies in more than one type folder: those the
// opening of the store found and could not settle, those whose older copy a write could not
// remove, those found so by a lookup, and those in the middle of a type change. Every other file
// of a folder that the opening (or a listing, for a folder made or moved in later) looked through
// has no copy elsewhere.
class KnownCopies {
 public:
  static KnownCopies& Get() {
    static KnownCopies known;
    return known;
  }

  // Moves on at every change of what is known, so that a listing can tell whether one happened
  // while it read.
  uint64_t Epoch() const { return epoch_.load(std::memory_order_acquire); }

  struct Folder {
    bool looked_through = false;  // every file of the folder not named below has one copy
    std::vector<std::string> names;
  };
  Folder Of(const std::string& base) {
    util::MutexLock lk(mu_);
    auto f = folders_.find(base);
    if (f == folders_.end()) return {};
    return Folder{f->second.looked_through, {f->second.names.begin(), f->second.names.end()}};
  }

  void Add(const std::string& base, std::string_view name) {
    util::MutexLock lk(mu_);
    if (folders_[base].names.emplace(name).second) Moved(base, name);
  }
  void Remove(const std::string& base, std::string_view name) {
    util::MutexLock lk(mu_);
    auto f = folders_.find(base);
    if (f == folders_.end()) return;
    if (auto n = f->second.names.find(name); n != f->second.names.end()) {
      f->second.names.erase(n);
      Moved(base, name);
    }
  }

  // What a listing that began at `epoch` has to look at again in the assets folder `base`: the
  // files known to have copies now, and those whose copies came or went since (a type change
  // begins by telling its asset's name here and ends by telling it again, so one that ran while
  // the listing read is among them, even when it began and ended between two folders' reads).
  // `complete` is false when the changes since `epoch` are no longer all remembered.
  struct Since {
    bool looked_through = false;
    bool complete = true;
    std::vector<std::string> names;
  };
  Since ChangedSince(const std::string& base, uint64_t epoch) {
    Since out;
    util::MutexLock lk(mu_);
    if (auto f = folders_.find(base); f != folders_.end()) {
      out.looked_through = f->second.looked_through;
      out.names.assign(f->second.names.begin(), f->second.names.end());
    }
    out.complete = forgotten_through_ <= epoch;
    for (auto it = changes_.rbegin(); it != changes_.rend() && it->epoch > epoch; ++it) {
      if (it->base == base) out.names.push_back(it->name);
    }
    std::sort(out.names.begin(), out.names.end());
    out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
    return out;
  }
  // The folder was looked through: these names have copies in more than one type folder, the
  // others have one. `replace` drops what was known before (the opening of the store).
  void LookedThrough(const std::string& base, const std::vector<std::string>& names, bool replace) {
    util::MutexLock lk(mu_);
    auto& f = folders_[base];
    bool changed = !f.looked_through || (replace && !f.names.empty());
    if (replace) f.names.clear();
    for (const auto& name : names) changed |= f.names.insert(name).second;
    f.looked_through = true;
    if (changed) epoch_.fetch_add(1, std::memory_order_acq_rel);
  }
  // Nothing below the folder is known any more (a deleted novel).
  void ForgetBelow(const std::string& dir) {
    const std::string prefix = dir + "/";
    util::MutexLock lk(mu_);
    std::erase_if(folders_, [&](const auto& e) { return e.first == dir || e.first.starts_with(prefix); });
    epoch_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  struct Known {
    bool looked_through = false;
    std::set<std::string, std::less<>> names;
  };
  struct Change {
    uint64_t epoch;
    std::string base, name;
  };
  // The last changes are remembered: enough for the type changes that can run while one listing
  // reads, a few hundred bytes each.
  static constexpr size_t kChangesKept = 512;
  void Moved(const std::string& base, std::string_view name) REQUIRES(mu_) {
    const uint64_t epoch = epoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (changes_.size() >= kChangesKept) {
      forgotten_through_ = changes_.front().epoch;
      changes_.pop_front();
    }
    changes_.push_back(Change{epoch, base, std::string(name)});
  }

  util::Mutex mu_;
  std::unordered_map<std::string, Known> folders_ GUARDED_BY(mu_);
  std::deque<Change> changes_ GUARDED_BY(mu_);  // in the order of their epochs
  uint64_t forgotten_through_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> epoch_{0};
};

struct Found {
  Asset asset;
  std::string base;  // the assets folder
  std::string name;  // the file's name, "<asset id>.md"
  std::string path;
  // The other copies of the asset, older than `path`, which a type change cut short left behind.
  std::vector<std::string> leftovers;
};

// The asset, as its newest copy. Every copy found is told to `KnownCopies`; under the novel's
// mutex (no type change under way) a lone copy tells that the asset has no other.
util::Result<Found> FindAsset(FileStore& fs, const std::string& novel_id, const std::string& asset_id,
                              bool holding_lock) {
  if (!FileStore::ValidID(novel_id) || !FileStore::ValidID(asset_id)) return std::unexpected(AssetNotFound(asset_id));
  Found found;
  found.base = GetAssetsPath(fs, novel_id);
  found.name = asset_id + ".md";
  Copies copies = CopiesOf(found.base, found.name);
  if (copies.paths.empty()) return std::unexpected(AssetNotFound(asset_id));
  if (copies.paths.size() > 1) {
    KnownCopies::Get().Add(found.base, found.name);
  } else if (holding_lock) {
    KnownCopies::Get().Remove(found.base, found.name);
  }
  if (copies.unreadable) return std::unexpected(*copies.unreadable);
  found.path = copies.paths[copies.newest];
  found.leftovers = copies.Others();
  auto a = LoadAsset(fs, novel_id, found.path, holding_lock);
  if (!a) return std::unexpected(a.error());
  a->novel_id = novel_id;
  found.asset = std::move(*a);
  return found;
}

// Whether the file at `path` is the newest copy of the asset, as `asset` was written there.
bool NewestCopyIs(const std::string& base, std::string_view name, const std::string& path, const Asset& asset) {
  const Copies copies = CopiesOf(base, name);
  if (copies.unreadable || copies.paths.empty() || copies.paths[copies.newest] != path) return false;
  auto there = ParseAssetFile(path);
  return there && there->asset.updated_at.Unix() == asset.updated_at.Unix() && there->asset.type == asset.type;
}

// Removes the older copies of a found asset (each removal synced; a copy already gone is no
// failure). Once they are gone, the asset has one copy; while one is left, that is known.
util::Status RemoveLeftovers(const Found& found) {
  for (const auto& path : found.leftovers) {
    if (auto st = util::RemoveFile(path); !st && !st.error().IsNotExist()) return st;
  }
  if (!found.leftovers.empty()) KnownCopies::Get().Remove(found.base, found.name);
  return {};
}

// The records that listings read, by folder and file name, each with the stamp of the file it
// came from (see chapter_index.h). A listing takes a record again only while its file shows the
// same stamp, and only once that stamp is older than the racy window (a second change within the
// same tick of the clock could keep it); otherwise it reads the file. A folder keeps the records
// of the files its last listing saw; older files' records go with that listing.
class ListedAssets {
 public:
  static ListedAssets& Get() {
    static ListedAssets records;
    return records;
  }

  // The records kept for the files at paths[i] that show stamps[i], into out[i] (left empty for
  // the others), for i below paths.size().
  void FindAll(const std::string* paths, const FileStamp* stamps, std::shared_ptr<const Asset>* out, size_t n) {
    util::MutexLock lk(mu_);
    ForEachKept(
        paths, n, [&](size_t i) { return stamps[i].exists; },
        [&](size_t i, const Entry& e) {
          if (e.stamp == stamps[i] && (e.own || !Racy(stamps[i], e.read_at))) out[i] = e.asset;
        });
  }

  // The records kept for the files at paths[i] for which take[i] is set, whatever the files
  // show now, into out[i] (left empty for the files not kept, and for those whose kept stamp was
  // taken within the racy window and is not the store's own), for i below n.
  void FindKept(const std::string* paths, const char* take, std::shared_ptr<const Asset>* out, size_t n) {
    util::MutexLock lk(mu_);
    ForEachKept(
        paths, n, [&](size_t i) { return take[i] != 0; },
        [&](size_t i, const Entry& e) {
          if (e.own || !Racy(e.stamp, e.read_at)) out[i] = e.asset;
        });
  }

  void Keep(const std::string& path, const FileStamp& stamp, int64_t read_at, std::shared_ptr<const Asset> a) {
    auto [folder, name] = Split(path);
    util::MutexLock lk(mu_);
    if (count_ >= kMaxRecords) {
      folders_.clear();
      own_writes_.clear();
      count_ = 0;
    }
    // A file that still shows the stamp the store's own write left is as the store wrote it.
    bool own = false;
    if (auto w = own_writes_.find(path); w != own_writes_.end()) {
      own = w->second == stamp;
      own_writes_.erase(w);
    }
    auto& records = folders_[std::string(folder)];
    auto [it, added] = records.try_emplace(std::string(name));
    it->second = Entry{stamp, read_at, own, std::move(a)};
    if (added) ++count_;
  }

  // The store has just written the file, leaving the stamp `left` (which it dated one step below
  // the file system's time of the write, so a later change by another program shows): the next
  // listing reads it, and trusts that stamp from then on.
  void Wrote(const std::string& path, const FileStamp& left) {
    auto [folder, name] = Split(path);
    util::MutexLock lk(mu_);
    if (auto f = folders_.find(folder); f != folders_.end() && f->second.erase(std::string(name)) > 0) --count_;
    if (auto c = checked_.find(std::string(folder)); c != checked_.end()) checked_.erase(c);
    if (!left.exists) return;
    if (own_writes_.size() >= kMaxRecords) own_writes_.clear();
    own_writes_[path] = left;
  }

  // The Markdown files of a folder as its last reading found them, while the folder shows the
  // stamp it had then and that stamp is older than the racy window (a file made, removed or
  // renamed there changes the folder's times; a file edited in place is caught by its own stamp).
  // Names(folder) gives them with the stamp to compare, and whether that reading came after
  // the window (else they are not to be taken).
  struct KeptNames {
    FileStamp stamp;
    std::shared_ptr<const std::vector<std::string>> names;
    bool settled = false;
  };
  std::optional<KeptNames> Names(const std::string& folder) {
    util::MutexLock lk(mu_);
    auto f = names_.find(folder);
    if (f == names_.end()) return std::nullopt;
    return KeptNames{f->second.stamp, f->second.names, !Racy(f->second.stamp, f->second.read_at)};
  }
  void KeepNames(const std::string& folder, const FileStamp& stamp, int64_t read_at,
                 std::shared_ptr<const std::vector<std::string>> names) {
    util::MutexLock lk(mu_);
    if (names_.size() >= kMaxFolders) names_.clear();
    names_[folder] = Names_{stamp, read_at, std::move(names)};
  }

  // Every file of the folder has just been compared with its status (each record kept for it
  // matches the file, or was read from it), after the folder showed `stamp` at `taken_at`.
  void Checked(const std::string& folder, const FileStamp& stamp, int64_t taken_at) {
    util::MutexLock lk(mu_);
    if (checked_.size() >= kMaxFolders) checked_.clear();
    checked_[folder] = Names_{stamp, taken_at, nullptr};
  }
  void Unchecked(const std::string& folder) {
    util::MutexLock lk(mu_);
    checked_.erase(folder);
  }
  // Whether the records kept for the folder's files may be taken without their status: its files
  // were all checked while it showed the stamp it shows now, and that stamp was older than the
  // racy window then, so that a file made, removed or renamed there since shows in its stamp.
  bool CheckedAt(const std::string& folder, const FileStamp& now) {
    util::MutexLock lk(mu_);
    auto f = checked_.find(folder);
    return f != checked_.end() && f->second.stamp == now && !Racy(now, f->second.read_at);
  }

  // Nothing below the folder is kept any more.
  void ForgetBelow(const std::string& dir) {
    const std::string prefix = dir + "/";
    auto below = [&](const std::string& path) { return path == dir || path.starts_with(prefix); };
    util::MutexLock lk(mu_);
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (below(it->first)) {
        count_ -= it->second.size();
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(own_writes_, [&](const auto& e) { return below(e.first); });
    std::erase_if(names_, [&](const auto& e) { return below(e.first); });
    std::erase_if(checked_, [&](const auto& e) { return below(e.first); });
  }

  // The folder holds these files now.
  void Listed(const std::string& folder, const std::vector<std::string>& names) {
    util::MutexLock lk(mu_);
    auto f = folders_.find(folder);
    if (f == folders_.end()) return;
    std::unordered_set<std::string_view> present(names.begin(), names.end());
    for (auto it = f->second.begin(); it != f->second.end();) {
      if (present.count(it->first)) {
        ++it;
      } else {
        it = f->second.erase(it);
        --count_;
      }
    }
  }

 private:
  static constexpr size_t kMaxRecords = 1 << 16;
  static constexpr size_t kMaxFolders = 1 << 12;
  struct Entry {
    FileStamp stamp;
    int64_t read_at = 0;
    bool own = false;  // the stamp is the one the store's own write left
    std::shared_ptr<const Asset> asset;  // shared with the listings that gave it out
  };
  struct Names_ {
    FileStamp stamp;
    int64_t read_at = 0;
    std::shared_ptr<const std::vector<std::string>> names;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Records = std::unordered_map<std::string, Entry, NameHash, std::equal_to<>>;
  // A stamp that changed within the racy window before it was read may hide a second change.
  static bool Racy(const FileStamp& stamp, int64_t read_at) {
    return std::max(stamp.mtime_ns, stamp.ctime_ns) >= read_at - RacyWindowNanos();
  }
  // Calls use(i, entry) with the entry kept for paths[i], for each i below n for which wanted(i)
  // holds and an entry is kept; the paths of one folder come one after another.
  template <class Wanted, class Use>
  void ForEachKept(const std::string* paths, size_t n, Wanted wanted, Use use) REQUIRES(mu_) {
    std::string_view last_folder;
    bool looked = false;
    const Records* records = nullptr;
    for (size_t i = 0; i < n; ++i) {
      if (!wanted(i)) continue;
      auto [folder, name] = Split(paths[i]);
      if (!looked || folder != last_folder) {
        auto f = folders_.find(folder);
        records = f == folders_.end() ? nullptr : &f->second;
        last_folder = folder;
        looked = true;
      }
      if (!records) continue;
      if (auto e = records->find(name); e != records->end()) use(i, e->second);
    }
  }
  static std::pair<std::string_view, std::string_view> Split(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
  }

  util::Mutex mu_;
  std::map<std::string, Records, std::less<>> folders_ GUARDED_BY(mu_);
  std::unordered_map<std::string, FileStamp> own_writes_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Names_> names_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Names_> checked_ GUARDED_BY(mu_);  // the stamps checked under
  size_t count_ GUARDED_BY(mu_) = 0;
};

void NoteAssetWritten(const std::string& path, const FileStamp& left) { ListedAssets::Get().Wrote(path, left); }

}  // namespace

void ForgetListedAssets(const std::string& assets_dir) {
  ListedAssets::Get().ForgetBelow(assets_dir);
  KnownCopies::Get().ForgetBelow(assets_dir);
}

namespace {

std::atomic<int64_t> g_listed_reads{0};

int64_t WallNanos() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// An asset file of a listing whose record is not kept for the stamp it shows (none when it has
// no status), read as LoadAsset reads it.
util::Result<std::shared_ptr<const Asset>> ReadListedAsset(FileStore& fs, const std::string& novel_id,
                                                           const std::string& path, const FileStamp& stamp) {
  auto long_way = [&]() -> util::Result<std::shared_ptr<const Asset>> {
    auto a = LoadAsset(fs, novel_id, path, false);
    if (!a) return std::unexpected(a.error());
    return std::make_shared<const Asset>(std::move(*a));
  };
  if (!stamp.exists) return long_way();
  const int64_t read_at = WallNanos();
  g_listed_reads.fetch_add(1, std::memory_order_relaxed);
  auto r = ParseAssetFile(path);
  if (!r) return std::unexpected(r.error());
  // A file in the older form is written back in the new one: read it the long way.
  if (r->merged) return long_way();
  auto record = std::make_shared<const Asset>(std::move(r->asset));
  ListedAssets::Get().Keep(path, stamp, read_at, record);
  return record;
}

// The Markdown files of a folder of asset files: those its last reading found while the folder
// shows the stamp it had then (and that reading came after the racy window: a file made,
// removed or renamed there changes the folder's times; a file edited in place is caught by its
// own stamp), else its entries read again, after its stamp. The status and the entries are taken
// below the assets folder when `assets_fd` is valid (`rel` being the folder's path below it).
// `seen`, when given, gets the stamp the folder showed with the time it was taken (no stamp while
// the folder is too young to be kept).
struct FolderSeen {
  FileStamp stamp;
  int64_t taken_at = 0;
};
util::Result<std::shared_ptr<const std::vector<std::string>>> FolderFiles(const std::string& dir, int assets_fd,
                                                                          const char* rel,
                                                                          FolderSeen* seen = nullptr) {
  auto stamp_below = [&]() {
    struct stat st {};
    return ::fstatat(assets_fd, rel, &st, 0) == 0 ? StampOf(st) : FileStamp{};
  };
  const auto kept = ListedAssets::Get().Names(dir);
  if (kept && kept->settled) {
    const int64_t taken_at = WallNanos();
    const FileStamp now = assets_fd < 0 ? StampOf(dir) : stamp_below();
    if (now.exists && now == kept->stamp) {
      if (seen) *seen = FolderSeen{now, taken_at};
      return kept->names;
    }
  }
  const int64_t read_at = WallNanos();
  // While the folder changed last within the window (as the last reading saw it), the stamp it
  // shows now would not be kept either (its change time cannot go back): none is taken.
  const bool young = kept && !kept->settled && kept->stamp.ctime_ns >= read_at - RacyWindowNanos();
  FileStamp stamp;
  util::Result<std::vector<std::string>> names;
  if (assets_fd < 0) {
    stamp = StampOf(dir);
    names = MarkdownFilesIn(dir);
  } else if (util::UniqueFd folder(::openat(assets_fd, rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
             !folder.Valid()) {
    names = util::Fail(util::Error::Sys("open", dir, errno));
  } else {
    // The stamp of the folder read, taken before its entries.
    if (struct stat st {}; !young && ::fstat(folder.Get(), &st) == 0) stamp = StampOf(st);
    names = MarkdownFiles(ReadDirSortedAt(folder.Get(), dir));
  }
  if (!names) return util::Fail(names.error());
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(*names));
  // The records of files gone since the last reading are dropped (none when it found the same).
  if (!kept || *kept->names != *shared) ListedAssets::Get().Listed(dir, *shared);
  if (stamp.exists) ListedAssets::Get().KeepNames(dir, stamp, read_at, shared);
  if (seen) *seen = FolderSeen{stamp, read_at};
  return shared;
}

// Reads the asset files at the paths, on a few threads when there are many; a file that cannot
// be read gives no value.
// `folders[i]` is the descriptor of a folder of paths[i] (or -1), the path below which starts
// at `name_at`.
AssetRecords LoadAssets(FileStore& fs, const std::string& novel_id, const std::vector<std::string>& paths,
                        const std::vector<int>& folders, size_t name_at, const std::vector<char>& unchecked) {
  AssetRecords out(paths.size());
  // Each file's status is taken below a folder of its path when it has one (which spares the
  // walk along the whole path), the records of the unchanged files are taken in one go, and the
  // others are read. The kept records of the files marked in `unchecked` are taken without a
  // status.
  auto load_range = [&](size_t begin, size_t end) {
    std::vector<FileStamp> stamps;
    try {
      ListedAssets::Get().FindKept(paths.data() + begin, unchecked.data() + begin, out.data() + begin, end - begin);
      stamps.resize(end - begin);
      for (size_t i = begin; i < end; ++i) {
        if (out[i]) {
          continue;
        } else if (folders[i] < 0) {
          stamps[i - begin] = StampOf(paths[i]);
        } else if (struct stat st {}; ::fstatat(folders[i], paths[i].c_str() + name_at, &st, 0) == 0) {
          stamps[i - begin] = StampOf(st);
        }
      }
      ListedAssets::Get().FindAll(paths.data() + begin, stamps.data(), out.data() + begin, end - begin);
    } catch (...) {
      stamps.clear();  // each file is read below, as one whose status is not known
    }
    for (size_t i = begin; i < end; ++i) {
      if (out[i]) continue;
      try {
        auto a = ReadListedAsset(fs, novel_id, paths[i], stamps.empty() ? FileStamp{} : stamps[i - begin]);
        if (a) out[i] = std::move(*a);
      } catch (...) {
        // An unreadable file is passed over.
      }
    }
  };
  constexpr size_t kPerThread = 128;
  // The number of cores is asked only when there is work for more than one thread (asking reads
  // a file of the system).
  size_t threads = paths.size() / kPerThread;
  if (threads >= 2) threads = std::min<size_t>({threads, std::thread::hardware_concurrency(), 4});
  if (threads < 2) {
    load_range(0, paths.size());
    return out;
  }
  std::vector<std::thread> pool;
  size_t chunk = (paths.size() + threads - 1) / threads;
  for (size_t t = 1; t < threads; ++t) {
    size_t begin = chunk * t, end = std::min(paths.size(), chunk * (t + 1));
    try {
      pool.emplace_back(load_range, begin, end);
    } catch (...) {
      load_range(begin, end);  // no thread to be had: read the range here
    }
  }
  load_range(0, std::min(chunk, paths.size()));
  for (auto& th : pool) th.join();
  return out;
}

util::Status SetActive(FileStore& fs, const std::string& novel_id, const std::vector<std::string>& ids, bool active) {
  auto list = ListAssets(fs, novel_id);
  if (!list) return std::unexpected(list.error());
  std::set<std::string> wanted(ids.begin(), ids.end());
  for (const auto& listed : *list) {
    if (!wanted.count(listed.id) || listed.is_active == active) continue;
    auto st = fs.WithNovelLock(novel_id, [&]() -> util::Status {
      auto found = FindAsset(fs, novel_id, listed.id, true);
      if (!found) return std::unexpected(found.error());
      found->asset.is_active = active;
      found->asset.updated_at = util::Time::Now();
      if (auto w = WriteAssetFile(found->path, found->asset); !w) return w;
      return RemoveLeftovers(*found);
    });
    if (!st) {
      return std::unexpected(
          st.error().Wrap(std::string(active ? "failed to activate asset " : "failed to deactivate asset ") + listed.id));
    }
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- one-line summary

std::string Asset::GetOneLineDesc(std::string_view type_word, int64_t current_chapter) const {
  auto cut = [](const std::string& s) {
    if (s.size() <= 60) return s;
    return std::string(util::utf8::CutBytes(s, 60)) + "...";
  };
  if (type_word == "character") {
    if (!description.empty()) return cut(description);
    return cut(current_status);
  }
  if (type_word == "faction" || type_word == "location" || type_word == "item" || type_word == "background") {
    return cut(description);
  }
  if (type_word == "quest") {
    if (!description.empty()) return cut(description);
    if (end_chapter > 0 && end_chapter < current_chapter) return "已完结";
    return "";
  }
  return "";
}

// ---------------------------------------------------------------- paths

std::string AssetTypeFolder(std::string_view type) {
  for (const auto& tf : kTypeFolders) {
    if (type == tf.type) return tf.folder;
  }
  return kOthers;
}

const std::vector<std::string>& AssetFolders() {
  static const std::vector<std::string> folders = [] {
    std::vector<std::string> f;
    for (const auto& tf : kTypeFolders) f.emplace_back(tf.folder);
    f.emplace_back(kOthers);
    return f;
  }();
  return folders;
}

std::string GetAssetsPath(const FileStore& fs, std::string_view novel_id) {
  return util::JoinPath({fs.GetNovelPath(novel_id), "assets"});
}

std::string GetAssetsByTypePath(const FileStore& fs, std::string_view novel_id, std::string_view type) {
  return util::JoinPath({GetAssetsPath(fs, novel_id), AssetTypeFolder(type)});
}

std::string GetAssetPath(const FileStore& fs, std::string_view novel_id, std::string_view type,
                         std::string_view asset_id) {
  return util::JoinPath({GetAssetsByTypePath(fs, novel_id, type), std::string(asset_id) + ".md"});
}

// ---------------------------------------------------------------- reading

int64_t ListedAssetReads() { return g_listed_reads.load(std::memory_order_relaxed); }

namespace {

// The file name of a path.
std::string_view NameOf(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// An asset is listed once, as its newest copy, also when it is in more than one type folder or its
// type changed while the listing read (a folder read before the change's new file and another
// after its old one went would show it nowhere; two read between them, twice), and not at all
// while one of its copies cannot be read (as a file that cannot be read is not listed). The
// assets to look at again are those `KnownCopies` names for the assets folder `base`, with those
// whose copies came or went since the listing began (`epoch`): each is looked for again in every
// type folder while no type change of it runs (a shared hold of the asset), its records among the
// listed `paths` dropped from `loaded` but that of its newest copy, which is read into `extra`,
// with the position of its folder among `dirs`, when the listing did not read it. Only when the
// assets folder was never looked through, or the changes since `epoch` are not all remembered,
// are every type folder's files looked at for the assets they hold twice.
struct ExtraRecord {
  size_t dir;
  std::shared_ptr<const Asset> asset;
};
void SettleCopies(FileStore& fs, const std::string& novel_id, const std::string& base, int assets_fd,
                  const std::vector<std::string>& dirs, const std::vector<std::string>& paths,
                  AssetRecords& loaded, uint64_t epoch, std::vector<ExtraRecord>& extra) {
  auto& known = KnownCopies::Get();
  KnownCopies::Since since = known.ChangedSince(base, epoch);
  if (since.names.empty() && since.looked_through && since.complete) return;
  std::unordered_map<std::string_view, std::vector<size_t>> listed;  // positions by file name
  for (size_t i = 0; i < paths.size(); ++i) listed[NameOf(paths[i])].push_back(i);
  std::vector<std::string> names = std::move(since.names);  // the files to look at again
  if (!since.looked_through || !since.complete) {
    std::unordered_map<std::string, int> seen;  // in how many type folders each file is
    bool whole = true;
    for (const auto& f : AssetFolders()) {
      auto files = FolderFiles(util::JoinPath({base, f}), assets_fd, f.c_str());
      if (!files) {
        if (!files.error().IsNotExist()) whole = false;
        continue;
      }
      for (const auto& name : **files) ++seen[name];
    }
    std::vector<std::string> twice;
    for (auto& [name, count] : seen) {
      if (count > 1) twice.push_back(name);
    }
    if (whole && !since.looked_through) known.LookedThrough(base, twice, false);
    names.insert(names.end(), twice.begin(), twice.end());
    if (!since.complete) {
      // Changes were forgotten: every asset of the listing's folders is looked at again.
      for (const auto& e : seen) names.push_back(e.first);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  const bool may_hold = FileStore::ValidID(novel_id) && !fs.WritingOnThisThread();
  // Settles one file's records: false, changing nothing, when what the type folders show now
  // cannot be taken as it is (no copy, or one that cannot be read, while a type change may be
  // moving the file between them).
  auto settle = [&](const std::string& name, bool steady) {
    const Copies copies = CopiesOf(base, name);
    if (copies.paths.empty() || copies.unreadable) {
      if (!steady) return false;
      if (auto l = listed.find(name); l != listed.end()) {
        for (size_t i : l->second) loaded[i].reset();
      }
      return true;
    }
    const std::string& newest = copies.paths[copies.newest];
    bool have = false;
    if (auto l = listed.find(name); l != listed.end()) {
      for (size_t i : l->second) have |= paths[i] == newest && loaded[i] != nullptr;
    }
    std::optional<ExtraRecord> found;
    const std::string dir(newest.substr(0, newest.size() - name.size() - 1));
    auto d = std::find(dirs.begin(), dirs.end(), dir);
    if (!have && d != dirs.end()) {
      try {
        if (auto a = ReadListedAsset(fs, novel_id, newest, StampOf(newest))) {
          found = ExtraRecord{static_cast<size_t>(d - dirs.begin()), std::move(*a)};
        }
      } catch (...) {
        // An unreadable file is passed over.
      }
      if (!found && !steady) return false;
    }
    if (auto l = listed.find(name); l != listed.end()) {
      for (size_t i : l->second) {
        if (paths[i] != newest) loaded[i].reset();
      }
    }
    if (found) extra.push_back(std::move(*found));
    return true;
  };
  for (const auto& name : names) {
    // What the folders show is taken as it is when it shows the asset: the old copy before a
    // change's new file is made, the newest of both while they are there, the new one after. When
    // it does not (a look between the folders, or a copy that went while it was read), the file
    // is looked at again while no type change of the asset runs (a shared hold). A thread that
    // holds a write of the store (under the novel's mutex no type change runs) takes no hold.
    if (settle(name, false)) continue;
    const std::string id(name.substr(0, name.size() - 3));
    std::optional<FileStore::RecordHold> steady;
    if (may_hold && FileStore::ValidID(id)) {
      steady.emplace(fs, novel_id, FileStore::RecordKind::kAsset, id, FileStore::RecordHold::Mode::kShared);
    }
    settle(name, true);
  }
}

// One listing of ListAssets, its records as the listings' memory holds them. The status of the
// type folders and of their files is taken below the novel's assets folder `base` (`assets_fd`,
// its descriptor, when valid).
util::Result<AssetRecords> ListRecords(FileStore& fs, const std::string& novel_id, const std::string& base,
                                       int assets_fd, const std::string& type, const std::string& sub_type,
                                       AssetCheck check) {
  util::Logf("[ListAssets] 查询资产 - novelID: {}, assetsPath: {}, assetType: {}, subType: {}", novel_id, base, type,
             sub_type);
  std::vector<std::string> dirs;
  if (!type.empty()) {
    dirs.push_back(util::JoinPath({base, AssetTypeFolder(type)}));
    util::Logf("[ListAssets] 查询特定类型目录: {}", dirs.back());
  } else {
    for (const auto& folder : AssetFolders()) dirs.push_back(util::JoinPath({base, folder}));
  }
  // What changed of the assets' copies is asked for since before the folders are read (a type
  // change under way is told before its new file is made).
  const uint64_t epoch = KnownCopies::Get().Epoch();
  // The folders' entries first, then every file read at once.
  std::vector<std::string> paths;
  std::vector<size_t> folder_end;
  std::vector<int> folder_of;
  std::vector<char> unchecked;  // per file: its kept record is taken without its status
  std::vector<FolderSeen> seen(dirs.size());
  for (size_t d = 0; d < dirs.size(); ++d) {
    const std::string& dir = dirs[d];
    const bool below = assets_fd >= 0 && dir.size() > base.size() + 1 && dir.starts_with(base) && dir[base.size()] == '/';
    auto names = FolderFiles(dir, below ? assets_fd : -1, dir.c_str() + base.size() + 1, &seen[d]);
    if (!names && !names.error().IsNotExist()) {
      util::Logf("[ListAssets] 读取目录失败: {}", names.error().message);
      return std::unexpected(names.error());
    }
    if (names) {
      const bool as_kept = check == AssetCheck::kFolders && seen[d].stamp.exists &&
                           ListedAssets::Get().CheckedAt(dir, seen[d].stamp);
      for (const auto& name : **names) {
        paths.push_back(dir + "/" + name);
        folder_of.push_back(below ? assets_fd : -1);
        unchecked.push_back(as_kept);
      }
    }
    folder_end.push_back(paths.size());
    fs.Reached(FileStore::TestPoint::kAssetFolderListed);
  }
  auto loaded = LoadAssets(fs, novel_id, paths, folder_of, base.size() + 1, unchecked);
  // A folder whose files were all compared with their status and all read may be taken as kept
  // by the listings that check the folders only, while it shows the same stamp; one with a file
  // that cannot be read is not (its kept record may be older than the file).
  for (size_t d = 0, begin = 0; d < dirs.size(); begin = folder_end[d++]) {
    bool whole = true;
    for (size_t i = begin; i < folder_end[d] && whole; ++i) whole = loaded[i] != nullptr;
    if (!whole) {
      ListedAssets::Get().Unchecked(dirs[d]);
    } else if (seen[d].stamp.exists && (begin == folder_end[d] || !unchecked[begin])) {
      ListedAssets::Get().Checked(dirs[d], seen[d].stamp, seen[d].taken_at);
    }
  }
  std::vector<ExtraRecord> extra;
  SettleCopies(fs, novel_id, base, assets_fd, dirs, paths, loaded, epoch, extra);
  // The records found again go after those of their folder.
  std::vector<size_t> extra_end(dirs.size(), 0);
  if (!extra.empty()) {
    std::stable_sort(extra.begin(), extra.end(),
                     [](const ExtraRecord& x, const ExtraRecord& y) { return x.dir < y.dir; });
    for (auto& e : extra) loaded.push_back(std::move(e.asset));
    for (size_t d = 0, k = 0; d < dirs.size(); ++d) {
      while (k < extra.size() && extra[k].dir == d) ++k;
      extra_end[d] = paths.size() + k;
    }
  } else {
    std::fill(extra_end.begin(), extra_end.end(), paths.size());
  }
  // The records stay where they were read; the listing's order is found on their positions.
  std::vector<size_t> order;
  order.reserve(loaded.size());
  auto take = [&](size_t i, size_t& count) {
    if (!loaded[i]) return;
    const Asset& a = *loaded[i];
    if (a.novel_id.empty() || (a.type.empty() && !type.empty())) {
      // The memory keeps the record as the file gave it: the listing fills in its own copy.
      auto filled = std::make_shared<Asset>(a);
      if (filled->novel_id.empty()) filled->novel_id = novel_id;
      if (filled->type.empty()) filled->type = type;
      loaded[i] = std::move(filled);
    }
    order.push_back(i);
    ++count;
  };
  for (size_t d = 0, i = 0, x = paths.size(); d < dirs.size(); ++d) {
    size_t count = 0;
    for (; i < folder_end[d]; ++i) take(i, count);
    for (; x < extra_end[d]; ++x) take(x, count);
    util::Logf("[ListAssets] 从目录 {} 读取到 {} 个资产", dirs[d], count);
  }
  util::Logf("[ListAssets] 总共找到 {} 个资产", order.size());
  if (!sub_type.empty()) {
    std::erase_if(order, [&](size_t k) { return loaded[k]->sub_type != sub_type; });
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return loaded[x]->updated_at > loaded[y]->updated_at; });
  AssetRecords all;
  all.reserve(order.size());
  for (size_t k : order) all.push_back(std::move(loaded[k]));
  return all;
}

}  // namespace

std::vector<util::Result<AssetRecords>> ListAssetRecordsByType(FileStore& fs, const std::string& novel_id,
                                                               const std::vector<std::string>& types,
                                                               const std::string& sub_type, AssetCheck check) {
  std::vector<util::Result<AssetRecords>> out;
  out.reserve(types.size());
  if (!FileStore::ValidID(novel_id)) {
    out.resize(types.size());
    return out;
  }
  const std::string base = GetAssetsPath(fs, novel_id);
  const util::UniqueFd assets = util::UniqueFd::Open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const auto& type : types) out.push_back(ListRecords(fs, novel_id, base, assets.Get(), type, sub_type, check));
  return out;
}

util::Result<std::vector<Asset>> ListAssets(FileStore& fs, const std::string& novel_id, const std::string& type,
                                            const std::string& sub_type) {
  auto listed = std::move(ListAssetRecordsByType(fs, novel_id, {type}, sub_type).front());
  if (!listed) return std::unexpected(listed.error());
  std::vector<Asset> all;
  all.reserve(listed->size());
  for (const auto& a : *listed) all.push_back(*a);
  return all;
}

util::Result<Asset> GetAsset(FileStore& fs, const std::string& novel_id, const std::string& asset_id) {
  auto f = FindAsset(fs, novel_id, asset_id, false);
  if (!f && FileStore::ValidID(novel_id) && FileStore::ValidID(asset_id) && !fs.WritingOnThisThread()) {
    // A type change writes the new file before it removes the old one: a look that passed the
    // new folder before the write and the old one after the removal found neither, and one that
    // read a copy being removed failed on it. Looked for again while no type change runs, the
    // answer is the asset as it is after the change.
    FileStore::RecordHold steady(fs, novel_id, FileStore::RecordKind::kAsset, asset_id,
                                 FileStore::RecordHold::Mode::kShared);
    f = FindAsset(fs, novel_id, asset_id, false);
  }
  if (!f) return std::unexpected(f.error());
  return std::move(f->asset);
}

util::Result<Asset> GetAssetLocked(FileStore& fs, const std::string& novel_id, const std::string& asset_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  auto f = FindAsset(fs, novel_id, asset_id, true);
  if (!f) return std::unexpected(f.error());
  return std::move(f->asset);
}

std::vector<Asset> GetAssetsByIDs(FileStore& fs, const std::string& novel_id, const std::vector<std::string>& ids) {
  std::vector<Asset> out;
  for (const auto& id : ids) {
    if (auto a = GetAsset(fs, novel_id, id)) out.push_back(std::move(*a));
  }
  return out;
}

util::Result<std::vector<Asset>> ListAssetsByActiveStatus(FileStore& fs, const std::string& novel_id, bool active) {
  auto list = ListAssets(fs, novel_id);
  if (!list) return std::unexpected(list.error());
  std::erase_if(*list, [&](const Asset& a) { return a.is_active != active; });
  return list;
}

// ---------------------------------------------------------------- writing

util::Status WriteAssetLocked(FileStore& fs, const Asset& asset, const util::WriteContext& ctx) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, asset.novel_id);
  if (!FileStore::ValidID(asset.novel_id)) return util::Fail("invalid novel id: " + asset.novel_id);
  if (!FileStore::ValidID(asset.id)) return util::Fail("invalid asset id: " + asset.id);
  return WriteAssetFile(GetAssetPath(fs, asset.novel_id, asset.type, asset.id), asset, ctx);
}

util::Status CreateAssetLocked(FileStore& fs, Asset& asset, const util::WriteContext& ctx) {
  if (asset.id.empty()) {
    asset.id = GenerateID();
  } else if (FileStore::ValidID(asset.novel_id) && FileStore::ValidID(asset.id)) {
    // An id of the caller's may be in another type folder already: that makes two copies.
    const std::string base = GetAssetsPath(fs, asset.novel_id);
    if (CopiesOf(base, asset.id + ".md").paths.size() > 0) KnownCopies::Get().Add(base, asset.id + ".md");
  }
  util::Time now = util::Time::Now();
  asset.created_at = now;
  asset.updated_at = now;
  return WriteAssetLocked(fs, asset, ctx);
}

util::Status CreateAsset(FileStore& fs, Asset& asset, const util::WriteContext& ctx) {
  if (!FileStore::ValidID(asset.novel_id)) return util::Fail("invalid novel id: " + asset.novel_id);
  // A novel deleted meanwhile gets no asset (its folder would come back without the novel).
  return WithNovelThere(fs, asset.novel_id, [&] { return CreateAssetLocked(fs, asset, ctx); });
}

util::Status UpdateAssetLocked(FileStore& fs, Asset& asset, const util::WriteContext& ctx) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, asset.novel_id);
  auto stored = FindAsset(fs, asset.novel_id, asset.id, true);
  if (!stored) return std::unexpected(stored.error());
  asset.created_at = stored->asset.created_at;
  asset.updated_at = util::Time::Now();
  const std::string path = GetAssetPath(fs, asset.novel_id, asset.type, asset.id);
  if (path != stored->path) stored->leftovers.push_back(stored->path);
  std::erase(stored->leftovers, path);
  // The new file is written before the old one goes: a cut in between leaves two copies, of which
  // the new one is the newer, and the next write or the next start removes the other. They are
  // known to be two from before the new file is made until the old one is gone.
  if (!stored->leftovers.empty()) KnownCopies::Get().Add(stored->base, stored->name);
  if (auto st = WriteAssetFile(path, asset, ctx); !st) {
    // A failed write takes its new file back. When even that fails, in a new type folder, the new
    // file stands as the asset's newest copy (so it reads and lists, here and after a restart):
    // the change is answered as made. The older copy stays, as the new file's name may not last,
    // and goes at the next write or start.
    if (path == stored->path || !NewestCopyIs(stored->base, stored->name, path, asset)) return st;
    util::LogLine("Warning: the type change of asset " + asset.id + " stands though its write failed (" +
                  st.error().message + "): its older copy stays until the next write or start");
    return {};
  }
  // The new copy stands from here: one that cannot be removed is known as the older one, and goes
  // at the next write or start.
  if (auto st = RemoveLeftovers(*stored); !st) {
    util::LogLine("Warning: an older copy of asset " + asset.id +
                  " stays until the next write or start: " + st.error().message);
  }
  return {};
}

util::Status UpdateAsset(FileStore& fs, Asset& asset) {
  if (!FileStore::ValidID(asset.novel_id)) return std::unexpected(AssetNotFound(asset.id));
  // The record given may name another type: the file may move to another type folder.
  FileStore::RecordHold moving(fs, asset.novel_id, FileStore::RecordKind::kAsset, asset.id,
                               FileStore::RecordHold::Mode::kExclusive);
  return fs.WithNovelLock(asset.novel_id, [&] { return UpdateAssetLocked(fs, asset); });
}

util::Status DeleteAssetLocked(FileStore& fs, const std::string& novel_id, const std::string& asset_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  auto stored = FindAsset(fs, novel_id, asset_id, true);
  if (!stored) return std::unexpected(stored.error());
  // Every copy goes: an older one left behind would bring the asset back. The older ones go
  // first, so that until the last removal the asset is as it was.
  if (auto st = RemoveLeftovers(*stored); !st) return st;
  return util::RemoveFile(stored->path);
}

util::Status DeleteAsset(FileStore& fs, const std::string& novel_id, const std::string& asset_id) {
  if (!FileStore::ValidID(novel_id)) return std::unexpected(AssetNotFound(asset_id));
  return fs.WithNovelLock(novel_id, [&] { return DeleteAssetLocked(fs, novel_id, asset_id); });
}

void SettleAssetCopies(FileStore& fs) {
  const std::string data_path = fs.GetDataPath();
  auto novels = ReadDirSorted(FileStore::NovelsPathIn(data_path));
  if (!novels) return;
  for (const auto& novel : *novels) {
    if (!novel.is_dir || !FileStore::ValidID(novel.name)) continue;
    const std::string base = util::JoinPath({FileStore::NovelPathIn(data_path, novel.name), "assets"});
    std::map<std::string, int> seen;  // in how many type folders each file is
    bool whole = true;
    for (const auto& folder : AssetFolders()) {
      auto names = MarkdownFilesIn(util::JoinPath({base, folder}));
      if (!names) {
        if (!names.error().IsNotExist()) whole = false;
        continue;
      }
      for (auto& name : *names) ++seen[name];
    }
    std::vector<std::string> unsettled;  // the files still in more than one type folder
    for (const auto& [name, count] : seen) {
      if (count < 2) continue;
      const Copies copies = CopiesOf(base, name);
      if (copies.untimed) {
        util::LogLine("Warning: an asset's copies are all kept, one of them cannot be placed in time: " +
                      copies.unreadable_path + " has no updated_at");
        unsettled.push_back(name);
        continue;
      }
      if (copies.unreadable) {
        util::LogLine("Warning: an asset's copies are all kept, one of them cannot be read: " +
                      copies.unreadable_path + ": " + copies.unreadable->message);
        unsettled.push_back(name);
        continue;
      }
      for (const auto& older : copies.Others()) {
        auto st = util::RemoveFile(older);
        if (st) {
          util::LogLine("Finished the type change of asset " + name.substr(0, name.size() - 3) +
                        ": removed its older copy " + older);
        } else if (!st.error().IsNotExist()) {
          util::LogLine("Warning: failed to remove an older copy of an asset: " + st.error().message);
          unsettled.push_back(name);
          break;
        }
      }
    }
    // A folder whose type folders could not all be read is looked through by its first listing.
    if (whole) KnownCopies::Get().LookedThrough(base, unsettled, true);
  }
}

util::Status BatchActivateAssets(FileStore& fs, const std::string& novel_id, const std::vector<std::string>& ids) {
  return SetActive(fs, novel_id, ids, true);
}

util::Status BatchDeactivateAssets(FileStore& fs, const std::string& novel_id, const std::vector<std::string>& ids) {
  return SetActive(fs, novel_id, ids, false);
}

// ---------------------------------------------------------------- history entries

std::string EncodeHistoricalIndexes(const std::vector<HistoricalIndex>& list) {
  std::string out;
  auto put = [&](bool first_of_item, std::string_view key, const std::string& value) {
    FrontMatter one = FrontMatter::object();
    one[std::string(key)] = value;
    auto text = EncodeFrontMatter(one);
    std::string encoded = text ? *text : std::string(key) + ": " + util::json::Quote(value) + "\n";
    size_t start = 0;
    bool first_line = true;
    while (start < encoded.size()) {
      size_t nl = encoded.find('\n', start);
      if (nl == std::string::npos) nl = encoded.size();
      std::string_view line(encoded.data() + start, nl - start);
      if (first_line && first_of_item) {
        out += "- ";
      } else if (!line.empty()) {
        out += "  ";
      }
      out.append(line);
      out.push_back('\n');
      first_line = false;
      start = nl + 1;
    }
  };
  // Each entry's keys in table order, the texts as the front-matter writer gives them, the time
  // plain with its fraction of a second.
  for (const auto& h : list) {
    bool first = true;
    for (const auto& f : fields::HistoricalIndexFields()) {
      if (auto text = std::get_if<std::string HistoricalIndex::*>(&f.member)) {
        put(first, f.key, h.**text);
      } else if (auto time = std::get_if<util::Time HistoricalIndex::*>(&f.member)) {
        out += (first ? "- " : "  ") + std::string(f.key) + ": " + (h.**time).FormatNano() + "\n";
      }
      first = false;
    }
  }
  return out;
}

util::Result<std::vector<HistoricalIndex>> DecodeHistoricalIndexes(std::string_view text) {
  std::vector<HistoricalIndex> out;
  if (util::utf8::TrimSpace(text).empty()) return out;
  // Read the list as the value of one key of a mapping, by indenting every line.
  std::string doc = "items:\n";
  doc.reserve(text.size() + text.size() / 16 + 16);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty()) doc += "  ";
    doc.append(line);
    doc.push_back('\n');
    start = nl + 1;
  }
  auto parsed = yaml::ReadMapping(doc);
  if (!parsed) return std::unexpected(parsed.error());
  FrontMatter& fm = *parsed;
  auto it = fm.find("items");
  if (it == fm.end() || it->is_null()) return out;
  if (!it->is_array()) return util::Fail("historical indexes: not a list");
  for (auto& e : *it) {
    if (e.is_null()) continue;
    if (!e.is_object()) return util::Fail("historical indexes: an entry is not a map");
    HistoricalIndex h;
    fields::Decode(fields::HistoricalIndexFields(), e, h);
    out.push_back(std::move(h));
  }
  return out;
}

// ---------------------------------------------------------------- history detail files

std::string GetHistoricalDetailPath(const FileStore&, std::string_view novel_id, std::string_view asset_id,
                                    std::string_view chapter_id) {
  return util::JoinPath(
      {"novels", novel_id, "assets", "history", std::string(asset_id) + "_" + std::string(chapter_id) + ".md"});
}

util::Result<util::PendingWrite> StartHistoricalDetail(FileStore& fs, const std::string& novel_id,
                                                       const std::string& asset_id,
                                                       const HistoricalDetail& detail) {
  if (!FileStore::ValidID(novel_id)) return util::Fail("invalid novel id: " + novel_id);
  if (!FileStore::ValidID(asset_id)) return util::Fail("invalid asset id: " + asset_id);
  if (!FileStore::ValidID(detail.chapter_id)) return util::Fail("invalid chapter id: " + detail.chapter_id);
  const std::string dir = util::JoinPath({GetAssetsPath(fs, novel_id), "history"});
  (void)util::MakeDirs(dir, 0755);
  FrontMatter fm = fields::Encode(fields::HistoricalDetailFields(), detail);
  return StartMarkdownFile(util::JoinPath({dir, asset_id + "_" + detail.chapter_id + ".md"}), fm,
                           detail.detail);
}

util::Status WriteHistoricalDetail(FileStore& fs, const std::string& novel_id, const std::string& asset_id,
                                   const HistoricalDetail& detail) {
  auto write = StartHistoricalDetail(fs, novel_id, asset_id, detail);
  if (!write) return util::Fail(write.error());
  return write->Finish();
}

util::Result<HistoricalDetail> ReadHistoricalDetail(FileStore& fs, const std::string& novel_id,
                                                    const std::string& asset_id, const std::string& chapter_id) {
  const std::string name = asset_id + "_" + chapter_id + ".md";
  if (!FileStore::ValidID(novel_id) || !FileStore::ValidID(asset_id) || !FileStore::ValidID(chapter_id)) {
    return util::Fail(util::Error::Sys("open", name, ENOENT));
  }
  auto parsed = ParseMarkdownFile(util::JoinPath({GetAssetsPath(fs, novel_id), "history", name}));
  if (!parsed) return std::unexpected(parsed.error());
  HistoricalDetail d;
  fields::Decode(fields::HistoricalDetailFields(), parsed->front_matter, d);
  d.detail = std::string(util::utf8::TrimSpace(parsed->body));
  return d;
}

}  // namespace filestore
