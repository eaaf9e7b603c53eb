#include "filestore/chapter_appender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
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

namespace {

// At most this many chapter files are open at once, waiting for their sync; the chapters of a run
// are written and made to last in batches of this many.
constexpr size_t kBatch = 64;

// A chapter with a bad id ends the run before it: the run is cut there and the error given.
util::Status CutAtBadId(std::span<Chapter>& chapters) {
  for (size_t i = 0; i < chapters.size(); ++i) {
    if (!chapters[i].id.empty() && !FileStore::ValidID(chapters[i].id)) {
      util::Error bad("chapter not found: " + chapters[i].id, util::ErrorKind::kNotFound);
      chapters = chapters.first(i);
      return util::Fail(std::move(bad));
    }
  }
  return {};
}

// Makes a folder unless it is there; `made` tells whether it is new.
util::Status MakeFolder(const std::string& dir, bool& made) {
  made = ::mkdir(dir.c_str(), 0755) == 0;
  if (made) return {};
  int err = errno;
  if (err == EEXIST) {
    if (util::IsDir(dir)) return {};
    err = ENOTDIR;
  }
  return util::Fail(util::Error::Sys("mkdir", dir, err));
}

}  // namespace

// A chapter of a batch being written: its folder (and whether this run made it) and its file.
struct ChapterAppender::Started {
  std::string dir;
  bool made = false;
  util::PendingWrite file;
};

util::Status ChapterAppender::StartChapterLocked(const Chapter& chapter, Started& started,
                                                 util::FolderSyncs& shared) {
  if (!FileStore::ValidID(chapter.id))
    return util::Fail(util::Error("chapter not found: " + chapter.id, util::ErrorKind::kNotFound));
  started.dir = GetChapterPath(fs_, novel_id_, volume_id_, chapter.id);
  if (auto st = MakeFolder(started.dir, started.made); !st) return st;
  // The chapter's name in the chapters folder lasts with the batch's shared folders; its own folder
  // is synced as the chapter's.
  if (started.made) shared.Add(util::JoinPath({started.dir, ".."}));
  bool made_snapshots = false;
  if (auto st = MakeFolder(util::JoinPath({started.dir, "snapshots"}), made_snapshots); !st) return st;
  auto text = BuildMarkdown(fields::Encode(fields::ChapterFields(), chapter), chapter.content);
  if (!text) return util::Fail(text.error());
  // Dated as the store's chapter writes are, so that the chapter index knows the file as its own.
  auto file = util::PendingWrite::Start(util::JoinPath({started.dir, "content.md"}), *text, 0644, true);
  if (!file) return util::Fail(file.error());
  started.file = std::move(*file);
  return {};
}

size_t ChapterAppender::WriteBatchLocked(std::span<Chapter> batch, util::FolderSyncs& shared, size_t threads,
                                         util::Status& error) {
  // Every chapter's folder and file is made and its data set off for the disk first, in book order
  // up to the first that fails.
  std::vector<Started> started(batch.size());
  size_t begun = 0;  // chapters whose folders may have been made
  util::Status failure;
  for (; begun < batch.size() && failure; ++begun) {
    try {
      failure = StartChapterLocked(batch[begun], started[begun], shared);
    } catch (const std::exception& e) {
      failure = util::Fail(std::string("chapter not written: ") + e.what());
    }
  }
  const size_t written = failure ? begun : begun - 1;
  // The data syncs come together on a few threads (the disk takes them in one go); a failed one is
  // final for its file and shows at its Finish.
  std::vector<util::PendingWrite> files;
  files.reserve(written);
  for (size_t i = 0; i < written; ++i) files.push_back(std::move(started[i].file));
  (void)util::SyncDataTogether(files, threads);
  // The renames follow one by one in book order, so that a process killed meanwhile leaves no holes,
  // up to the first that fails.
  size_t renamed = 0;
  {
    util::FolderSyncs renamed_into;  // the chapters' own folders, synced below with the shared ones
    for (; renamed < written; ++renamed) {
      struct stat left {};
      util::Status st = files[renamed].Finish(&left, &renamed_into);
      NoteChapterWritten(fs_, novel_id_, volume_id_, batch[renamed].id, st ? StampOf(left) : FileStamp{});
      if (!st) {
        failure = st;
        break;
      }
    }
    (void)renamed_into.Take();
  }
  files.clear();  // the files not renamed go with their writes
  // The folders last together: the shared ones (a failure there fails the whole batch) and each
  // renamed chapter's own (a failure fails that chapter). The chapters before the first that
  // failed are added.
  std::vector<std::string> dirs = shared.Take();
  const size_t shared_count = dirs.size();
  for (size_t i = 0; i < renamed; ++i) dirs.push_back(started[i].dir);
  const std::vector<util::Status> synced = util::SyncFolders(dirs, threads);
  size_t added = renamed;
  for (size_t i = 0; i < synced.size(); ++i) {
    if (synced[i]) continue;
    const size_t chapter = i < shared_count ? 0 : i - shared_count;
    if (chapter < added) {
      added = chapter;
      failure = synced[i];
    }
  }
  // A chapter not added leaves nothing: the folders this run made for it, and for those after it,
  // go (a chapter that was there before keeps its folder).
  for (size_t i = added; i < begun; ++i) {
    if (!started[i].made) continue;
    (void)util::RemoveTree(started[i].dir);
    NoteChapterWritten(fs_, novel_id_, volume_id_, batch[i].id);
  }
  if (added < batch.size()) error = failure;
  return added;
}

size_t ChapterAppender::AddRun(std::span<Chapter> chapters, util::Status& error, size_t max_threads) {
  error = {};
  const util::Status bad_id = CutAtBadId(chapters);
  if (chapters.empty()) {
    error = bad_id;
    return 0;
  }
  if (!FileStore::ValidID(novel_id_)) {
    error = util::Fail(util::Error("novel not found: " + novel_id_, util::ErrorKind::kNotFound));
    return 0;
  }
  FileStore::WriteHold writing(fs_);
  FileStore::NovelHold g(fs_, novel_id_);
  // The folders that a batch makes or renames into, synced once for the batch before its chapters
  // count as added: a power cut then leaves the order naming whole chapters only, a prefix of the book.
  util::FolderSyncs shared;
  if (auto st = ChooseVolumeLocked(shared); !st) {
    error = st;
    return 0;
  }
  if (auto st = util::MakeDirs(GetChaptersPath(fs_, novel_id_, volume_id_), shared, 0755); !st) {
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
  // Batch after batch, up to the first chapter not added; the syncs of files and folders go on up
  // to `max_threads` threads at once.
  const size_t threads = std::max<size_t>(1, max_threads);
  size_t added = 0;
  while (added < chapters.size() && error) {
    const size_t size = std::min(kBatch, chapters.size() - added);
    added += WriteBatchLocked(chapters.subspan(added, size), shared, threads, error);
  }
  for (size_t i = 0; i < added; ++i) pending_.push_back(chapters[i].id);
  // A run joins the order as soon as its files are on disk, so that after a kill the order names
  // the chapters written so far; single chapters are gathered into batches.
  if (pending_.size() >= batch_ || (chapters.size() > 1 && added > 0)) {
    if (auto st = FlushLocked(); !st && added == chapters.size()) {
      // The files are written but the order is not: report it on the last chapter of the run.
      error = st;
      --added;
    }
  }
  if (added == chapters.size() && !bad_id) error = bad_id;
  return added;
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
