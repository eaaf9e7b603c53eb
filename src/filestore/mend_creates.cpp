#include "filestore/mend_creates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "filestore/chapter_index.h"
#include "filestore/novels.h"
#include "filestore/volumes.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/unique_fd.h"

namespace filestore {

namespace {

struct Entry {
  std::string name;
  unsigned char type;  // d_type (DT_UNKNOWN resolved)
};

// The entries of an open folder (without "." and ".."); false when it cannot be read.
bool Entries(int dir_fd, std::vector<Entry>& out) {
  out.clear();
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    out.push_back({std::move(name), type});
  }
  const bool ok = errno == 0;
  ::closedir(d);
  return ok;
}

util::UniqueFd OpenDirAt(int dir_fd, const std::string& name) {
  return util::UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool HasEntry(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// True when the folder `name` in dir_fd holds nothing.
bool EmptyDirAt(int dir_fd, const std::string& name) {
  util::UniqueFd fd = OpenDirAt(dir_fd, name);
  if (!fd.Valid()) return false;
  std::vector<Entry> entries;
  return Entries(fd.Get(), entries) && entries.empty();
}

// True when the folder `name` in parent_fd holds nothing but the allowed subfolders; *subs gets
// those that are there.
bool OnlyFolders(int parent_fd, const std::string& name, std::initializer_list<const char*> allowed,
                 std::vector<std::string>* subs) {
  util::UniqueFd fd = OpenDirAt(parent_fd, name);
  if (!fd.Valid()) return false;
  std::vector<Entry> entries;
  if (!Entries(fd.Get(), entries)) return false;
  subs->clear();
  for (const Entry& e : entries) {
    const bool known = std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return e.name == a; });
    if (!known || e.type != DT_DIR) return false;
    subs->push_back(e.name);
  }
  return true;
}

// OnlyFolders, with each of those folders empty.
bool OnlyEmpty(int parent_fd, const std::string& name, std::initializer_list<const char*> allowed,
               std::vector<std::string>* subs) {
  if (!OnlyFolders(parent_fd, name, allowed, subs)) return false;
  util::UniqueFd fd = OpenDirAt(parent_fd, name);
  return fd.Valid() && std::all_of(subs->begin(), subs->end(), [&](const std::string& s) { return EmptyDirAt(fd.Get(), s); });
}

// Removes the folders `subs` inside `name`, then `name`, below `parent`, each only when it is empty
// (rmdir refuses any other): false when one stays.
bool RemoveHalfMade(const std::string& parent, const std::string& name, const std::vector<std::string>& subs) {
  const std::string dir = util::JoinPath({parent, name});
  for (const auto& s : subs) {
    if (::rmdir(util::JoinPath({dir, s}).c_str()) != 0 && errno != ENOENT) return false;
  }
  return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

void LogMend(const std::string& what, const util::Error& why) {
  util::LogLine("Warning: could not remove " + what + " that an interrupted create left: " + why.message);
}

struct Tally {
  int novels = 0, volumes = 0, chapters = 0;
};

// The chapter folders of one volume without "content.md", and their ids in its order.
void MendVolume(FileStore& fs, const std::string& novel_id, const std::string& volume_id, int volume_fd,
                Tally& tally) {
  util::UniqueFd chapters_fd = OpenDirAt(volume_fd, "chapters");
  if (!chapters_fd.Valid()) return;
  std::vector<Entry> entries;
  if (!Entries(chapters_fd.Get(), entries)) return;
  std::vector<std::pair<std::string, std::vector<std::string>>> half;
  for (const Entry& e : entries) {
    if (e.type != DT_DIR || !FileStore::ValidID(e.name)) continue;
    // One look per chapter: most have their file.
    if (HasEntry(chapters_fd.Get(), (e.name + "/content.md").c_str())) continue;
    std::vector<std::string> subs;
    if (!OnlyFolders(chapters_fd.Get(), e.name, {"snapshots"}, &subs)) continue;
    // An empty "snapshots" folder goes first (the removal is refused when it holds anything, and
    // the chapter folder then stays as it is, its id too); the chapter folder goes once its id has
    // left the order.
    if (!subs.empty() && ::unlinkat(chapters_fd.Get(), (e.name + "/snapshots").c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOENT) {
      continue;
    }
    half.emplace_back(e.name, std::vector<std::string>{});
  }
  if (half.empty()) return;
  const std::string chapters_dir = GetChaptersPath(fs, novel_id, volume_id);
  auto st = fs.WithNovelLock(novel_id, [&]() -> util::Status {
    auto vol = GetVolume(fs, novel_id, volume_id);
    if (!vol) return util::Fail(vol.error());
    std::set<std::string> ids;
    for (const auto& h : half) ids.insert(h.first);
    const size_t before = vol->chapter_orders.size();
    std::erase_if(vol->chapter_orders, [&](const std::string& id) { return ids.count(id) > 0; });
    if (vol->chapter_orders.size() != before) {
      if (auto w = WriteVolumeMetaLocked(fs, *vol); !w) return w;
    }
    int removed = 0;
    for (const auto& [name, subs] : half) {
      if (RemoveHalfMade(chapters_dir, name, subs)) ++removed;
      NoteChapterWritten(fs, novel_id, volume_id, name);
    }
    tally.chapters += removed;
    return util::SyncFolder(chapters_dir);
  });
  if (!st) LogMend("the chapter folders in " + chapters_dir, st.error());
}

void MendNovel(FileStore& fs, const std::string& novel_id, int novel_fd, Tally& tally) {
  util::UniqueFd volumes_fd = OpenDirAt(novel_fd, "volumes");
  if (!volumes_fd.Valid()) return;
  std::vector<Entry> entries;
  if (!Entries(volumes_fd.Get(), entries)) return;
  std::vector<std::pair<std::string, std::vector<std::string>>> half;
  for (const Entry& e : entries) {
    if (e.type != DT_DIR || !FileStore::ValidID(e.name)) continue;
    util::UniqueFd vol = OpenDirAt(volumes_fd.Get(), e.name);
    if (!vol.Valid()) continue;
    if (HasEntry(vol.Get(), "meta.md")) {
      MendVolume(fs, novel_id, e.name, vol.Get(), tally);
      continue;
    }
    std::vector<std::string> subs;
    if (OnlyEmpty(volumes_fd.Get(), e.name, {"chapters"}, &subs)) half.emplace_back(e.name, std::move(subs));
  }
  if (half.empty()) return;
  const std::string volumes_dir = GetVolumesPath(fs, novel_id);
  auto st = fs.WithNovelLock(novel_id, [&]() -> util::Status {
    auto novel = GetNovel(fs, novel_id);
    if (!novel) return util::Fail(novel.error());
    std::set<std::string> ids;
    for (const auto& h : half) ids.insert(h.first);
    const size_t before = novel->volume_orders.size();
    std::erase_if(novel->volume_orders, [&](const std::string& id) { return ids.count(id) > 0; });
    if (novel->volume_orders.size() != before) {
      if (auto w = WriteNovelMetaLocked(fs, *novel); !w) return w;
    }
    int removed = 0;
    for (const auto& [name, subs] : half) {
      if (RemoveHalfMade(volumes_dir, name, subs)) ++removed;
    }
    NoteVolumeFolderMade(fs, novel_id);
    tally.volumes += removed;
    return util::SyncFolder(volumes_dir);
  });
  if (!st) LogMend("the volume folders in " + volumes_dir, st.error());
}

}  // namespace

void MendCutCreates(FileStore& fs) {
  const std::string root = fs.GetNovelsPath();
  util::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.Valid()) return;
  std::vector<Entry> entries;
  if (!Entries(root_fd.Get(), entries)) return;
  Tally tally;
  bool novels_removed = false;
  for (const Entry& e : entries) {
    if (e.type != DT_DIR || !FileStore::ValidID(e.name)) continue;
    util::UniqueFd novel = OpenDirAt(root_fd.Get(), e.name);
    if (!novel.Valid()) continue;
    if (HasEntry(novel.Get(), "meta.md")) {
      MendNovel(fs, e.name, novel.Get(), tally);
      continue;
    }
    std::vector<std::string> subs;
    if (!OnlyEmpty(root_fd.Get(), e.name, {"volumes", "assets"}, &subs)) continue;
    if (RemoveHalfMade(root, e.name, subs)) {
      ++tally.novels;
      novels_removed = true;
    } else {
      LogMend("the novel folder " + util::JoinPath({root, e.name}), util::Error::Sys("rmdir", e.name, errno));
    }
  }
  if (novels_removed) {
    if (auto st = util::SyncFolder(root); !st) LogMend("novel folders", st.error());
  }
  if (tally.novels + tally.volumes + tally.chapters > 0) {
    util::LogLine("Removed what interrupted creates left: " + std::to_string(tally.novels) + " novel, " +
                  std::to_string(tally.volumes) + " volume and " + std::to_string(tally.chapters) +
                  " chapter folders without their record");
  }
}

}  // namespace filestore
