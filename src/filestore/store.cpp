#include "filestore/store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "filestore/assets.h"
#include "filestore/chapter_index.h"
#include "filestore/recovery.h"
#include "filestore/save_group.h"
#include "filestore/stale_totals.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/process.h"

namespace filestore {
namespace {

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir) {
    return res->pw_dir;
  }
  return "";
}

std::string ConfigPathIn(const std::string& data_path) { return util::JoinPath({data_path, "config.json"}); }

}  // namespace

FileStore::FileStore()
    : chapter_indexes_(std::make_unique<ChapterIndexes>()),
      save_groups_(std::make_unique<SaveGroups>()),
      totals_marks_(std::make_unique<TotalsMarks>()) {}
FileStore::~FileStore() = default;

util::Result<std::unique_ptr<FileStore>> FileStore::Open(const std::string& data_path) {
  return Open(data_path, util::FolderLock());
}

util::Result<std::unique_ptr<FileStore>> FileStore::Open(const std::string& data_path,
                                                         util::FolderLock lock) {
  auto fs = Build(data_path, std::move(lock));
  if (fs) MendAtOpen(**fs);
  return fs;
}

util::Result<std::unique_ptr<FileStore>> FileStore::Build(const std::string& data_path,
                                                          util::FolderLock lock) {
  std::unique_ptr<FileStore> fs(new FileStore());
  // Nobody else sees the store yet; the lock is taken for the analysis' sake.
  util::WriterLock g(fs->mu_);
  fs->data_path_ = data_path;
  if (auto st = util::MakeDirs(data_path, 0755); !st) {
    return util::Fail(st.error().Wrap("failed to create data directory"));
  }
  // Before anything in the folder is read or changed: another server may be at work there.
  if (!lock.Held()) {
    auto taken = util::FolderLock::Take(data_path);
    if (!taken) return util::Fail(taken.error());
    lock = std::move(*taken);
  }
  fs->folder_lock_ = std::move(lock);
  if (auto st = util::MakeDirs(NovelsPathIn(data_path), 0755); !st) {
    return util::Fail(st.error().Wrap("failed to create novels directory"));
  }
  RemoveTempFilesOfDeadWriters(data_path);
  if (!util::PathExists(ConfigPathIn(data_path))) {
    AppConfig c;
    c.version = "1.0.5";
    c.dataPath = data_path;
    c.providers = std::vector<AIProvider>{};
    c.generationConfig = DefaultGenerationConfig();
    c.autoUpdateAssets = true;
    fs->config_ = std::move(c);
    if (auto st = fs->SaveConfigLocked(); !st)
      return util::Fail(st.error().Wrap("failed to save initial config"));
  } else {
    if (auto st = fs->LoadConfigLocked(); !st) return util::Fail(st.error().Wrap("failed to load config"));
  }
  return fs;
}

namespace {

// The files that earlier builds wrote through temporary files named without the marker
// (".<name>.tmp-<pid>-<n>"): a leftover of theirs is told from a writer's own file by the name it
// was written for being one of the store's own.
bool StoreFileName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"content.md",      "meta.md",          "skeleton.md",
                                                "config.json",     "intent.json",      "style_features.md",
                                                "auth_session.json", "ai_logs.jsonl.count"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The process id of the write whose temporary file this is, or 0 when the name is not one the
// store makes (or made) and can tell from a writer's.
long TempFileWriter(std::string_view name) {
  const util::TempName t = util::ReadTempName(name);
  switch (t.form) {
    case util::TempName::Form::kMarked:
      return t.pid;
    case util::TempName::Form::kUnmarked:
      return StoreFileName(t.target) ? t.pid : 0;
    case util::TempName::Form::kNone:
      break;
  }
  return 0;
}

}  // namespace

void RemoveTempFilesOfDeadWriters(const std::string& data_path, bool below) {
  const long long boot = util::BootTime();
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(data_path, std::filesystem::directory_options::none, ec),
      end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!below) it.disable_recursion_pending();
    if (!it->is_regular_file(ec)) continue;
    long pid = TempFileWriter(it->path().filename().native());
    if (pid <= 0) continue;
    // A leftover when no running process of that id can have written it: none runs, or the one that
    // runs (this one included: a server restarted in a container is process 1 again) started after
    // the file was last written. A writer that runs and started before may be renaming it now.
    auto started = util::ProcessStartedAt(pid, boot);
    if (started) {
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0) continue;
      long long written = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
      if (*started == 0 || written >= *started) continue;
    }
    std::error_code rm;
    if (std::filesystem::remove(it->path(), rm)) {
      util::LogLine("Removed the temporary file of an interrupted write (process " + std::to_string(pid) +
                    "): " + it->path().native());
    } else if (rm) {
      util::LogLine("Warning: failed to remove the temporary file " + it->path().native() + ": " + rm.message());
    }
  }
}

