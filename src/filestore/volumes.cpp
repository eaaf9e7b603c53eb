/*
 * Stores volume records as front matter files and keeps two lists in step with them: the novel's
 * order of volumes and a volume's order of chapters. A record comes in through GetVolume and
 * readVolumeMeta. It goes out through WriteVolumeMetaLocked, or through a prepared commit when the
 * volume is new, and both writers tell the index how the file now stands. Chapter edits share
 * EditOrder, a read, change and write that is sound only while the novel's mutex is held across
 * all three. The forms without "Locked" take that mutex around the ones that need it.
 */
#include "filestore/volumes.h"

#include <algorithm>
#include <functional>
#include <map>

#include "filestore/chapter_index.h"
#include "filestore/create_commit.h"
#include "filestore/fields.h"
#include "filestore/frontmatter.h"
#include "filestore/novels.h"
#include "filestore/removals.h"
#include "util/fileio.h"
#include "util/id.h"

namespace filestore {

util::json::Ordered VolumeToJSON(const Volume& v) {
  return fields::ToJSON(fields::VolumeFields(), v, fields::Form::kRecord);
}

std::string GetVolumesPath(const FileStore& fs, std::string_view novel_id) {
  return util::JoinPath({fs.GetNovelPath(novel_id), "volumes"});
}

std::string GetVolumePath(const FileStore& fs, std::string_view novel_id, std::string_view volume_id) {
  return util::JoinPath({GetVolumesPath(fs, novel_id), volume_id});
}

// Decodes into a local record and moves it over at the end, so a failure leaves `out` as a default
// Volume and never half filled.
util::Status readVolumeMeta(const std::string& volume_dir, Volume& out) {
  auto parsed = ParseMarkdownFile(util::JoinPath({volume_dir, "meta.md"}));
  if (!parsed) {
    out = Volume{};
    return util::Fail(parsed.error());
  }
  FrontMatter& fm = parsed->front_matter;
  Volume v;
  fields::Decode(fields::VolumeFields(), fm, v);
  // A non-empty "description" in the front matter wins over the body: with "A" there and "B" as
  // the body, the record gets "A". The next WriteVolumeMetaLocked passes the chosen text as the
  // body.
  std::string desc = GetString(fm, "description");
  v.description = desc.empty() ? parsed->body : desc;
  out = std::move(v);
  return {};
}

util::Status WriteVolumeMetaLocked(FileStore& fs, const Volume& v) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, v.novel_id);
  // Both ids become parts of the path below, so they are checked before it is joined.
  if (!FileStore::ValidID(v.novel_id)) return util::Fail(NotFound("novel", v.novel_id));
  if (!FileStore::ValidID(v.id)) return util::Fail(NotFound("volume", v.id));
  FrontMatter fm = fields::Encode(fields::VolumeFields(), v);
  struct stat left {};
  auto st = WriteMarkdownFile(util::JoinPath({GetVolumePath(fs, v.novel_id, v.id), "meta.md"}), fm, v.description,
                              &left);
  // The index is told after a failed write too, with an empty stamp, because `left` then describes
  // no finished file.
  NoteVolumeMetaWritten(fs, v.novel_id, v.id, st ? StampOf(left) : FileStamp{});
  return st;
}

util::Result<std::vector<Volume>> ListVolumes(FileStore& fs, const std::string& novel_id) {
  // The index reads again only the records whose files changed.
  return IndexedVolumes(fs, novel_id);
}

// Takes no mutex itself, which lets UpdateVolume and EditOrder call it while they hold the one
// that is not re-entrant.
util::Result<Volume> GetVolume(FileStore& fs, const std::string& novel_id, const std::string& volume_id) {
  if (!FileStore::ValidID(novel_id) || !FileStore::ValidID(volume_id)) return util::Fail(NotFound("volume", volume_id));
  std::string dir = GetVolumePath(fs, novel_id, volume_id);
  // Tells a volume that is not there from one whose "meta.md" cannot be read; the second returns
  // the parser's own error.
  if (!util::PathExists(util::JoinPath({dir, "meta.md"}))) return util::Fail(NotFound("volume", volume_id));
  Volume v;
  if (auto st = readVolumeMeta(dir, v); !st) return util::Fail(st.error());
  return v;
}

