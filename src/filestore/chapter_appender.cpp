#include "filestore/chapter_appender.h"

#include <algorithm>
#include <mutex>

#include "filestore/volumes.h"
#include "util/fileio.h"
#include "util/id.h"

namespace filestore {

ChapterAppender::ChapterAppender(FileStore& fs, std::string novel_id, size_t batch)
    : fs_(fs), novel_id_(std::move(novel_id)), batch_(batch == 0 ? 1 : batch) {}

ChapterAppender::~ChapterAppender() { (void)Flush(); }

util::Status ChapterAppender::Add(Chapter& chapter) {
  if (!FileStore::ValidID(novel_id_)) return util::Fail(util::Error("novel not found: " + novel_id_, "not_found"));
  std::lock_guard<std::mutex> g(fs_.NovelLock(novel_id_));
  chapter.novel_id = novel_id_;
  if (chapter.id.empty()) chapter.id = util::GenerateID();
  if (!FileStore::ValidID(chapter.id)) {
    return util::Fail(util::Error("chapter not found: " + chapter.id, "not_found"));
  }
  if (volume_id_.empty() || !util::IsDir(GetVolumePath(fs_, novel_id_, volume_id_))) {
    // The pending chapters belong to the volume chosen before; they are put in its order first.
    if (auto st = FlushLocked(); !st) return st;
    volume_id_.clear();
    auto vols = ListVolumes(fs_, novel_id_);
    if (!vols) return util::Fail(vols.error());
    if (!vols->empty()) {
      volume_id_ = vols->front().id;
    } else {
      Volume v;
      v.novel_id = novel_id_;
      v.volume_num = 1;
      v.title = "第一卷";
      if (auto st = createVolume(fs_, v); !st) return st;
      volume_id_ = v.id;
    }
  }
  util::Time now = util::Time::Now();
  chapter.created_at = now;
  chapter.updated_at = now;
  chapter.volume_id = volume_id_;
  std::string dir = GetChapterPath(fs_, novel_id_, volume_id_, chapter.id);
  if (auto st = util::MakeDirs(util::JoinPath({dir, "snapshots"}), 0755); !st) return st;
  if (auto st = writeChapterContent(fs_, chapter); !st) return st;
  pending_.push_back(chapter.id);
  if (pending_.size() >= batch_) return FlushLocked();
  return {};
}

util::Status ChapterAppender::Flush() {
  if (pending_.empty()) return {};
  std::lock_guard<std::mutex> g(fs_.NovelLock(novel_id_));
  return FlushLocked();
}

util::Status ChapterAppender::FlushLocked() {
  if (pending_.empty()) return {};
  auto vol = GetVolume(fs_, novel_id_, volume_id_);
  if (!vol) return util::Fail(vol.error());
  for (auto& id : pending_) {
    if (std::find(vol->chapter_orders.begin(), vol->chapter_orders.end(), id) == vol->chapter_orders.end()) {
      vol->chapter_orders.push_back(id);
    }
  }
  vol->updated_at = util::Time::Now();
  if (auto st = writeVolumeMeta(fs_, *vol); !st) return st;
  pending_.clear();
  return {};
}

}  // namespace filestore