util::Status FileStore::LoadConfigLocked() {
  auto text = util::ReadFile(ConfigPathIn(data_path_));
  if (!text) return util::Fail(text.error());
  auto cfg = DecodeConfig(*text);
  if (!cfg) return util::Fail(cfg.error());
  config_ = std::move(*cfg);
  config_.autoUpdateAssets = true;
  return {};
}

util::Status FileStore::SaveConfigLocked() const { return SaveConfigIn(data_path_, config_); }

util::Status FileStore::SaveConfigIn(const std::string& data_path, const AppConfig& config) {
  // The file holds API keys: owner only, also when it existed with a looser mode.
  return util::WriteFileAtomic(ConfigPathIn(data_path), EncodeConfig(config), 0600);
}

AppConfig FileStore::GetConfig() const {
  util::ReaderLock g(mu_);
  return config_;
}

void FileStore::ReadConfig(const std::function<void(const AppConfig&)>& fn) const {
  util::ReaderLock g(mu_);
  fn(config_);
}

util::Status FileStore::UpdateConfig(const std::function<util::Status(AppConfig&)>& fn) {
  util::WriterLock g(mu_);
  AppConfig before = config_;
  auto st = fn(config_);
  if (!st) {
    config_ = std::move(before);
    return st;
  }
  st = SaveConfigLocked();
  if (!st) {
    config_ = std::move(before);
    PutConfigFileBackLocked();
  }
  return st;
}

void FileStore::PutConfigFileBackLocked() const {
  // A save that fails after its rename (the folder's sync) has put the new file in place: the
  // file is written again as the configuration in memory holds it, synced. A save that failed
  // before it left the file as it was, and nothing is written.
  auto on_disk = util::ReadFile(ConfigPathIn(data_path_));
  if (on_disk && *on_disk == EncodeConfig(config_)) return;
  if (auto st = SaveConfigLocked(); !st) {
    util::LogLine("Warning: failed to put config.json back after a failed save: " + st.error().message);
  }
}

util::Status FileStore::SaveConfig() {
  util::WriterLock g(mu_);
  return SaveConfigLocked();
}

std::string FileStore::GetDataPath() const {
  util::ReaderLock g(mu_);
  return data_path_;
}

std::string FileStore::NovelsPathIn(const std::string& data_path) {
  return util::JoinPath({data_path, "novels"});
}

std::string FileStore::NovelPathIn(const std::string& data_path, std::string_view novel_id) {
  return util::JoinPath({data_path, "novels", novel_id});
}

std::string FileStore::GetNovelsPath() const { return NovelsPathIn(GetDataPath()); }

std::string FileStore::GetNovelPath(std::string_view novel_id) const {
  return NovelPathIn(GetDataPath(), novel_id);
}

bool FileStore::ValidID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.size() > kMaxIDBytes) return false;
  return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::mutex& FileStore::NovelLock(const std::string& novel_id) {
  util::MutexLock g(novel_lock_mu_);
  auto& slot = novel_locks_[novel_id];
  if (!slot) slot = std::make_unique<NovelMutex>();
  slot->kept = true;
  return slot->mu;
}

namespace {

// The novels' mutexes this thread holds through NovelHolds: the id points into the hold, which
// lives as long as the entry. The list keeps its room, so a hold allocates nothing here.
std::vector<std::pair<const FileStore*, const std::string*>>& NovelsHeldHere() {
  thread_local std::vector<std::pair<const FileStore*, const std::string*>> held;
  return held;
}

}  // namespace

FileStore::NovelHold::NovelHold(const FileStore& fs, const std::string& novel_id) : fs_(fs), id_(novel_id) {
  {
    util::MutexLock g(fs_.novel_lock_mu_);
    auto& slot = fs_.novel_locks_[id_];
    if (!slot) slot = std::make_unique<NovelMutex>();
    ++slot->users;  // counted before the wait, so that nobody drops the mutex meanwhile
    slot_ = slot.get();
    mu_ = &slot->mu;
  }
  if (!mu_->try_lock()) {
    fs_.Reached(TestPoint::kHoldWaits);
    mu_->lock();
  }
  NovelsHeldHere().emplace_back(&fs_, &id_);
}

