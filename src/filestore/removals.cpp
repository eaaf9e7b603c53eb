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
#include "filestore/stale_totals.h"
#include "filestore/volumes.h"
#include "util/fileio.h"
#include "util/log.h"

// Each kind of change below declares, in one place, its steps (the Locked function) and how the
// next start settles one that a run left (its ChangeKind, listed in ChangeKinds at the end).

namespace filestore {

namespace {

// The 0-based place of the id in the list, or -1.
int64_t PlaceIn(const std::vector<std::string>& list, const std::string& id) {
  auto it = std::find(list.begin(), list.end(), id);
  return it == list.end() ? -1 : static_cast<int64_t>(it - list.begin());
}

// Undo steps of a change after its commit: each one that fails is noted, and the change is then
// left for the next start to settle.
class UndoSteps {
 public:
  void Step(const std::string& what, const util::Status& st) {
    if (st) return;
    if (!failed_.empty()) failed_ += "; ";
    failed_ += "failed to " + what + ": " + st.error().message;
  }
  // Ends the change: finished when every undo held, else left for the next start.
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

// ---- reading an intent and mending the orders, for the settling at the next start ----

std::string IntentStr(const util::json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t IntentInt(const util::json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
}

bool IntentBool(const util::json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

void WarnSettle(const std::string& what, const util::Status& st) {
  if (!st) util::LogLine("Warning: " + what + ": " + st.error().message);
}

bool ChapterFolderIn(FileStore& fs, const std::string& novel, const std::string& volume,
                     const std::string& chapter) {
  return FileStore::ValidID(volume) && FileStore::ValidID(chapter) &&
         util::PathExists(util::JoinPath({GetChapterPath(fs, novel, volume, chapter), "content.md"}));
}

// The chapter's id in the volume's order at the 0-based place `at` (when it is not there).
void PutChapterInOrder(FileStore& fs, const std::string& novel, const std::string& volume,
                       const std::string& chapter, int64_t at) {
  auto v = GetVolume(fs, novel, volume);
  if (!v || PlaceIn(v->chapter_orders, chapter) >= 0 || at < 0) return;
  WarnSettle("failed to put chapter " + chapter + " back in its volume's order",
             MoveChapterToPositionLocked(fs, novel, volume, chapter, at + 1));
}

void TakeChapterFromOrder(FileStore& fs, const std::string& novel, const std::string& volume,
                          const std::string& chapter) {
  auto v = GetVolume(fs, novel, volume);
  if (!v || PlaceIn(v->chapter_orders, chapter) < 0) return;
  WarnSettle("failed to take chapter " + chapter + " out of a volume's order",
             RemoveChapterFromVolumeLocked(fs, novel, volume, chapter));
}

// The chapter's own record names `volume` and `outline_name` (rewritten when it does not).
void MendChapterRecord(FileStore& fs, const std::string& novel, const std::string& volume,
                       const std::string& chapter, const std::string& outline_name) {
  Chapter c;
  if (!readChapterContent(GetChapterPath(fs, novel, volume, chapter), c)) return;
  if (c.volume_id == volume && c.outline_volume_name == outline_name) return;
  c.novel_id = novel;
  c.volume_id = volume;
  c.outline_volume_name = outline_name;
  WarnSettle("failed to mend the record of moved chapter " + chapter, WriteChapterContentLocked(fs, c));
}

// ---- novel delete: the novel's folder goes out of sight (the commit), then is removed ----

std::string NovelDeleteRecord(const std::string&, const util::json::Value& intent) {
  return "novel " + IntentStr(intent, "novel");
}

// Taken out: the deletion stands, and what is out of sight goes with the change's folder.
Settled SettleNovelDelete(FileStore&, const std::string&, const util::json::Value&, bool taken) {
  return taken ? Settled::kFinished : Settled::kTakenBack;
}

constexpr ChangeKind kNovelDelete{"novel-delete", "novel delete", NovelDeleteRecord, SettleNovelDelete};

// ---- volume delete: the volume's folder goes out of sight (the commit), then the id leaves the
// novel's order ----

std::string VolumeDeleteRecord(const std::string& novel, const util::json::Value& intent) {
  return "volume " + IntentStr(intent, "volume") + " in novel " + novel;
}

Settled SettleVolumeDelete(FileStore& fs, const std::string& novel, const util::json::Value& intent,
                           bool taken) {
  const std::string volume = IntentStr(intent, "volume");
  auto n = GetNovel(fs, novel);
  if (!n || !FileStore::ValidID(volume)) return Settled::kDropped;
  const bool there = util::PathExists(util::JoinPath({GetVolumePath(fs, novel, volume), "meta.md"}));
  const bool listed = PlaceIn(n->volume_orders, volume) >= 0;
  if (taken) {
    if (!there && listed) {
      WarnSettle("failed to take volume " + volume + " out of the novel's order",
                 RemoveVolumeFromNovelLocked(fs, novel, volume));
    }
    return Settled::kFinished;
  }
  if (!there) return Settled::kFinished;  // what was taken out of sight was being removed
  if (!listed && IntentInt(intent, "at") >= 0) {
    auto at = std::min<size_t>(static_cast<size_t>(IntentInt(intent, "at")), n->volume_orders.size());
    n->volume_orders.insert(n->volume_orders.begin() + static_cast<std::ptrdiff_t>(at), volume);
    WarnSettle("failed to put volume " + volume + " back in the novel's order", WriteNovelMetaLocked(fs, *n));
  }
  return Settled::kTakenBack;
}

constexpr ChangeKind kVolumeDelete{"volume-delete", "volume delete", VolumeDeleteRecord, SettleVolumeDelete};

// ---- chapter delete: the chapter's folder goes out of sight (the commit), then the id leaves its
// volume's order and its scenes ----

std::string ChapterDeleteRecord(const std::string& novel, const util::json::Value& intent) {
  return "chapter " + IntentStr(intent, "chapter") + " of volume " + IntentStr(intent, "volume") +
         " in novel " + novel;
}

Settled SettleChapterDelete(FileStore& fs, const std::string& novel, const util::json::Value& intent,
                            bool taken) {
  const std::string volume = IntentStr(intent, "volume"), chapter = IntentStr(intent, "chapter");
  const bool there = ChapterFolderIn(fs, novel, volume, chapter);
  if (taken) {
    if (!there) TakeChapterFromOrder(fs, novel, volume, chapter);
    return Settled::kFinished;
  }
  if (!there) return Settled::kFinished;  // what was taken out of sight was being removed
  PutChapterInOrder(fs, novel, volume, chapter, IntentInt(intent, "at"));
  return Settled::kTakenBack;
}

constexpr ChangeKind kChapterDelete{"chapter-delete", "chapter delete", ChapterDeleteRecord,
                                    SettleChapterDelete};

// ---- chapter move: the id joins the target's order, the folder moves (the commit), the record
// names the target, the id leaves the old order; within one volume the id goes to the end of the
// order (the commit), then the record names the volume's title ----

std::string ChapterMoveRecord(const std::string& novel, const util::json::Value& intent) {
  return "chapter " + IntentStr(intent, "chapter") + " from volume " + IntentStr(intent, "from") +
         " to volume " + IntentStr(intent, "to") + " in novel " + novel;
}

Settled SettleChapterMove(FileStore& fs, const std::string& novel, const util::json::Value& intent, bool) {
  const std::string chapter = IntentStr(intent, "chapter"), from = IntentStr(intent, "from"),
                    to = IntentStr(intent, "to");
  if (from == to) {
    // A move within its volume has no folder to tell where it stopped: it is finished (the id
    // at the end of the order, the record naming the volume's title).
    if (!ChapterFolderIn(fs, novel, to, chapter)) return Settled::kDropped;
    auto v = GetVolume(fs, novel, to);
    if (v && (v->chapter_orders.empty() || v->chapter_orders.back() != chapter)) {
      WarnSettle("failed to put moved chapter " + chapter + " at the end of its volume",
                 MoveChapterToPositionLocked(fs, novel, to, chapter,
                                             static_cast<int64_t>(v->chapter_orders.size()) + 1));
    }
    MendChapterRecord(fs, novel, to, chapter, IntentStr(intent, "to_title"));
    return Settled::kFinished;
  }
  if (ChapterFolderIn(fs, novel, to, chapter)) {
    if (GetVolume(fs, novel, to)) {
      WarnSettle("failed to put moved chapter " + chapter + " in its volume's order",
                 AddChapterToVolumeLocked(fs, novel, to, chapter));
    }
    TakeChapterFromOrder(fs, novel, from, chapter);
    MendChapterRecord(fs, novel, to, chapter, IntentStr(intent, "to_title"));
    return Settled::kFinished;
  }
  if (ChapterFolderIn(fs, novel, from, chapter)) {
    if (!IntentBool(intent, "had")) TakeChapterFromOrder(fs, novel, to, chapter);
    PutChapterInOrder(fs, novel, from, chapter, IntentInt(intent, "at"));
    MendChapterRecord(fs, novel, from, chapter, IntentStr(intent, "from_title"));
    return Settled::kTakenBack;
  }
  return Settled::kDropped;
}

constexpr ChangeKind kChapterMove{"chapter-move", "chapter move", ChapterMoveRecord, SettleChapterMove};

constexpr const ChangeKind* kChangeKinds[] = {&kNovelDelete, &kVolumeDelete, &kChapterDelete, &kChapterMove};

// What a chapter move needs, read before anything is changed.
struct ChapterMove {
  std::string novel_id, chapter_id;
  Volume from, to;
  std::string target_title;  // the target volume's title, which the record names once moved
  Chapter saved;             // the chapter's record as it stands in its file

  Chapter Moved() const {
    Chapter moved = saved;
    moved.volume_id = to.id;
    moved.outline_volume_name = target_title;
    return moved;
  }
};

// The chapter must still be where the caller saw it: a move that raced with another one would
// otherwise list the chapter in a volume whose folder does not hold it. A target that is not there
// fails here, before anything is changed.
util::Result<ChapterMove> ReadChapterMove(FileStore& fs, const std::string& novel_id,
                                          const std::string& chapter_id, const std::string& from_volume_id,
                                          const std::string& to_volume_id) {
  if (!FileStore::ValidID(chapter_id) || !FileStore::ValidID(from_volume_id) ||
      !util::PathExists(
          util::JoinPath({GetChapterPath(fs, novel_id, from_volume_id, chapter_id), "content.md"}))) {
    return util::Fail(NotFound("chapter", chapter_id));
  }
  ChapterMove m;
  m.novel_id = novel_id;
  m.chapter_id = chapter_id;
  auto from = GetVolume(fs, novel_id, from_volume_id);
  if (!from) return util::Fail(from.error());
  m.from = std::move(*from);
  auto to = GetVolume(fs, novel_id, to_volume_id);
  if (!to) return util::Fail(to.error());
  m.to = std::move(*to);
  auto vols = ListVolumes(fs, novel_id);
  if (!vols) return util::Fail(vols.error());
  for (const auto& v : *vols) {
    if (v.id == to_volume_id) {
      m.target_title = v.title;
      break;
    }
  }
  if (auto st = readChapterContent(GetChapterPath(fs, novel_id, from_volume_id, chapter_id), m.saved); !st) {
    return util::Fail(st.error());
  }
  m.saved.novel_id = novel_id;
  m.saved.id = chapter_id;  // the record as it stands in its file, its folder's id
  return m;
}

// Within its volume the folder stays: the id goes to the end of the order (one write, the commit),
// then the record names the volume's title.
util::Status MoveWithinVolume(FileStore& fs, const ChapterMove& m, PendingChange& change) {
  util::Status failed = MoveChapterToPositionLocked(fs, m.novel_id, m.to.id, m.chapter_id,
                                                    static_cast<int64_t>(m.to.chapter_orders.size()) + 1);
  if (failed) failed = WriteChapterContentLocked(fs, m.Moved());
  if (!failed) {
    UndoSteps undo;
    undo.Step("restore the chapter's record", RestoreSavedChapter(fs, m.saved, m.from.id));
    undo.Step("restore the volume's chapter order", RestoreSavedVolume(fs, m.from));
    undo.End(change);
    return failed;
  }
  change.Finish();
  return {};
}

// Into another volume: 1. the id joins the target's order (no listing shows it while the folder is
// elsewhere); 2. the folder moves in one rename (the commit); 3. the record names its new volume;
// 4. the id leaves the old order. A step that fails undoes the ones before it.
util::Status MoveAcrossVolumes(FileStore& fs, const ChapterMove& m, PendingChange& change) {
  const std::string from_dir = GetChapterPath(fs, m.novel_id, m.from.id, m.chapter_id);
  const std::string to_dir = GetChapterPath(fs, m.novel_id, m.to.id, m.chapter_id);
  auto note = [&] {
    NoteChapterWritten(fs, m.novel_id, m.from.id, m.chapter_id);
    NoteChapterWritten(fs, m.novel_id, m.to.id, m.chapter_id);
  };
  // Before the commit only the target's order has changed.
  auto undo_order = [&](util::Status failed) {
    UndoSteps undo;
    undo.Step("restore the target's chapter order", RestoreSavedVolume(fs, m.to));
    undo.End(change);
    return failed;
  };
  if (auto st = AddChapterToVolumeLocked(fs, m.novel_id, m.to.id, m.chapter_id); !st) return undo_order(st);
  if (util::PathExists(to_dir)) return undo_order(util::Fail(util::Error::Sys("rename", from_dir, EEXIST)));
  if (auto st = util::RenameUndo::MoveLasting(from_dir, to_dir); !st) {
    note();
    if (util::PathExists(to_dir) && !util::PathExists(from_dir)) {
      change.LeaveForNextStart("the move of chapter " + m.chapter_id + " could not be undone");
      return st;
    }
    return undo_order(st);
  }
  note();
  util::Status failed = WriteChapterContentLocked(fs, m.Moved());
  if (failed) failed = RemoveChapterFromVolumeLocked(fs, m.novel_id, m.from.id, m.chapter_id);
  if (!failed) {
    UndoSteps undo;
    undo.Step("restore the old volume's chapter order", RestoreSavedVolume(fs, m.from));
    auto back = util::RenameUndo::MoveLasting(to_dir, from_dir);
    note();
    undo.Step("move the chapter back", back);
    if (back) undo.Step("restore the chapter's record", RestoreSavedChapter(fs, m.saved, m.from.id));
    undo.Step("restore the target's chapter order", RestoreSavedVolume(fs, m.to));
    undo.End(change);
    return failed;
  }
  change.Finish();
  return {};
}

}  // namespace

std::span<const ChangeKind* const> ChangeKinds() { return kChangeKinds; }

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
    auto change = PendingChange::Begin(kNovelDelete, StorePendingPath(fs), {{"novel", novel_id}});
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
  fs.StaleTotals().Forget(novel_id);
  fs.ForgetNovelLock(novel_id);
  return {};
}

util::Status DeleteVolumeLocked(FileStore& fs, const std::string& novel_id, const std::string& volume_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  auto novel = GetNovel(fs, novel_id);
  if (!novel) return util::Fail(novel.error());  // before anything is changed
  const std::string dir =
      FileStore::ValidID(volume_id) ? GetVolumePath(fs, novel_id, volume_id) : std::string();
  struct stat st {};
  if (dir.empty() || ::lstat(dir.c_str(), &st) != 0) {
    // Nothing to remove: only the novel's order changes (one file).
    return RemoveVolumeFromNovelLocked(fs, novel_id, volume_id);
  }
  // Its chapters leave the novel's totals: marked before the deletion can last.
  TotalsMarks::LockedChange marked(fs, novel_id);
  auto change =
      PendingChange::Begin(kVolumeDelete, NovelPendingPath(fs, novel_id),
                           {{"volume", volume_id}, {"at", PlaceIn(novel->volume_orders, volume_id)}});
  if (!change) return util::Fail(change.error());
  auto taken = change->TakeOut(dir);
  NoteVolumeFolderMade(fs, novel_id);
  // A failed take-out may have left the volume out of sight, for the next start to finish.
  if (!taken || *taken) marked.Counts();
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
  // The chapter leaves the novel's totals: marked before the deletion can last.
  TotalsMarks::LockedChange marked(fs, novel_id);
  auto change = PendingChange::Begin(kChapterDelete, NovelPendingPath(fs, novel_id),
                                     {{"volume", c->volume_id},
                                      {"chapter", chapter_id},
                                      {"at", PlaceIn(volume->chapter_orders, chapter_id)}});
  if (!change) return util::Fail(change.error());
  auto taken = change->TakeOut(GetChapterPath(fs, novel_id, c->volume_id, chapter_id));
  NoteChapterWritten(fs, novel_id, c->volume_id, chapter_id);
  // A failed take-out may have left the chapter out of sight, for the next start to finish.
  if (!taken || *taken) marked.Counts();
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

util::Status MoveChapterToVolumeLocked(FileStore& fs, const std::string& novel_id,
                                       const std::string& chapter_id, const std::string& from_volume_id,
                                       const std::string& to_volume_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  auto m = ReadChapterMove(fs, novel_id, chapter_id, from_volume_id, to_volume_id);
  if (!m) return util::Fail(m.error());
  auto change = PendingChange::Begin(kChapterMove, NovelPendingPath(fs, novel_id),
                                     {{"chapter", chapter_id},
                                      {"from", from_volume_id},
                                      {"to", to_volume_id},
                                      {"to_title", m->target_title},
                                      {"from_title", m->saved.outline_volume_name},
                                      {"at", PlaceIn(m->from.chapter_orders, chapter_id)},
                                      {"had", PlaceIn(m->to.chapter_orders, chapter_id) >= 0}});
  if (!change) return util::Fail(change.error());
  return from_volume_id == to_volume_id ? MoveWithinVolume(fs, *m, *change)
                                        : MoveAcrossVolumes(fs, *m, *change);
}

}  // namespace filestore
