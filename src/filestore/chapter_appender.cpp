#include "filestore/chapter_appender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "filestore/chapter_index.h"
#include "filestore/fields.h"
#include "filestore/frontmatter.h"
#include "filestore/volumes.h"
#include "util/fileio.h"
#include "util/id.h"

namespace filestore {

ChapterAppender::ChapterAppender(FileStore& fs, std::string novel_id, size_t batch)
    : fs_(fs), novel_id_(std::move(novel_id)), batch_(batch == 0 ? 1 : batch) {}

ChapterAppender::~ChapterAppender() { (void)Flush(); }

util::Status ChapterAppender::Add(Chapter& chapter) {
  util::Status error;
  std::span<Chapter> one(&chapter, 1);
  if (AddRun(one, error, 1) == 1) return {};
  return error;
}

util::Status ChapterAppender::ChooseVolumeLocked(util::FolderSyncs& syncs) {
  if (!volume_id_.empty() && util::IsDir(GetVolumePath(fs_, novel_id_, volume_id_))) return {};
  // The pending chapters belong to the volume chosen before; they are put in its order first.
  if (auto st = FlushLocked(); !st) return st;
  volume_id_.clear();
  auto vols = ListVolumes(fs_, novel_id_);
  if (!vols) return util::Fail(vols.error());
  if (!vols->empty()) {
    volume_id_ = vols->front().id;
    return {};
  }
  Volume v;
  v.novel_id = novel_id_;
  v.volume_num = 1;
  v.title = "第一卷";
  if (auto st = CreateVolumeLocked(fs_, v); !st) return st;
  volume_id_ = v.id;
  // The volume's folder lasts with the run's folders (and the "volumes" folder, when it was new).
  const std::string volumes = util::JoinPath({GetVolumePath(fs_, novel_id_, volume_id_), ".."});
  syncs.Add(volumes);
  syncs.Add(util::JoinPath({volumes, ".."}));
  return {};
}

util::Result<util::PendingWrite> ChapterAppender::StartChapterLocked(const Chapter& chapter,
                                                                     util::FolderSyncs& syncs) {
  if (!FileStore::ValidID(chapter.id))
    return util::Fail(util::Error("chapter not found: " + chapter.id, util::ErrorKind::kNotFound));
  std::string dir = GetChapterPath(fs_, novel_id_, volume_id_, chapter.id);
  if (auto st = util::MakeDirs(dir, syncs, 0755); !st) return util::Fail(st.error());
  if (auto st = util::MakeDirs(util::JoinPath({dir, "snapshots"}), syncs, 0755); !st)
    return util::Fail(st.error());
  auto text = BuildMarkdown(fields::Encode(fields::ChapterFields(), chapter), chapter.content);
  if (!text) return util::Fail(text.error());
  // Dated as the store's chapter writes are, so that the chapter index knows the file as its own.
  return util::PendingWrite::Start(util::JoinPath({dir, "content.md"}), *text, 0644, true);
}

size_t ChapterAppender::AddRun(std::span<Chapter> chapters, util::Status& error, size_t max_threads) {
  error = {};
  if (chapters.empty()) return 0;
  if (!FileStore::ValidID(novel_id_)) {
    error = util::Fail(util::Error("novel not found: " + novel_id_, util::ErrorKind::kNotFound));
    return 0;
  }
  // A chapter with a bad id ends the run before it; nothing is written for it.
  util::Status bad_id;
  for (size_t i = 0; i < chapters.size(); ++i) {
    if (!chapters[i].id.empty() && !FileStore::ValidID(chapters[i].id)) {
      bad_id = util::Fail(util::Error("chapter not found: " + chapters[i].id, util::ErrorKind::kNotFound));
      chapters = chapters.first(i);
      break;
    }
  }
  if (chapters.empty()) {
    error = bad_id;
    return 0;
  }
  FileStore::WriteHold writing(fs_);
  FileStore::NovelHold g(fs_, novel_id_);
  // The folders that the run makes or renames into, synced once for the run before it joins the
  // order: a power cut then leaves the order naming whole chapters only, a prefix of the book.
  util::FolderSyncs syncs;
  if (auto st = ChooseVolumeLocked(syncs); !st) {
    error = st;
    return 0;
  }
  util::Time now = util::Time::Now();
  for (auto& chapter : chapters) {
    chapter.novel_id = novel_id_;
    if (chapter.id.empty()) chapter.id = util::GenerateID();
    chapter.created_at = now;
    chapter.updated_at = now;
    chapter.volume_id = volume_id_;
  }
  // Every chapter's file is written and set off for the disk first, then each is synced and renamed
  // into place in book order: the disk writes the files while the next ones are made, and the syncs
  // find little left to wait for. The run stops at the first chapter that cannot be written. The
  // syncs of files and folders go on up to `max_threads` threads at once.
  const size_t threads = std::max<size_t>(1, max_threads);
  if (chapters.size() > 1) {
    // A failure shows on the chapter.
    (void)util::MakeDirs(GetChaptersPath(fs_, novel_id_, volume_id_), syncs, 0755);
  }
  // At most this many files are open at once, waiting for their sync.
  constexpr size_t kStartedAtOnce = 64;
  size_t taken = 0;
  bool failed = false;
  {
    util::FolderSyncs::Collect collect(syncs);  // each file's folder is synced with the run's
    while (!failed && taken < chapters.size()) {
      std::vector<util::PendingWrite> started;
      const size_t end = std::min(chapters.size(), taken + kStartedAtOnce);
      for (size_t i = taken; i < end; ++i) {
        util::Status st;
        try {
          auto w = StartChapterLocked(chapters[i], syncs);
          if (!w) {
            st = util::Fail(w.error());
          } else {
            started.push_back(std::move(*w));
          }
        } catch (const std::exception& e) {
          st = util::Fail(std::string("chapter not written: ") + e.what());
        }
        if (!st) {
          error = st;
          failed = true;
          break;
        }
      }
      // The syncs come together on a few threads (the disk takes them in one go); the renames
      // follow one by one in book order, so that a process killed meanwhile leaves no holes.
      (void)util::SyncDataTogether(started, threads);  // a failure shows on the chapter's Finish
      const size_t made = taken + started.size();
      for (size_t k = 0; taken < made; ++taken, ++k) {
        struct stat left {};
        util::Status st = started[k].Finish(&left);
        NoteChapterWritten(fs_, novel_id_, volume_id_, chapters[taken].id, st ? StampOf(left) : FileStamp{});
        if (!st) {
          error = st;
          failed = true;
          break;
        }
      }
      // The files not renamed go with their writes, and the chapters after the one that failed keep
      // no folders of their own (an existing chapter's folder is not empty and stays).
      started.clear();
      for (size_t i = taken + 1; i < made; ++i) {
        const std::string dir = GetChapterPath(fs_, novel_id_, volume_id_, chapters[i].id);
        ::rmdir(util::JoinPath({dir, "snapshots"}).c_str());
        ::rmdir(dir.c_str());
      }
    }
  }
  // The run's folders, once for the whole run.
  if (auto st = syncs.Sync(threads); !st && taken > 0) {
    if (taken == chapters.size()) error = st;  // reported on the last chapter of the run
    (void)util::RemoveTree(GetChapterPath(fs_, novel_id_, volume_id_, chapters[taken - 1].id));
    --taken;
  }
  for (size_t i = 0; i < taken; ++i) pending_.push_back(chapters[i].id);
  // A run joins the order as soon as its files are on disk, so that after a kill the order names
  // the chapters written so far; single chapters are gathered into batches.
  if (pending_.size() >= batch_ || (chapters.size() > 1 && taken > 0)) {
    if (auto st = FlushLocked(); !st && taken == chapters.size()) {
      // The files are written but the order is not: report it on the last chapter of the run.
      error = st;
      --taken;
    }
  }
  if (taken == chapters.size() && !bad_id) error = bad_id;
  return taken;
}

util::Status ChapterAppender::Flush() {
  if (pending_.empty()) return {};
  FileStore::WriteHold writing(fs_);
  FileStore::NovelHold g(fs_, novel_id_);
  return FlushLocked();
}

util::Status ChapterAppender::FlushLocked() {
  if (pending_.empty()) return {};
  auto vol = GetVolume(fs_, novel_id_, volume_id_);
  if (!vol) return util::Fail(vol.error());
  for (auto& id : pending_) {
    // A chapter deleted (or moved) since its files were written stays out of the order.
    if (!util::IsDir(GetChapterPath(fs_, novel_id_, volume_id_, id))) continue;
    if (std::find(vol->chapter_orders.begin(), vol->chapter_orders.end(), id) == vol->chapter_orders.end()) {
      vol->chapter_orders.push_back(id);
    }
  }
  vol->updated_at = util::Time::Now();
  if (auto st = WriteVolumeMetaLocked(fs_, *vol); !st) return st;
  pending_.clear();
  return {};
}

}  // namespace filestore