FileStore::NovelHold::~NovelHold() {
  // Whether the novel is there decides whether its mutex stays once nobody uses it: an id that
  // names no novel keeps nothing. Looked at once per novel, while the mutex is still held (the
  // entry cannot go meanwhile), and outside the lock of the map, so a slow disk stalls no other
  // novel.
  auto& held = NovelsHeldHere();
  if (auto mine = std::find(held.begin(), held.end(), std::pair<const FileStore*, const std::string*>(&fs_, &id_));
      mine != held.end()) {
    held.erase(mine);
  }
  NovelMutex* m = slot_;
  if (!m->there.load(std::memory_order_relaxed) && ValidID(id_) &&
      util::PathExists(util::JoinPath({fs_.GetNovelPath(id_), "meta.md"}))) {
    m->there.store(true, std::memory_order_relaxed);
  }
  mu_->unlock();
  util::MutexLock g(fs_.novel_lock_mu_);
  auto it = fs_.novel_locks_.find(id_);
  if (it == fs_.novel_locks_.end()) return;
  if (--m->users == 0 && !m->kept && (m->forget || !m->there.load(std::memory_order_relaxed))) {
    fs_.novel_locks_.erase(it);
  }
}

void FileStore::ForgetNovelLock(const std::string& novel_id) {
  util::MutexLock g(novel_lock_mu_);
  auto it = novel_locks_.find(novel_id);
  if (it == novel_locks_.end()) return;
  if (it->second->users == 0) {
    if (!it->second->kept) novel_locks_.erase(it);
  } else {
    it->second->forget = true;
  }
}

void FileStore::ForgetUnusedNovelLocks() {
  util::MutexLock g(novel_lock_mu_);
  std::erase_if(novel_locks_, [](const auto& e) { return e.second->users == 0 && !e.second->kept; });
}

bool FileStore::HasNovelLock(const std::string& novel_id) const {
  util::MutexLock g(novel_lock_mu_);
  return novel_locks_.count(novel_id) > 0;
}

int FileStore::NovelLockUsers(const std::string& novel_id) const {
  util::MutexLock g(novel_lock_mu_);
  auto it = novel_locks_.find(novel_id);
  return it == novel_locks_.end() ? 0 : it->second->users;
}

bool FileStore::NovelLockHeld(const std::string& novel_id) const {
  util::MutexLock g(novel_lock_mu_);
  auto it = novel_locks_.find(novel_id);
  if (it == novel_locks_.end()) return false;
  // glibc's default mutex reports a held mutex as busy to every thread, its holder included.
  if (!it->second->mu.try_lock()) return true;
  it->second->mu.unlock();
  return false;
}

void CheckNovelLocked(const FileStore& fs, const std::string& novel_id, const char* function) {
  // Most callers hold the mutex on this thread: that is looked up here, without a lock. The
  // chapter appender's writers run under the mutex their caller's thread holds, and a few callers
  // lock it themselves (FileStore::NovelLock): for them the store is asked.
  for (const auto& [store, id] : NovelsHeldHere()) {
    if (store == &fs && *id == novel_id) return;
  }
  if (!FileStore::ValidID(novel_id) || fs.NovelLockHeld(novel_id)) return;
  util::WriteStderr(std::string(function) + " called without the mutex of novel " + novel_id + "\n");
  std::abort();
}

util::Status FileStore::WithNovelLock(const std::string& novel_id, const std::function<util::Status()>& op) {
  util::DeferLogScope logs;  // what op logs goes out once the mutex is let go
  WriteHold writing(*this);
  NovelHold g(*this, novel_id);
  return op();
}

namespace {

// The write holds this thread has of each store: only the first one waits and counts.
int& HoldsOf(const FileStore* fs) {
  thread_local std::vector<std::pair<const FileStore*, int>> holds;
  for (auto& [store, n] : holds) {
    if (store == fs) return n;
  }
  std::erase_if(holds, [](const auto& h) { return h.second == 0; });
  return holds.emplace_back(fs, 0).second;
}

}  // namespace

FileStore::WriteHold::WriteHold(const FileStore& fs) : fs_(fs) {
  int& mine = HoldsOf(&fs_);
  if (mine++ > 0) return;
  util::UniqueLock g(fs_.writes_mu_);
  fs_.writes_cv_.wait(g.Native(), [&] {
    fs_.writes_mu_.AssertHeld();
    return !fs_.changing_ && fs_.changes_waiting_ == 0;
  });
  ++fs_.writes_in_flight_;
}

