#include "filestore/removals.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "filestore/ailog.h"
#include "filestore/assets.h"
#include "filestore/chapter_index.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/pending_change.h"
#include "filestore/scenes.h"
#include "filestore/volumes.h"
#include "util/fileio.h"
#include "util/log.h"

namespace filestore {

namespace {

int64_t PlaceIn(const std::vector<std::string>& list, const std::string& id) {
  auto it = std::find(list.begin(), list.end(), id);
  return it == list.end() ? -1 : static_cast<int64_t>(it - list.begin());
}

// Undo steps of a change after its commit: each one that fails is noted, and the change is then
// kept for the next start to settle.
class UndoSteps {
 public:
  void Step(const std::string& what, const util::Status& st) {
    if (st) return;
    if (!failed_.empty()) failed_ += "; ";
    failed_ += "failed to " + what + ": " + st.error().message;
  }
  // Ends the change: finished when every undo held, else kept.
  void End(PendingChange& change) {
    if (failed_.empty()) {
      change.Finish();
    } else {
      change.LeaveForNextStart(failed_);
    }
  }

 private:
  std::string failed_;
};

// The volume's record as saved before an edit goes back when the edit changed the file (also one
// that failed after its rename).
util::Status RestoreSavedVolume(FileStore& fs, const Volume& saved) {
  auto now = GetVolume(fs, saved.novel_id, saved.id);
  if (now && now->chapter_orders == saved.chapter_orders && now->updated_at == saved.updated_at) return {};
  return WriteVolumeMetaLocked(fs, saved);
}

util::Status RestoreSavedNovel(FileStore& fs, const Novel& saved) {
  auto now = GetNovel(fs, saved.id);
  if (now && now->volume_orders == saved.volume_orders && now->updated_at == saved.updated_at) return {};
  return WriteNovelMetaLocked(fs, saved);
}

// The chapter's record as saved before its rewrite goes back (into the folder in `volume_id`) when
// the rewrite changed the file.
util::Status RestoreSavedChapter(FileStore& fs, const Chapter& saved, const std::string& volume_id) {
  Chapter now;
  const std::string dir = GetChapterPath(fs, saved.novel_id, volume_id, saved.id);
  if (readChapterContent(dir, now) && now.outline_volume_name == saved.outline_volume_name &&
      now.volume_id == saved.volume_id) {
    return {};
  }
  Chapter back = saved;
  back.volume_id = volume_id;
  return WriteChapterContentLocked(fs, back);
}

}  // namespace

util::Status DeleteNovelLocked(FileStore& fs, const std::string& novel_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  if (!FileStore::ValidID(novel_id)) return {};
  const std::string dir = fs.GetNovelPath(novel_id);
  // Only a novel's folder is removed: any other entry of that name is no novel, and stays.
  struct stat st {};
  const bool folder = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // The call log's writer lets go of the log before it goes (and appends no more).
  DropAILogger(fs, novel_id);
  if (folder) {
    util::json::Value intent = {{"op", "novel-delete"}, {"novel", novel_id}};
    auto change = PendingChange::Begin(StorePendingPath(fs), intent);
    if (!change) return util::Fail(change.error());
    auto taken = change->TakeOut(dir);
    if (!taken) return util::Fail(taken.error());  // nothing changed: the change's folder goes
    // Gone from here on; the rest is removing what is out of sight.
    change->Finish();
  }
  // The store keeps nothing of the novel once it is gone (the index only keeps a folder that
  // exists, so a reader cannot bring it back after this).
  fs.ChapterIndex().Forget(dir);
  DropAILogger(fs, novel_id);  // one that a model call made meanwhile holds a removed log
  ForgetListedAssets(util::JoinPath({dir, "assets"}));
  fs.ForgetNovelLock(novel_id);
  return {};
}

util::Status DeleteVolumeLocked(FileStore& fs, const std::string& novel_id, const std::string& volume_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  auto novel = GetNovel(fs, novel_id);
  if (!novel) return util::Fail(novel.error());  // before anything is changed
  const std::string dir = FileStore::ValidID(volume_id) ? GetVolumePath(fs, novel_id, volume_id) : std::string();
  struct stat st {};
  if (dir.empty() || ::lstat(dir.c_str(), &st) != 0) {
    // Nothing to remove: only the novel's order changes (one file).
    return RemoveVolumeFromNovelLocked(fs, novel_id, volume_id);
  }
  util::json::Value intent = {
      {"op", "volume-delete"}, {"volume", volume_id}, {"at", PlaceIn(novel->volume_orders, volume_id)}};
  auto change = PendingChange::Begin(NovelPendingPath(fs, novel_id), intent);
  if (!change) return util::Fail(change.error());
  auto taken = change->TakeOut(dir);
  NoteVolumeFolderMade(fs, novel_id);
  if (!taken) return util::Fail(taken.error());
  if (auto order = RemoveVolumeFromNovelLocked(fs, novel_id, volume_id); !order) {
    UndoSteps undo;
    undo.Step("restore the novel's volume order", RestoreSavedNovel(fs, *novel));
    undo.Step("put the volume back", change->PutBack());
    NoteVolumeFolderMade(fs, novel_id);
    undo.End(*change);
    return order;
  }
  change->Finish();
  return {};
}

util::Status DeleteChapterLocked(FileStore& fs, const std::string& novel_id, const std::string& chapter_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  auto c = GetChapter(fs, novel_id, chapter_id);
  if (!c) return util::Fail(c.error());
  auto volume = GetVolume(fs, novel_id, c->volume_id);
  if (!volume) return util::Fail(volume.error());
  util::json::Value intent = {{"op", "chapter-delete"},
                              {"volume", c->volume_id},
                              {"chapter", chapter_id},
                              {"at", PlaceIn(volume->chapter_orders, chapter_id)}};
  auto change = PendingChange::Begin(NovelPendingPath(fs, novel_id), intent);
  if (!change) return util::Fail(change.error());
  auto taken = change->TakeOut(GetChapterPath(fs, novel_id, c->volume_id, chapter_id));
  NoteChapterWritten(fs, novel_id, c->volume_id, chapter_id);
  if (!taken) return util::Fail(taken.error());
  if (!*taken) return util::Fail(NotFound("chapter", chapter_id));
  if (auto order = RemoveChapterFromVolumeLocked(fs, novel_id, c->volume_id, chapter_id); !order) {
    UndoSteps undo;
    undo.Step("restore the volume's chapter order", RestoreSavedVolume(fs, *volume));
    undo.Step("put the chapter back", change->PutBack());
    NoteChapterWritten(fs, novel_id, c->volume_id, chapter_id);
    undo.End(*change);
    return order;
  }
  // The chapter is gone; its scenes no longer name it.
  for (const auto& scene_id : c->scene_ids) {
    auto scene = GetScene(fs, novel_id, scene_id);
    if (!scene) continue;
    std::erase(scene->used_in_chapters, chapter_id);
    (void)UpdateScene(fs, *scene);  // a scene that cannot be rewritten never fails the deletion
  }
  change->Finish();
  return {};
}

util::Status MoveChapterToVolumeLocked(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                       const std::string& from_volume_id, const std::string& to_volume_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  // The chapter must still be where the caller saw it: a move that raced with another one
  // would otherwise list the chapter in a volume whose folder does not hold it.
  if (!FileStore::ValidID(chapter_id) || !FileStore::ValidID(from_volume_id) ||
      !util::PathExists(util::JoinPath({GetChapterPath(fs, novel_id, from_volume_id, chapter_id), "content.md"}))) {
    return util::Fail(NotFound("chapter", chapter_id));
  }
  // Everything the move needs is read first: a target that is not there changes nothing.
  auto from = GetVolume(fs, novel_id, from_volume_id);
  if (!from) return util::Fail(from.error());
  auto to = GetVolume(fs, novel_id, to_volume_id);
  if (!to) return util::Fail(to.error());
  std::string target_title;
  auto vols = ListVolumes(fs, novel_id);
  if (!vols) return util::Fail(vols.error());
  for (const auto& v : *vols) {
    if (v.id == to_volume_id) {
      target_title = v.title;
      break;
    }
  }
  Chapter saved;
  if (auto st = readChapterContent(GetChapterPath(fs, novel_id, from_volume_id, chapter_id), saved); !st) return st;
  saved.novel_id = novel_id;
  saved.id = chapter_id;  // the record as it stands in its file, its folder's id

  util::json::Value intent = {{"op", "chapter-move"},
                              {"chapter", chapter_id},
                              {"from", from_volume_id},
                              {"to", to_volume_id},
                              {"to_title", target_title},
                              {"from_title", saved.outline_volume_name},
                              {"at", PlaceIn(from->chapter_orders, chapter_id)},
                              {"had", PlaceIn(to->chapter_orders, chapter_id) >= 0}};
  auto change = PendingChange::Begin(NovelPendingPath(fs, novel_id), intent);
  if (!change) return util::Fail(change.error());
  if (from_volume_id == to_volume_id) {
    // The folder stays; the id goes to the end of the order (one write, the commit), then the
    // record names the volume's title.
    util::Status failed = MoveChapterToPositionLocked(fs, novel_id, to_volume_id, chapter_id,
                                                      static_cast<int64_t>(to->chapter_orders.size()) + 1);
    if (failed) {
      Chapter moved = saved;
      moved.volume_id = to_volume_id;
      moved.outline_volume_name = target_title;
      failed = WriteChapterContentLocked(fs, moved);
    }
    if (!failed) {
      UndoSteps undo;
      undo.Step("restore the chapter's record", RestoreSavedChapter(fs, saved, from_volume_id));
      undo.Step("restore the volume's chapter order", RestoreSavedVolume(fs, *from));
      undo.End(*change);
      return failed;
    }
    change->Finish();
    return {};
  }
  const std::string from_dir = GetChapterPath(fs, novel_id, from_volume_id, chapter_id);
  const std::string to_dir = GetChapterPath(fs, novel_id, to_volume_id, chapter_id);
  auto note = [&] {
    NoteChapterWritten(fs, novel_id, from_volume_id, chapter_id);
    NoteChapterWritten(fs, novel_id, to_volume_id, chapter_id);
  };

  // 1. The id joins the target's order: no listing shows it while the folder is elsewhere.
  if (auto st = AddChapterToVolumeLocked(fs, novel_id, to_volume_id, chapter_id); !st) {
    UndoSteps undo;
    undo.Step("restore the target's chapter order", RestoreSavedVolume(fs, *to));
    undo.End(*change);
    return st;
  }
  // 2. The commit: the folder moves in one rename.
  if (util::PathExists(to_dir)) {
    UndoSteps undo;
    undo.Step("restore the target's chapter order", RestoreSavedVolume(fs, *to));
    undo.End(*change);
    return util::Fail(util::Error::Sys("rename", from_dir, EEXIST));
  }
  if (auto st = util::RenameUndo::MoveLasting(from_dir, to_dir); !st) {
    note();
    if (util::PathExists(to_dir) && !util::PathExists(from_dir)) {
      change->LeaveForNextStart("the move of chapter " + chapter_id + " could not be undone");
      return st;
    }
    UndoSteps undo;
    undo.Step("restore the target's chapter order", RestoreSavedVolume(fs, *to));
    undo.End(*change);
    return st;
  }
  note();
  // 3. The record names its new volume; 4. the id leaves the old order.
  Chapter moved = saved;
  moved.volume_id = to_volume_id;
  moved.outline_volume_name = target_title;
  util::Status failed = WriteChapterContentLocked(fs, moved);
  if (failed) failed = RemoveChapterFromVolumeLocked(fs, novel_id, from_volume_id, chapter_id);
  if (!failed) {
    UndoSteps undo;
    undo.Step("restore the old volume's chapter order", RestoreSavedVolume(fs, *from));
    auto back = util::RenameUndo::MoveLasting(to_dir, from_dir);
    note();
    undo.Step("move the chapter back", back);
    if (back) undo.Step("restore the chapter's record", RestoreSavedChapter(fs, saved, from_volume_id));
    undo.Step("restore the target's chapter order", RestoreSavedVolume(fs, *to));
    undo.End(*change);
    return failed;
  }
  change->Finish();
  return {};
}

}  // namespace filestore