util::Status CreateVolumeLocked(FileStore& fs, Volume& volume, Novel* novel_before) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, volume.novel_id);
  // The id and both times go into the caller's record, and they stay there when a later step
  // fails.
  if (volume.id.empty()) volume.id = util::GenerateID();
  if (!FileStore::ValidID(volume.id)) return util::Fail("invalid volume id: " + volume.id);
  if (!FileStore::ValidID(volume.novel_id)) return util::Fail(NotFound("novel", volume.novel_id));
  // Refused before anything is made: a volume folder would bring a deleted novel's folder back.
  if (auto st = NovelThereLocked(fs, volume.novel_id); !st) return st;
  auto novel = GetNovel(fs, volume.novel_id);
  if (!novel) return util::Fail(novel.error());
  // A copy from before any change: unorder writes it back whole, old `updated_at` included, and a
  // successful create hands it to `novel_before`.
  const Novel before = *novel;
  util::Time now = util::Time::Now();
  volume.created_at = now;
  volume.updated_at = now;
  const std::string what = "volume " + volume.id;
  const std::string dir = GetVolumePath(fs, volume.novel_id, volume.id);
  // Must be looked up before MakeDirs. It lets drop remove only a folder that this call made,
  // never one that was already there with its contents.
  const bool existed = util::PathExists(dir);
  // What the create made goes again when it fails before its commit.
  auto drop = [&](util::Status failed) -> util::Status {
    if (!existed) {
      if (auto st = util::RemoveTree(dir); !st) LogCreateLeftover(what, st.error());
      NoteVolumeFolderMade(fs, volume.novel_id);
    }
    return failed;
  };
  // The folders and the novel's order come first, where they show nothing: a folder without
  // "meta.md" is no volume, and an id in the order without its volume is passed over.
  if (auto st = util::MakeDirs(dir, 0755); !st) return drop(st);
  NoteVolumeFolderMade(fs, volume.novel_id);
  if (auto st = util::MakeDirs(util::JoinPath({dir, "chapters"}), 0755); !st) return drop(st);
  // The text is built and prepared before the novel's order changes, so a failure up to here needs
  // drop alone and no second write of the novel.
  auto text = BuildMarkdown(fields::Encode(fields::VolumeFields(), volume), volume.description);
  if (!text) return drop(util::Fail(text.error()));
  auto meta = CommitFile::Prepare(util::JoinPath({dir, "meta.md"}), *text);
  if (!meta) return drop(util::Fail(meta.error()));
  // True when the id is not listed yet, so this call appends it and has to take it out again on
  // failure. With the order [a, b], id c gives true and the order [a, b, c]; id b gives false and
  // the novel's record is left alone.
  const bool ordered =
      std::find(novel->volume_orders.begin(), novel->volume_orders.end(), volume.id) == novel->volume_orders.end();
  // Puts the novel's order back; false (logged) when that fails too, and the folder is then kept
  // for the next start, which takes both away.
  auto unorder = [&]() -> bool {
    if (!ordered) return true;
    if (auto st = WriteNovelMetaLocked(fs, before); !st) {
      LogCreateLeftover(what, st.error());
      return false;
    }
    return true;
  };
  if (ordered) {
    novel->volume_orders.push_back(volume.id);
    novel->updated_at = now;
    if (auto st = WriteNovelMetaLocked(fs, *novel); !st) {
      // Even a failed write is followed by the restore, since the file may not be as it was. The
      // folder goes only when the restore worked, so that the order does not name an id whose
      // folder this call removed.
      if (!unorder()) return st;
      return drop(st);
    }
  }
  // The commit point: the volume is there once its "meta.md" is.
  struct stat left {};
  auto committed = meta->Commit(&left);
  // Comes before the branches below, so the index hears of the outcome on each way out.
  NoteVolumeMetaWritten(fs, volume.novel_id, volume.id, committed ? StampOf(left) : FileStamp{});
  if (!committed) {
    // When InPlace holds despite the failed commit, the order and the folder both stay and only
    // the error is passed on. Undoing here would take away a record that already stands.
    if (meta->InPlace()) {
      LogCreateLeftover(what, committed.error());
      return committed;
    }
    if (!unorder()) return committed;
    return drop(committed);
  }
  if (novel_before) *novel_before = before;
  return {};
}

util::Status CreateVolume(FileStore& fs, Volume& volume) {
  // The mutex is chosen by the novel's id, so the id is checked before it is used for that.
  if (!FileStore::ValidID(volume.novel_id)) return util::Fail(NotFound("novel", volume.novel_id));
  return fs.WithNovelLock(volume.novel_id, [&]() { return CreateVolumeLocked(fs, volume); });
}

util::Status UpdateVolume(FileStore& fs, Volume& volume) {
  if (!FileStore::ValidID(volume.novel_id)) return util::Fail(NotFound("volume", volume.id));
  return fs.WithNovelLock(volume.novel_id, [&]() -> util::Status {
    // Read under the same mutex as the write, so the volume cannot go between the two, and a
    // missing one is refused instead of being made by the write.
    auto stored = GetVolume(fs, volume.novel_id, volume.id);
    if (!stored) return util::Fail(stored.error());
    // The caller's two times are overwritten here. Everything else comes from the caller's record,
    // so its `chapter_orders` replaces the stored list whole.
    volume.created_at = stored->created_at;
    volume.updated_at = util::Time::Now();
    return WriteVolumeMetaLocked(fs, volume);
  });
}

util::Status DeleteVolume(FileStore& fs, const std::string& novel_id, const std::string& volume_id) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("novel", novel_id));
  // After the creates and moves into the volume and the saves of its chapters in flight.
  FileStore::RecordHold volume(fs, novel_id, FileStore::RecordKind::kVolume, volume_id,
                               FileStore::RecordHold::Mode::kExclusive);
  // Stands between the two locks: the volume's hold is already taken, the novel's mutex not yet.
  // The hold lasts until the function returns, so it outlives the mutex.
  fs.Reached(FileStore::TestPoint::kChangeHolds);
  return fs.WithNovelLock(novel_id, [&]() { return DeleteVolumeLocked(fs, novel_id, volume_id); });
}