FileStore::WriteHold::~WriteHold() {
  if (--HoldsOf(&fs_) > 0) return;
  util::MutexLock g(fs_.writes_mu_);
  if (--fs_.writes_in_flight_ == 0) fs_.writes_cv_.notify_all();
}

FileStore::FolderChange::FolderChange(const FileStore& fs) : fs_(fs) {
  // A change asked for by a thread that is writing itself waits only for the others.
  const int own = HoldsOf(&fs_) > 0 ? 1 : 0;
  util::UniqueLock g(fs_.writes_mu_);
  ++fs_.changes_waiting_;
  if (fs_.changing_ || fs_.writes_in_flight_ != own) {
    g.unlock();
    fs_.Reached(FileStore::TestPoint::kChangeWaits);
    g.lock();
  }
  fs_.writes_cv_.wait(g.Native(), [&] {
    fs_.writes_mu_.AssertHeld();
    return !fs_.changing_ && fs_.writes_in_flight_ == own;
  });
  --fs_.changes_waiting_;
  fs_.changing_ = true;
}

FileStore::FolderChange::~FolderChange() {
  util::MutexLock g(fs_.writes_mu_);
  fs_.changing_ = false;
  fs_.writes_cv_.notify_all();
}

namespace {

std::string RecordKey(const std::string& novel_id, FileStore::RecordKind kind, const std::string& id) {
  std::string key;
  key.reserve(novel_id.size() + id.size() + 3);
  key += novel_id;
  key += '\0';
  key += static_cast<char>('0' + static_cast<int>(kind));
  key += '\0';
  key += id;
  return key;
}

// The records this thread holds, in the order it took them: the key points into the hold, which
// lives as long as the entry. The list keeps its room, so a hold allocates nothing here.
struct HeldRecord {
  const FileStore* fs;
  const std::string* key;
  FileStore::RecordKind kind;
  FileStore::RecordHold::Mode mode;
};
std::vector<HeldRecord>& RecordsHeldHere() {
  thread_local std::vector<HeldRecord> held;
  return held;
}

const char* KindName(FileStore::RecordKind kind) {
  switch (kind) {
    case FileStore::RecordKind::kNovel:
      return "novel";
    case FileStore::RecordKind::kVolume:
      return "volume";
    case FileStore::RecordKind::kChapter:
      return "chapter";
    case FileStore::RecordKind::kAsset:
      return "asset";
  }
  return "record";
}

// The record's id as its key holds it (after the novel id and the kind).
std::string_view IdOfKey(const std::string& key) {
  size_t at = key.find('\0');
  at = at == std::string::npos ? std::string::npos : key.find('\0', at + 1);
  return at == std::string::npos ? std::string_view(key) : std::string_view(key).substr(at + 1);
}

[[noreturn]] void HoldRuleBroken(const std::string& what) {
  util::WriteStderr(what + "\n");
  std::abort();
}

}  // namespace

bool FileStore::WritingOnThisThread() const { return HoldsOf(this) > 0; }

