/*
 * Replaces files so that a failed create can be undone, and undoes a volume whose creation failed.
 * A CommitFile is prepared with the new bytes and a copy of the old ones, then committed, and may
 * be taken back afterwards. What cannot be undone is logged, not returned.
 */
#include "filestore/create_commit.h"

#include <unistd.h>

#include <cerrno>

#include "filestore/chapter_index.h"
#include "filestore/novels.h"
#include "filestore/volumes.h"
#include "util/log.h"
#include "util/paths.h"

namespace filestore {

util::Result<CommitFile> CommitFile::Prepare(const std::string& path, std::string_view data, mode_t mode) {
  CommitFile f;
  f.path_ = path;
  f.mode_ = mode;
  auto old = util::ReadFile(path);
  // No old bytes means the file did not exist, and taking back then removes it. Any other read
  // failure stops here, before anything is replaced.
  if (old) {
    f.old_ = std::move(*old);
  } else if (!old.error().IsNotExist()) {
    return util::Fail(old.error());
  }
  auto file = util::PreparedFile::Prepare(path, data, mode, true);
  if (!file) return util::Fail(file.error());
  f.file_ = std::move(*file);
  return f;
}

util::Status CommitFile::Commit(struct stat* status_left) {
  if (status_left) *status_left = {};
  if (auto st = file_.ReplaceTarget(path_, status_left); !st) return st;
  // Set before the folder sync, because TakeBack does nothing without it.
  in_place_ = true;
  if (auto st = util::SyncFolder(util::DirOf(path_)); !st) {
    // The caller gets the sync error, not that of the undo. If the undo fails, in_place_ stays
    // true and TakeBack can be tried again.
    if (status_left) *status_left = {};
    (void)TakeBack();
    return st;
  }
  return {};
}

util::Status CommitFile::TakeBack() {
  if (!in_place_) return {};
  util::Status st;
  if (old_) {
    st = util::WriteFileAtomic(path_, *old_, mode_);
  } else {
    st = util::RemoveFile(path_);
    // A file already gone is the wanted state; only the folder still needs syncing, and that
    // result counts.
    if (!st && st.error().sys_errno == ENOENT) st = util::SyncFolder(util::DirOf(path_));
  }
  if (st) in_place_ = false;
  return st;
}

void LogCreateLeftover(std::string_view what, const util::Error& why) {
  util::LogLine("Warning: a failed create of " + std::string(what) +
                " could not be taken back; the next start of the store mends it: " + why.message);
}

void TakeBackVolumeLocked(FileStore& fs, const Volume& volume, const Novel& novel_before) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, volume.novel_id);
  const std::string what = "volume " + volume.id;
  const std::string dir = GetVolumePath(fs, volume.novel_id, volume.id);
  // The volume's meta file goes first and the folder last; failing to remove the file or restore
  // the novel's meta ends the undo early.
  auto removed = util::RemoveFile(util::JoinPath({dir, "meta.md"}));
  NoteVolumeMetaWritten(fs, volume.novel_id, volume.id, FileStamp{});
  if (!removed && !removed.error().IsNotExist()) return LogCreateLeftover(what, removed.error());
  if (auto st = WriteNovelMetaLocked(fs, novel_before); !st) return LogCreateLeftover(what, st.error());
  if (auto st = util::RemoveTree(dir); !st) LogCreateLeftover(what, st.error());
  NoteVolumeFolderMade(fs, volume.novel_id);
}

}  // namespace filestore
