#include "filestore/mend_creates.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "filestore/chapter_index.h"
#include "filestore/novels.h"
#include "filestore/volumes.h"
#include "util/fileio.h"
#include "util/folder_entries.h"
#include "util/log.h"
#include "util/unique_fd.h"

namespace filestore {

namespace {

using util::EntryKind;
using util::FolderEntry;

// The entries of an open folder (without "." and ".."), each as what it is itself (a link is no
// folder); false when it cannot be read.
bool Entries(int dir_fd, std::vector<FolderEntry>& out) {
  auto read = util::ReadFolder(dir_fd, "");
  if (!read) return false;
  out = std::move(*read);
  return true;
}

// True when the folder has the entry, or its status cannot be taken (it may be there).
bool HasEntry(int dir_fd, const std::string& name) {
  auto kind = util::EntryAt(dir_fd, name);
  return !kind || *kind != EntryKind::kNone;
}

// True when the folder `name` in dir_fd holds nothing.
bool EmptyDirAt(int dir_fd, const std::string& name) {
  util::UniqueFd fd = util::OpenFolderAt(dir_fd, name);
  if (!fd.Valid()) return false;
  std::vector<FolderEntry> entries;
  return Entries(fd.Get(), entries) && entries.empty();
}

// True when the folder `name` in parent_fd holds nothing but the allowed subfolders; *subs gets
// those that are there.
bool OnlyFolders(int parent_fd, const std::string& name, std::initializer_list<const char*> allowed,
                 std::vector<std::string>* subs) {
  util::UniqueFd fd = util::OpenFolderAt(parent_fd, name);
  if (!fd.Valid()) return false;
  std::vector<FolderEntry> entries;
  if (!Entries(fd.Get(), entries)) return false;
  subs->clear();
  for (const FolderEntry& e : entries) {
    const bool known =
        std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return e.name == a; });
    if (!known || e.kind != EntryKind::kFolder) return false;
    subs->push_back(e.name);
  }
  return true;
}

// OnlyFolders, with each of those folders empty.
bool OnlyEmpty(int parent_fd, const std::string& name, std::initializer_list<const char*> allowed,
               std::vector<std::string>* subs) {
  if (!OnlyFolders(parent_fd, name, allowed, subs)) return false;
  util::UniqueFd fd = util::OpenFolderAt(parent_fd, name);
  return fd.Valid() && std::all_of(subs->begin(), subs->end(),
                                   [&](const std::string& s) { return EmptyDirAt(fd.Get(), s); });
}

// Removes the folders `subs` inside `name`, then `name`, in the folder `parent`, each only when
// it is empty (the removal refuses any other) and never through a link: the failure when one
// stays.
util::Status RemoveHalfMade(const std::string& parent, const std::string& name,
                            const std::vector<std::string>& subs) {
  util::UniqueFd parent_fd = util::OpenFolder(parent);
  if (!parent_fd.Valid()) {
    if (errno == ENOENT) return {};
    return util::Fail(util::Error::Sys("open", parent, errno));
  }
  if (!subs.empty()) {
    util::UniqueFd fd = util::OpenFolderAt(parent_fd.Get(), name);
    if (!fd.Valid()) {
      if (errno == ENOENT) return {};
      return util::Fail(util::Error::Sys("open", util::JoinPath({parent, name}), errno));
    }
    for (const auto& s : subs) {
      if (auto st = util::RemoveEmptyFolderAt(fd.Get(), s); !st) return st;
    }
  }
  return util::RemoveEmptyFolderAt(parent_fd.Get(), name);
}

void LogKept(const std::string& what, const std::string& dir, const char* record) {
  util::LogLine("Keeping the " + std::string(what) + " folder " + dir + ": it has no " + record +
                ", and is more than an interrupted create leaves");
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
  util::UniqueFd chapters_fd = util::OpenFolderAt(volume_fd, "chapters");
  if (!chapters_fd.Valid()) return;
  std::vector<FolderEntry> entries;
  if (!Entries(chapters_fd.Get(), entries)) return;
  std::vector<std::pair<std::string, std::vector<std::string>>> half;
  for (const FolderEntry& e : entries) {
    if (e.kind != EntryKind::kFolder || !FileStore::ValidID(e.name)) continue;
    // One look per chapter: most have their file.
    if (HasEntry(chapters_fd.Get(), e.name + "/content.md")) continue;
    std::vector<std::string> subs;
    const std::string dir = util::JoinPath({GetChaptersPath(fs, novel_id, volume_id), e.name});
    if (!OnlyFolders(chapters_fd.Get(), e.name, {"snapshots"}, &subs)) {
      LogKept("chapter", dir, "content.md");
      continue;
    }
    // An empty "snapshots" folder goes first (the removal is refused when it holds anything, and
    // the chapter folder then stays as it is, its id too); the chapter folder goes once its id has
    // left the order.
    if (!subs.empty()) {
      util::UniqueFd chapter_fd = util::OpenFolderAt(chapters_fd.Get(), e.name);
      if (!chapter_fd.Valid() || !util::RemoveEmptyFolderAt(chapter_fd.Get(), "snapshots")) {
        LogKept("chapter", dir, "content.md");
        continue;
      }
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
  util::UniqueFd volumes_fd = util::OpenFolderAt(novel_fd, "volumes");
  if (!volumes_fd.Valid()) return;
  std::vector<FolderEntry> entries;
  if (!Entries(volumes_fd.Get(), entries)) return;
  std::vector<std::pair<std::string, std::vector<std::string>>> half;
  for (const FolderEntry& e : entries) {
    if (e.kind != EntryKind::kFolder || !FileStore::ValidID(e.name)) continue;
    util::UniqueFd vol = util::OpenFolderAt(volumes_fd.Get(), e.name);
    if (!vol.Valid()) continue;
    if (HasEntry(vol.Get(), "meta.md")) {
      MendVolume(fs, novel_id, e.name, vol.Get(), tally);
      continue;
    }
    std::vector<std::string> subs;
    if (OnlyEmpty(volumes_fd.Get(), e.name, {"chapters"}, &subs)) {
      half.emplace_back(e.name, std::move(subs));
    } else {
      LogKept("volume", util::JoinPath({GetVolumesPath(fs, novel_id), e.name}), "meta.md");
    }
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
  // The novels folder as its path names it (a link the writer made for it is followed); nothing
  // below it is.
  util::UniqueFd root_fd = util::UniqueFd::Open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!root_fd.Valid()) return;
  std::vector<FolderEntry> entries;
  if (!Entries(root_fd.Get(), entries)) return;
  Tally tally;
  bool novels_removed = false;
  for (const FolderEntry& e : entries) {
    if (e.kind != EntryKind::kFolder || !FileStore::ValidID(e.name)) continue;
    util::UniqueFd novel = util::OpenFolderAt(root_fd.Get(), e.name);
    if (!novel.Valid()) continue;
    if (HasEntry(novel.Get(), "meta.md")) {
      MendNovel(fs, e.name, novel.Get(), tally);
      continue;
    }
    std::vector<std::string> subs;
    if (!OnlyEmpty(root_fd.Get(), e.name, {"volumes", "assets"}, &subs)) {
      // (The chat sessions of a novel whose deletion is recorded are gone by now: pending_change.h.)
      LogKept("novel", util::JoinPath({root, e.name}), "meta.md");
      continue;
    }
    if (auto st = RemoveHalfMade(root, e.name, subs); st) {
      ++tally.novels;
      novels_removed = true;
    } else {
      LogMend("the novel folder " + util::JoinPath({root, e.name}), st.error());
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
