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

size_t ChapterAppender::WriteBatchLocked(std::span<Chapter> batch, util::FolderSyncs& shared, size_t threads,
                                         util::Status& error) {
  // Every chapter's folder and file is made and its data set off for the disk first, in book order
  // up to the first that fails: none of it shows yet (a folder without "content.md" is no chapter).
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
  std::vector<util::PendingWrite> files;
  files.reserve(written);
  for (size_t i = 0; i < written; ++i) files.push_back(std::move(started[i].file));

  // Takes the chapters from `from` on out again: their files (when renamed), then their ids from the
  // order (when it names them), then their folders. What cannot be taken back is logged and left
  // whole, or as folders without "content.md" (and ids without chapters) that the next start removes.
  std::optional<Volume> before;  // the volume before the order named the batch
  std::optional<Volume> order;   // the order on disk (none: not known after a failed write)
  size_t renamed = 0;
  auto take_back = [&](size_t from) {
    files.clear();  // the files not renamed go with their writes
    std::vector<bool> kept(batch.size(), false);  // its file is in place and stays, in the order too
    for (size_t i = from; i < renamed; ++i) {
      if (started[i].had_file) {
        kept[i] = true;  // the file replaced that of a chapter of the same id, which stays
        continue;
      }
      const std::string path = util::JoinPath({started[i].dir, "content.md"});
      util::Status st = util::RemoveFile(path);
      if (!st && st.error().sys_errno == ENOENT) st = util::SyncFolder(started[i].dir);
      NoteChapterWritten(fs_, novel_id_, volume_id_, batch[i].id);
      if (!st) {
        LogCreateLeftover("chapter " + batch[i].id, st.error());
        kept[i] = true;
      }
    }
    if (before) {
      Volume back = *before;
      for (size_t i = 0; i < written; ++i) {
        if ((i < from || kept[i]) && std::find(back.chapter_orders.begin(), back.chapter_orders.end(),
                                               batch[i].id) == back.chapter_orders.end()) {
          back.chapter_orders.push_back(batch[i].id);
        }
      }
      if (back.chapter_orders != before->chapter_orders) back.updated_at = util::Time::Now();
      if (!order || order->chapter_orders != back.chapter_orders) {
        if (auto st = WriteVolumeMetaLocked(fs_, back); !st) {
          // The folders stay with their ids for the next start.
          LogCreateLeftover("chapters of an import", st.error());
          return;
        }
      }
    }
    for (size_t i = from; i < begun; ++i) {
      if (!started[i].made || kept[i]) continue;
      if (auto st = util::RemoveTree(started[i].dir); !st) LogCreateLeftover("chapter " + batch[i].id, st.error());
      NoteChapterWritten(fs_, novel_id_, volume_id_, batch[i].id);
    }
  };
  auto fail_batch = [&](util::Status why) -> size_t {
    take_back(0);
    error = std::move(why);
    return 0;
  };
  if (written == 0) return fail_batch(failure);
  // The data syncs come together on a few threads (the disk takes them in one go); a failed one is
  // final for its file and shows at its Finish.
  (void)util::SyncDataTogether(files, threads);
  // The names of the new chapter folders last before anything names them.
  {
    const std::vector<std::string> dirs = shared.Take();
    for (const util::Status& st : util::SyncFolders(dirs, threads)) {
      if (!st) return fail_batch(st);
    }
  }
  // The volume's order names the batch's chapters before they are there: an id without its
  // chapter is passed over by every listing.
  auto vol = GetVolume(fs_, novel_id_, volume_id_);
  if (!vol) return fail_batch(util::Fail(vol.error()));
  before = *vol;
  Volume ordered = std::move(*vol);
  for (size_t i = 0; i < written; ++i) {
    if (std::find(ordered.chapter_orders.begin(), ordered.chapter_orders.end(), batch[i].id) ==
        ordered.chapter_orders.end()) {
      ordered.chapter_orders.push_back(batch[i].id);
    }
  }
  ordered.updated_at = util::Time::Now();
  if (auto st = WriteVolumeMetaLocked(fs_, ordered); !st) return fail_batch(st);
  order = std::move(ordered);
  // The commit points: each chapter is there once its "content.md" is, one by one in book order,
  // so that a process killed meanwhile leaves no holes, up to the first that fails.
  {
    util::FolderSyncs renamed_into;  // the chapters' own folders, synced below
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
  files.clear();
  // Each renamed chapter's folder lasts with its rename; the chapters before the first whose folder
  // failed are added.
  std::vector<std::string> dirs;
  dirs.reserve(renamed);
  for (size_t i = 0; i < renamed; ++i) dirs.push_back(started[i].dir);
  const std::vector<util::Status> synced = util::SyncFolders(dirs, threads);
  size_t added = renamed;
  for (size_t i = 0; i < synced.size() && i < added; ++i) {
    if (!synced[i]) {
      added = i;
      failure = synced[i];
    }
  }
  if (added < batch.size()) {
    take_back(added);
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