FileStore::RecordHold::RecordHold(const FileStore& fs, const std::string& novel_id, RecordKind kind,
                                  const std::string& id, Mode mode)
    : fs_(fs), key_(RecordKey(novel_id, kind, id)), mode_(mode) {
  auto& held = RecordsHeldHere();
  // The order of holds, checked in every build: a thread takes its holds before any write hold,
  // kinds in the order novel, volume, chapter, asset, at most one of each, and a record it holds
  // again no stronger than it holds it. Two threads that took holds otherwise could each wait
  // for the other; a hold taken again that would need more than the thread has would not get it.
  for (const auto& h : held) {
    if (h.fs != &fs_) continue;
    if (*h.key == key_) {
      if (h.mode == Mode::kShared && mode_ == Mode::kExclusive) {
        HoldRuleBroken(std::string("an exclusive hold asked for a ") + KindName(kind) +
                       " that this thread holds shared: " + id);
      }
      again_ = true;
      return;
    }
  }
  for (const auto& h : held) {
    if (h.fs != &fs_ || h.kind < kind) continue;
    HoldRuleBroken(std::string("a hold of ") + KindName(kind) + " " + id + " asked out of order: this thread holds " +
                   KindName(h.kind) + " " + std::string(IdOfKey(*h.key)));
  }
  // A write hold taken first could wait for a data-folder change that waits for this thread,
  // while the change holding the record waits for the folder change.
  if (fs_.WritingOnThisThread()) {
    HoldRuleBroken("a record hold taken while this thread holds a write of the store: " + id);
  }
  util::UniqueLock g(fs_.record_mu_);
  auto& slot = fs_.record_gates_[key_];
  if (!slot) slot = std::make_unique<RecordGate>();
  RecordGate& gate = *slot;
  ++gate.users;
  const bool exclusive = mode_ == Mode::kExclusive;
  // A shared hold also waits while an exclusive one waits.
  auto free = [&] { return !gate.exclusive && (exclusive ? gate.shared == 0 : gate.exclusive_waiting == 0); };
  if (!free()) {
    if (exclusive) ++gate.exclusive_waiting;
    g.unlock();
    fs_.Reached(TestPoint::kHoldWaits);
    g.lock();
    gate.cv.wait(g.Native(), free);
    if (exclusive) --gate.exclusive_waiting;
  }
  if (exclusive) {
    gate.exclusive = true;
  } else {
    ++gate.shared;
  }
  held.push_back(HeldRecord{&fs_, &key_, kind, mode_});
}

FileStore::RecordHold::~RecordHold() {
  if (again_) return;
  auto& held = RecordsHeldHere();
  auto mine = std::find_if(held.begin(), held.end(), [&](const HeldRecord& h) { return h.key == &key_; });
  if (mine != held.end()) held.erase(mine);
  util::MutexLock g(fs_.record_mu_);
  auto it = fs_.record_gates_.find(key_);
  if (it == fs_.record_gates_.end()) return;
  RecordGate& gate = *it->second;
  if (mode_ == Mode::kExclusive) {
    gate.exclusive = false;
  } else {
    --gate.shared;
  }
  if (--gate.users == 0) {
    fs_.record_gates_.erase(it);
  } else {
    gate.cv.notify_all();
  }
}

int FileStore::RecordHoldUsers(const std::string& novel_id, RecordKind kind, const std::string& id) const {
  util::MutexLock g(record_mu_);
  auto it = record_gates_.find(RecordKey(novel_id, kind, id));
  return it == record_gates_.end() ? 0 : it->second->users;
}

size_t FileStore::RecordHoldsKept() const {
  util::MutexLock g(record_mu_);
  return record_gates_.size();
}

util::Result<std::string> FileStore::GetStyleFeatures(const std::string& novel_id) const {
  if (!ValidID(novel_id)) return std::string();
  // Read again only when the file changed.
  return RememberedStyleNotes(*this, GetNovelPath(novel_id));
}

util::Status FileStore::SaveStyleFeatures(const std::string& novel_id, std::string_view text) const {
  std::string novel_dir = GetNovelPath(ValidID(novel_id) ? novel_id : std::string_view("\x01invalid"));
  std::string path = util::JoinPath({novel_dir, "style_features.md"});
  if (!ValidID(novel_id)) return util::Fail(util::Error::Sys("open", path, ENOENT));
  WriteHold writing(*this);
  struct stat left {};
  auto st = util::WriteFileAtomic(path, text, 0644, &left);
  NoteStyleNotesWritten(*this, novel_dir, st ? StampOf(left) : FileStamp{});
  return st;
}

std::string FileStore::LastDataPathFile() {
  std::string home = HomeDir();
  if (home.empty()) home = ".";
  return util::JoinPath({home, ".config", "quillory", "quillory-last-data-path"});
}

util::Status FileStore::WriteLastDataPath(const std::string& path) {
  std::string file = LastDataPathFile();
  std::string dir = file.substr(0, file.rfind('/'));
  if (auto st = util::MakeDirs(dir, 0755); !st) {
    return util::Fail(st.error().Wrap("failed to create config dir for last-data-path"));
  }
  if (auto st = util::WriteFileAtomic(file, path, 0644); !st) {
    return util::Fail(st.error().Wrap("failed to save last data path"));
  }
  return {};
}

void FileStore::SaveLastDataPath(const std::string& path) {
  if (auto st = WriteLastDataPath(path); !st) util::LogLine("Warning: " + st.error().message);
}

std::string FileStore::LoadLastDataPath() {
  auto text = util::ReadFile(LastDataPathFile());
  if (!text) return "";
  return *text;
}

}  // namespace filestore
