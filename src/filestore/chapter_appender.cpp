#include "filestore/chapter_appender.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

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

util::Status ChapterAppender::ChooseVolumeLocked() {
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
  return {};
}

util::Status ChapterAppender::WriteChapterLocked(Chapter& chapter) {
  std::string dir = GetChapterPath(fs_, novel_id_, volume_id_, chapter.id);
  if (auto st = util::MakeDirs(dir, 0755); !st) return st;
  if (auto st = util::MakeDirs(util::JoinPath({dir, "snapshots"}), 0755); !st) return st;
  return WriteChapterContentLocked(fs_, chapter);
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
  if (auto st = ChooseVolumeLocked(); !st) {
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
  // The chapters' folders are written one after another in book order, so that a process killed
  // meanwhile leaves the run's first chapters and no holes; the run stops at the first chapter that
  // cannot be written.
  (void)max_threads;
  if (chapters.size() > 1) {
    (void)util::MakeDirs(GetChaptersPath(fs_, novel_id_, volume_id_), 0755);  // a failure shows on the chapter
  }
  size_t taken = 0;
  {
    util::DeferSyncScope once_per_run;  // the whole run is synced below
    for (; taken < chapters.size(); ++taken) {
      util::Status st;
      try {
        st = WriteChapterLocked(chapters[taken]);
      } catch (const std::exception& e) {
        st = util::Fail(std::string("chapter not written: ") + e.what());
      }
      if (!st) {
        error = st;
        break;
      }
    }
  }
  // One sync for the whole run instead of one per file.
  if (taken > 0) {
    if (auto st = util::SyncFileSystemOf(GetChaptersPath(fs_, novel_id_, volume_id_)); !st) {
      if (taken == chapters.size()) error = st;  // reported on the last chapter of the run
      std::error_code ec;
      std::filesystem::remove_all(GetChapterPath(fs_, novel_id_, volume_id_, chapters[taken - 1].id), ec);
      --taken;
    }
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
