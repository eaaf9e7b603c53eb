#include "filestore/chapter_appender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>

#include "filestore/chapter_index.h"
#include "filestore/create_commit.h"
#include "filestore/novels.h"
#include "filestore/fields.h"
#include "filestore/frontmatter.h"
#include "filestore/stale_totals.h"
#include "filestore/volumes.h"
#include "util/fileio.h"
#include "util/id.h"

namespace filestore {

ChapterAppender::ChapterAppender(FileStore& fs, std::string novel_id) : fs_(fs), novel_id_(std::move(novel_id)) {}

ChapterAppender::~ChapterAppender() = default;

util::Status ChapterAppender::Add(Chapter& chapter) {
  util::Status error;
  std::span<Chapter> one(&chapter, 1);
  if (AddRun(one, error, 1) == 1) return {};
  return error;
}

util::Status ChapterAppender::ChooseVolumeLocked(MadeVolume& made) {
  if (!volume_id_.empty() && util::IsDir(GetVolumePath(fs_, novel_id_, volume_id_))) return {};
  volume_id_.clear();
  auto vols = ListVolumes(fs_, novel_id_);
  if (!vols) return util::Fail(vols.error());
  if (!vols->empty()) {
    volume_id_ = vols->front().id;
    return {};
  }
  made.volume.novel_id = novel_id_;
  made.volume.volume_num = 1;
  made.volume.title = "第一卷";
  if (auto st = CreateVolumeLocked(fs_, made.volume, &made.novel_before); !st) return st;
  made.made = true;
  volume_id_ = made.volume.id;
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
  bool had_file = false;  // a "content.md" was there before (a chapter of that id)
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
  const std::string path = util::JoinPath({started.dir, "content.md"});
  started.had_file = !started.made && util::PathExists(path);
  bool made_snapshots = false;
  if (auto st = MakeFolder(util::JoinPath({started.dir, "snapshots"}), made_snapshots); !st) return st;
  auto text = BuildMarkdown(fields::Encode(fields::ChapterFields(), chapter), chapter.content);
  if (!text) return util::Fail(text.error());
  // Dated as the store's chapter writes are, so that the chapter index knows the file as its own.
  auto file = util::PendingWrite::Start(path, *text, 0644, true);
  if (!file) return util::Fail(file.error());
  started.file = std::move(*file);
  return {};
}

// A batch of a run being written, step by step: its chapters' folders and files as begun, and the
// volume's order before and after it named them.
class ChapterAppender::Batch {
 public:
  Batch(ChapterAppender& run, std::span<Chapter> chapters)
      : run_(run), chapters_(chapters), started_(chapters.size()) {}

  // Every chapter's folder and file is made and its data set off for the disk, in book order up
  // to the first that fails (its failure): none of it shows yet (a folder without "content.md" is
  // no chapter).
  util::Status Start(util::FolderSyncs& shared) {
    util::Status failure;
    for (; begun_ < chapters_.size() && failure; ++begun_) {
      try {
        failure = run_.StartChapterLocked(chapters_[begun_], started_[begun_], shared);
      } catch (const std::exception& e) {
        failure = util::Fail(std::string("chapter not written: ") + e.what());
      }
    }
    written_ = failure ? begun_ : begun_ - 1;
    files_.reserve(written_);
    for (size_t i = 0; i < written_; ++i) files_.push_back(std::move(started_[i].file));
    return failure;
  }
  // How many chapters have their file written, waiting for its sync and rename.
  size_t written() const { return written_; }
  std::span<util::PendingWrite> files() { return files_; }