namespace {

// Reads the volume, lets edit change its order (edit gives false when nothing is to be written)
// and writes it back with a new `updated_at`.
util::Status EditOrder(FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                       const std::function<bool(std::vector<std::string>&)>& edit) {
  auto v = GetVolume(fs, novel_id, volume_id);
  if (!v) return util::Fail(v.error());
  // No change counts as success: the file is not written and `updated_at` keeps its value.
  if (!edit(v->chapter_orders)) return {};
  v->updated_at = util::Time::Now();
  return WriteVolumeMetaLocked(fs, *v);
}

bool Contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

util::Status AddChapterToVolumeLocked(FileStore& fs, const std::string& novel_id,
                                      const std::string& volume_id, const std::string& chapter_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  return EditOrder(fs, novel_id, volume_id, [&](std::vector<std::string>& orders) {
    // Keeps an id from being listed twice; adding a listed chapter succeeds without a write.
    if (Contains(orders, chapter_id)) return false;
    orders.push_back(chapter_id);
    return true;
  });
}

util::Status RemoveChapterFromVolumeLocked(FileStore& fs, const std::string& novel_id,
                                           const std::string& volume_id, const std::string& chapter_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  return EditOrder(fs, novel_id, volume_id, [&](std::vector<std::string>& orders) {
    // Removes every occurrence. An id that is not listed still leads to a write with a new
    // `updated_at`.
    std::erase(orders, chapter_id);
    return true;
  });
}

util::Status InsertChapterAfterLocked(FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                                      const std::string& chapter_id, const std::string& after_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  return EditOrder(fs, novel_id, volume_id, [&](std::vector<std::string>& orders) {
    // A listed chapter stays where it is, even when `after_id` names another place;
    // MoveChapterToPositionLocked is the one that moves.
    if (Contains(orders, chapter_id)) return false;
    auto it = after_id.empty() ? orders.end() : std::find(orders.begin(), orders.end(), after_id);
    // Insertion goes in front of the iterator, so a found id is stepped over, while end() must not
    // be advanced. With [a, b, c], x after b gives [a, b, x, c]; x after an unknown id gives [a,
    // b, c, x].
    if (it != orders.end()) ++it;
    orders.insert(it, chapter_id);
    return true;
  });
}

util::Status MoveChapterToPositionLocked(FileStore& fs, const std::string& novel_id,
                                         const std::string& volume_id, const std::string& chapter_id,
                                         int64_t position) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  return EditOrder(fs, novel_id, volume_id, [&](std::vector<std::string>& orders) {
    // Taken out first, so the position counts places in the finished list. Moving a to 3 in [a, b,
    // c, d] leaves [b, c, d], then inserts at index 2: [b, c, a, d]. Here n is 3, so position 0
    // becomes 1 and 99 becomes 4, the end. A chapter that was not listed is simply added.
    std::erase(orders, chapter_id);
    int64_t n = static_cast<int64_t>(orders.size());
    int64_t pos = std::clamp<int64_t>(position, 1, n + 1);
    orders.insert(orders.begin() + (pos - 1), chapter_id);
    return true;
  });
}

util::Status writeVolumeMeta(FileStore& fs, const Volume& v) {
  if (!FileStore::ValidID(v.novel_id)) return WriteVolumeMetaLocked(fs, v);
  return fs.WithNovelLock(v.novel_id, [&] { return WriteVolumeMetaLocked(fs, v); });
}

namespace {

// Runs an edit of the novel's files under its mutex; an id that is no plain name goes straight
// to the edit, which refuses it.
util::Status UnderNovelLock(FileStore& fs, const std::string& novel_id, const std::function<util::Status()>& op) {
  if (!FileStore::ValidID(novel_id)) return op();
  return fs.WithNovelLock(novel_id, op);
}

}  // namespace

util::Status AddChapterToVolume(FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                                const std::string& chapter_id) {
  // The lambda refers to this call's arguments, so it has to run before UnderNovelLock returns.
  return UnderNovelLock(fs, novel_id, [&] { return AddChapterToVolumeLocked(fs, novel_id, volume_id, chapter_id); });
}

util::Status RemoveChapterFromVolume(FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                                     const std::string& chapter_id) {
  return UnderNovelLock(fs, novel_id,
                        [&] { return RemoveChapterFromVolumeLocked(fs, novel_id, volume_id, chapter_id); });
}

util::Status InsertChapterAfter(FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                                const std::string& chapter_id, const std::string& after_id) {
  return UnderNovelLock(fs, novel_id,
                        [&] { return InsertChapterAfterLocked(fs, novel_id, volume_id, chapter_id, after_id); });
}

util::Status MoveChapterToPosition(FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                                   const std::string& chapter_id, int64_t position) {
  // The position is passed on unchecked, because its upper bound depends on the list as it is read
  // under the mutex.
  return UnderNovelLock(fs, novel_id,
                        [&] { return MoveChapterToPositionLocked(fs, novel_id, volume_id, chapter_id, position); });
}

}  // namespace filestore