  // The volume's order names the batch's chapters before they are there: an id without its
  // chapter is passed over by every listing.
  util::Status NameInOrder() {
    auto vol = GetVolume(run_.fs_, run_.novel_id_, run_.volume_id_);
    if (!vol) return util::Fail(vol.error());
    before_ = *vol;
    Volume ordered = std::move(*vol);
    for (size_t i = 0; i < written_; ++i) {
      if (!Names(ordered, chapters_[i].id)) ordered.chapter_orders.push_back(chapters_[i].id);
    }
    ordered.updated_at = util::Time::Now();
    if (auto st = WriteVolumeMetaLocked(run_.fs_, ordered); !st) return st;
    order_ = std::move(ordered);
    return {};
  }

  // The commit points: each chapter is there once its "content.md" is, one by one in book order, so
  // that a process killed meanwhile leaves no holes, up to the first that fails (its failure).
  util::Status RenameInOrder() {
    util::Status failure;
    util::FolderSyncs renamed_into;  // the chapters' own folders, synced by SyncRenamedFolders
    for (; renamed_ < written_; ++renamed_) {
      struct stat left {};
      util::Status st = files_[renamed_].Finish(&left, &renamed_into);
      NoteChapterWritten(run_.fs_, run_.novel_id_, run_.volume_id_, chapters_[renamed_].id,
                         st ? StampOf(left) : FileStamp{});
      if (!st) {
        failure = st;
        break;
      }
    }
    (void)renamed_into.Take();
    files_.clear();
    return failure;
  }

  // Each renamed chapter's folder lasts with its rename: how many chapters from the front are
  // added, up to the first whose folder's sync failed (`failure` then that sync's).
  size_t SyncRenamedFolders(size_t threads, util::Status& failure) {
    std::vector<std::string> dirs;
    dirs.reserve(renamed_);
    for (size_t i = 0; i < renamed_; ++i) dirs.push_back(started_[i].dir);
    const std::vector<util::Status> synced = util::SyncFolders(dirs, threads);
    for (size_t i = 0; i < synced.size(); ++i) {
      if (!synced[i]) {
        failure = synced[i];
        return i;
      }
    }
    return renamed_;
  }

  // Takes the chapters from `from` on out again: their files (when renamed), then their ids from
  // the order (when it names them), then their folders. What cannot be taken back is logged and
  // left whole, or as folders without "content.md" (and ids without chapters) that the next start
  // removes.
  void TakeBack(size_t from) {
    files_.clear();  // the files not renamed go with their writes
    const std::vector<bool> kept = RemoveRenamedFiles(from);
    if (!RestoreOrder(from, kept)) return;  // the folders stay with their ids for the next start
    for (size_t i = from; i < begun_; ++i) {
      if (!started_[i].made || kept[i]) continue;
      if (auto st = util::RemoveTree(started_[i].dir); !st) {
        LogCreateLeftover("chapter " + chapters_[i].id, st.error());
      }
      NoteChapterWritten(run_.fs_, run_.novel_id_, run_.volume_id_, chapters_[i].id);
    }
  }

 private:
  static bool Names(const Volume& v, const std::string& id) {
    return std::find(v.chapter_orders.begin(), v.chapter_orders.end(), id) != v.chapter_orders.end();
  }

  // Removes the files renamed into place from `from` on; gives which chapters stay (their file is in
  // place and stays, in the order too).
  std::vector<bool> RemoveRenamedFiles(size_t from) {
    std::vector<bool> kept(chapters_.size(), false);
    for (size_t i = from; i < renamed_; ++i) {
      if (started_[i].had_file) {
        kept[i] = true;  // the file replaced that of a chapter of the same id, which stays
        continue;
      }
      const std::string path = util::JoinPath({started_[i].dir, "content.md"});
      util::Status st = util::RemoveFile(path);
      if (!st && st.error().sys_errno == ENOENT) st = util::SyncFolder(started_[i].dir);
      NoteChapterWritten(run_.fs_, run_.novel_id_, run_.volume_id_, chapters_[i].id);
      if (!st) {
        LogCreateLeftover("chapter " + chapters_[i].id, st.error());
        kept[i] = true;
      }
    }
    return kept;
  }

  // The order goes back to what it was before the batch, with the chapters before `from` and those
  // kept: false when it cannot be written.
  bool RestoreOrder(size_t from, const std::vector<bool>& kept) {
    if (!before_) return true;
    Volume back = *before_;
    for (size_t i = 0; i < written_; ++i) {
      if ((i < from || kept[i]) && !Names(back, chapters_[i].id))
        back.chapter_orders.push_back(chapters_[i].id);
    }
    if (back.chapter_orders != before_->chapter_orders) back.updated_at = util::Time::Now();
    if (order_ && order_->chapter_orders == back.chapter_orders) return true;
    if (auto st = WriteVolumeMetaLocked(run_.fs_, back); !st) {
      LogCreateLeftover("chapters of an import", st.error());
      return false;
    }
    return true;
  }

  ChapterAppender& run_;
  std::span<Chapter> chapters_;
  std::vector<Started> started_;
  size_t begun_ = 0;    // chapters whose folders may have been made
  size_t written_ = 0;  // chapters whose file is written
  size_t renamed_ = 0;  // chapters whose file is renamed into place
  std::vector<util::PendingWrite> files_;
  std::optional<Volume> before_;  // the volume before the order named the batch
  std::optional<Volume> order_;   // the order on disk (none: not known after a failed write)
};

size_t ChapterAppender::WriteBatchLocked(std::span<Chapter> chapters, util::FolderSyncs& shared,
                                         size_t threads, util::Status& error) {
  // The new chapters change the novel's totals: marked before any of them can last.
  fs_.StaleTotals().MarkLocked(fs_, novel_id_);
  Batch batch(*this, chapters);
  util::Status failure = batch.Start(shared);
  auto fail_batch = [&](util::Status why) -> size_t {
    batch.TakeBack(0);
    error = std::move(why);
    return 0;
  };
  if (batch.written() == 0) return fail_batch(failure);
  // The data syncs come together on a few threads (the disk takes them in one go); a failed one is
  // final for its file and shows at its Finish.
  (void)util::SyncDataTogether(batch.files(), threads);
  // The names of the new chapter folders last before anything names them.
  for (const util::Status& st : util::SyncFolders(shared.Take(), threads)) {
    if (!st) return fail_batch(st);
  }
  if (auto st = batch.NameInOrder(); !st) return fail_batch(st);
  if (auto st = batch.RenameInOrder(); !st) failure = st;
  const size_t added = batch.SyncRenamedFolders(threads, failure);
  if (added < chapters.size()) {
    batch.TakeBack(added);
    error = failure;
  }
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
    error = util::Fail(NotFound("novel", novel_id_));
    return 0;
  }
  FileStore::WriteHold writing(fs_);
  FileStore::NovelHold g(fs_, novel_id_);
  // A novel deleted meanwhile takes no chapter (and gets no folder back).
  if (auto st = NovelThereLocked(fs_, novel_id_); !st) {
    error = st;
    return 0;
  }
  // The folders that a batch makes, synced once for the batch before the order names its chapters.
  util::FolderSyncs shared;
  MadeVolume made;
  if (auto st = ChooseVolumeLocked(made); !st) {
    error = st;
    return 0;
  }
  size_t added = 0;
  if (auto st = util::MakeDirs(GetChaptersPath(fs_, novel_id_, volume_id_), shared, 0755); !st) {
    error = st;
  } else {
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
    while (added < chapters.size() && error) {
      const size_t size = std::min(kBatch, chapters.size() - added);
      added += WriteBatchLocked(chapters.subspan(added, size), shared, threads, error);
    }
  }
  // A volume made for a run that added nothing goes again.
  if (added == 0 && made.made) {
    TakeBackVolumeLocked(fs_, made.volume, made.novel_before);
    volume_id_.clear();
  }
  if (added == chapters.size() && !bad_id) error = bad_id;
  return added;
}

}  // namespace filestore
