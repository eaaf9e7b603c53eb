#include "filestore/chapters.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>

#include "filestore/chapter_index.h"
#include "filestore/create_commit.h"
#include "filestore/fields.h"
#include "filestore/novels.h"
#include "filestore/removals.h"
#include "filestore/scenes.h"
#include "filestore/stale_totals.h"
#include "filestore/volumes.h"
#include "util/fileio.h"
#include "util/id.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace filestore {

namespace {

constexpr const char* kContentFile = "content.md";

util::Error ChapterNotFound(const std::string& id) { return NotFound("chapter", id); }

// The leading part of a record file up to and including its closing "---" line, or the
// whole file when it has no front matter: enough for the front-matter reader, without the body.
util::Result<std::string> ReadFrontMatterPart(const std::string& path) {
  util::UniqueFd fd = util::UniqueFd::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd.Valid()) return util::Fail(util::Error::Sys("open", path, errno));
  std::string buf;
  size_t searched_from = 4;
  char chunk[2048];
  for (;;) {
    ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::Sys("read", path, errno));
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.size() >= 4 && buf.compare(0, 4, "---\n") != 0) break;  // no front matter at all
    if (buf.size() > 4) {
      size_t at = buf.find("\n---\n", searched_from);
      if (at != std::string::npos) {
        buf.resize(at + 5);
        break;
      }
      searched_from = buf.size() >= 8 ? buf.size() - 4 : 4;
    }
  }
  return buf;
}

// The texts are moved out of the front matter, not copied.
void FillChapter(FrontMatter&& fm, Chapter& c) { fields::Decode(fields::ChapterFields(), fm, c); }

// readChapterMeta of the "content.md" path itself.
util::Status ReadChapterMetaFile(const std::string& path, Chapter& out) {
  out = Chapter{};
  auto head = ReadFrontMatterPart(path);
  if (!head) return util::Fail(head.error());
  auto parsed = ParseMarkdownContent(*head);
  if (!parsed) return util::Fail(parsed.error());
  FillChapter(std::move(parsed->front_matter), out);
  return {};
}

}  // namespace

util::json::Ordered ChapterToJSON(const Chapter& c) {
  return fields::ToJSON(fields::ChapterFields(), c, fields::Form::kRecord);
}

std::string GetChaptersPath(const FileStore& fs, const std::string& novel_id, const std::string& volume_id) {
  return util::JoinPath({GetVolumePath(fs, novel_id, volume_id), "chapters"});
}

std::string GetChapterPath(const FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                           const std::string& chapter_id) {
  return util::JoinPath({GetChaptersPath(fs, novel_id, volume_id), chapter_id});
}

std::string GetChapterSkeletonPath(const FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                                   const std::string& chapter_id) {
  return util::JoinPath({GetChapterPath(fs, novel_id, volume_id, chapter_id), "skeleton.md"});
}

util::Status readChapterMeta(const std::string& chapter_dir, Chapter& out) {
  return ReadChapterMetaFile(util::JoinPath({chapter_dir, kContentFile}), out);
}


namespace {

// A chapter of its whole file text.
util::Status ChapterOfText(util::Result<std::string> file_text, Chapter& out) {
  out = Chapter{};
  if (!file_text) return util::Fail(file_text.error());
  auto parsed = ParseMarkdownText(std::move(*file_text));
  if (!parsed) return util::Fail(parsed.error());
  FillChapter(std::move(parsed->front_matter), out);
  // The text is cut out of the body in place.
  std::string& body = parsed->body;
  const std::string_view text = ChapterTextOfBody(body);
  const size_t lead = static_cast<size_t>(text.data() - body.data());
  body.resize(lead + text.size());
  body.erase(0, lead);
  out.content = std::move(body);
  return {};
}

}  // namespace

util::Status readChapterContent(const std::string& chapter_dir, Chapter& out) {
  return ChapterOfText(util::ReadFile(util::JoinPath({chapter_dir, kContentFile})), out);
}

util::Status WriteChapterContentLocked(FileStore& fs, const Chapter& c, const util::WriteContext& ctx) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, c.novel_id);
  if (!FileStore::ValidID(c.novel_id)) return util::Fail(NotFound("novel", c.novel_id));
  if (!FileStore::ValidID(c.volume_id)) return util::Fail(NotFound("volume", c.volume_id));
  if (!FileStore::ValidID(c.id)) return util::Fail(ChapterNotFound(c.id));
  FrontMatter fm = fields::Encode(fields::ChapterFields(), c);
  struct stat left {};
  auto st = WriteMarkdownFile(util::JoinPath({GetChapterPath(fs, c.novel_id, c.volume_id, c.id), kContentFile}), fm,
                              c.content, &left, ctx);
  // Also after a failed write: the rename may have happened before the failure.
  NoteChapterWritten(fs, c.novel_id, c.volume_id, c.id, st ? StampOf(left) : FileStamp{});
  return st;
}

util::Status writeChapterContent(FileStore& fs, const Chapter& c) {
  if (!FileStore::ValidID(c.novel_id)) return WriteChapterContentLocked(fs, c);
  return fs.WithNovelLock(c.novel_id, [&] { return WriteChapterContentLocked(fs, c); });
}

util::Result<std::vector<Chapter>> ListChapters(FileStore& fs, const std::string& novel_id) {
  return IndexedChapters(fs, novel_id);
}

namespace {

// The chapter the lookup located, read whole.
util::Result<Chapter> ReadLocated(const ChapterLocation& loc) {
  Chapter c;
  // The file the lookup opened, else the file in the chapter's folder (the lookup's folder paths
  // are clean).
  auto st = loc.file.Valid()
                ? ChapterOfText(util::ReadOpenFile(loc.file.Get(), loc.dir + "/" + kContentFile, loc.file_status), c)
                : readChapterContent(loc.dir, c);
  if (!st) return util::Fail(st.error());
  c.volume_id = loc.volume_id;
  if (loc.index) c.index = *loc.index;
  return c;
}

}  // namespace

util::Result<Chapter> FindChapter(FileStore& fs, const std::string& novel_id, const std::string& chapter_id) {
  auto loc = LocateChapter(fs, novel_id, chapter_id, false, ChapterFile::kOpen);
  if (!loc) return util::Fail(loc.error());
  return ReadLocated(*loc);
}

util::Result<Chapter> GetChapter(FileStore& fs, const std::string& novel_id, const std::string& chapter_id) {
  auto loc = LocateChapter(fs, novel_id, chapter_id, true, ChapterFile::kOpen);
  if (!loc) return util::Fail(loc.error());
  return ReadLocated(*loc);
}

util::Result<Chapter> GetChapterByIndex(FileStore& fs, const std::string& novel_id, int64_t index) {
  auto id = ChapterIdAt(fs, novel_id, index);
  if (!id) return util::Fail(id.error());
  return GetChapter(fs, novel_id, *id);
}

namespace {

// The chapter's folder, its id in the volume's order and its "content.md", in the volume chosen:
// the rename of "content.md" makes the chapter, and a failure leaves nothing of it.
util::Status MakeChapterLocked(FileStore& fs, Chapter& chapter, const std::string& after_chapter_id) {
  const std::string what = "chapter " + chapter.id;
  auto vol = GetVolume(fs, chapter.novel_id, chapter.volume_id);
  // Refused before anything is written, so no chapter is left that no volume lists.
  if (!vol) return util::Fail(vol.error());
  // A new chapter changes the novel's totals: marked before the chapter can last (and no longer
  // when the create fails before its file is in place).
  TotalsMarks::LockedChange marked(fs, chapter.novel_id);
  const Volume before = *vol;
  const std::string dir = GetChapterPath(fs, chapter.novel_id, chapter.volume_id, chapter.id);
  const bool existed = util::PathExists(dir);
  auto drop = [&](util::Status failed) -> util::Status {
    if (!existed) {
      if (auto st = util::RemoveTree(dir); !st) LogCreateLeftover(what, st.error());
      NoteChapterWritten(fs, chapter.novel_id, chapter.volume_id, chapter.id);
    }
    return failed;
  };
  // The folders and the volume's order come first, where they show nothing: a folder without
  // "content.md" is no chapter, and an id in the order without its chapter is passed over.
  if (auto st = util::MakeDirs(util::JoinPath({dir, "snapshots"}), 0755); !st) return drop(st);
  auto text = BuildMarkdown(fields::Encode(fields::ChapterFields(), chapter), chapter.content);
  if (!text) return drop(util::Fail(text.error()));
  auto file = CommitFile::Prepare(util::JoinPath({dir, kContentFile}), *text);
  if (!file) return drop(util::Fail(file.error()));
  std::vector<std::string>& orders = vol->chapter_orders;
  const bool ordered = std::find(orders.begin(), orders.end(), chapter.id) == orders.end();
  // Puts the volume's order back; false (logged) when that fails too, and the folder is then kept
  // for the next start, which takes both away.
  auto unorder = [&]() -> bool {
    if (!ordered) return true;
    if (auto st = WriteVolumeMetaLocked(fs, before); !st) {
      LogCreateLeftover(what, st.error());
      return false;
    }
    return true;
  };
  if (ordered) {
    auto at = after_chapter_id.empty() ? orders.end() : std::find(orders.begin(), orders.end(), after_chapter_id);
    if (at != orders.end()) ++at;
    orders.insert(at, chapter.id);
    vol->updated_at = util::Time::Now();
    if (auto st = WriteVolumeMetaLocked(fs, *vol); !st) {
      if (!unorder()) return st;
      return drop(st);
    }
  }
  // The commit point: the chapter is there once its "content.md" is.
  struct stat left {};
  auto committed = file->Commit(&left);
  if (committed || file->InPlace()) marked.Counts();
  NoteChapterWritten(fs, chapter.novel_id, chapter.volume_id, chapter.id, committed ? StampOf(left) : FileStamp{});
  if (committed) return {};
  if (file->InPlace()) {
    LogCreateLeftover(what, committed.error());
    return committed;
  }
  if (!unorder()) return committed;
  return drop(committed);
}

}  // namespace

util::Status CreateChapterLocked(FileStore& fs, Chapter& chapter, const std::string& after_chapter_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, chapter.novel_id);
  if (chapter.id.empty()) chapter.id = util::GenerateID();
  if (!FileStore::ValidID(chapter.id)) return util::Fail(ChapterNotFound(chapter.id));
  util::Time now = util::Time::Now();
  chapter.created_at = now;
  chapter.updated_at = now;
  if (!chapter.volume_id.empty()) {
    // A novel that went takes its volumes with it: its absence is the answer, not the volume's.
    if (auto there = NovelThereLocked(fs, chapter.novel_id); !there) return there;
    return MakeChapterLocked(fs, chapter, after_chapter_id);
  }
  auto vols = ListVolumes(fs, chapter.novel_id);
  if (!vols) return util::Fail(vols.error());
  if (!vols->empty()) {
    chapter.volume_id = vols->front().id;
    return MakeChapterLocked(fs, chapter, after_chapter_id);
  }
  // The novel's first volume is made for the chapter, and goes again when the chapter is not made.
  Volume v;
  v.novel_id = chapter.novel_id;
  v.volume_num = 1;
  v.title = "第一卷";
  Novel novel_before;
  if (auto st = CreateVolumeLocked(fs, v, &novel_before); !st) return st;
  chapter.volume_id = v.id;
  auto made = MakeChapterLocked(fs, chapter, after_chapter_id);
  if (!made) {
    TakeBackVolumeLocked(fs, v, novel_before);
  }
  return made;
}

util::Status CreateChapter(FileStore& fs, Chapter& chapter, const std::string& after_chapter_id) {
  if (!FileStore::ValidID(chapter.novel_id)) return util::Fail(NotFound("novel", chapter.novel_id));
  // A volume named is held against its deletion.
  std::optional<FileStore::RecordHold> into;
  if (!chapter.volume_id.empty()) {
    into.emplace(fs, chapter.novel_id, FileStore::RecordKind::kVolume, chapter.volume_id,
                 FileStore::RecordHold::Mode::kShared);
    fs.Reached(FileStore::TestPoint::kChangeHolds);
  }
  return fs.WithNovelLock(chapter.novel_id,
                          [&]() { return CreateChapterLocked(fs, chapter, after_chapter_id); });
}

util::Status UpdateChapter(FileStore& fs, Chapter& chapter) {
  if (!FileStore::ValidID(chapter.novel_id)) return util::Fail(ChapterNotFound(chapter.id));
  return fs.WithNovelLock(chapter.novel_id, [&]() -> util::Status {
    auto stored = GetChapter(fs, chapter.novel_id, chapter.id);
    if (!stored) return util::Fail(stored.error());
    chapter.created_at = stored->created_at;
    chapter.updated_at = util::Time::Now();
    if (chapter.volume_id.empty()) chapter.volume_id = stored->volume_id;
    return WriteChapterContentLocked(fs, chapter);
  });
}

util::Status DeleteChapter(FileStore& fs, const std::string& novel_id, const std::string& chapter_id) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(ChapterNotFound(chapter_id));
  // After the chapter's saves in flight, whose files would otherwise land in the folder it takes away.
  FileStore::RecordHold chapter(fs, novel_id, FileStore::RecordKind::kChapter, chapter_id,
                                FileStore::RecordHold::Mode::kExclusive);
  fs.Reached(FileStore::TestPoint::kChangeHolds);
  return fs.WithNovelLock(novel_id, [&]() -> util::Status { return DeleteChapterLocked(fs, novel_id, chapter_id); });
}

int64_t CountWords(std::string_view text) {
  return static_cast<int64_t>(util::utf8::Count(util::utf8::TrimSpace(text)));
}

std::string_view ChapterTextOfBody(std::string_view body) {
  size_t end = body.size();
  while (end > 0) {
    util::utf8::Rune r = util::utf8::DecodeLast(body, end);
    if (!util::utf8::IsSpace(r.cp)) break;
    end -= static_cast<size_t>(r.size);
  }
  std::string_view t = body.substr(0, end);
  size_t lead = 0;
  while (lead < t.size()) {
    util::utf8::Rune r = util::utf8::Decode(t, lead);
    if (!util::utf8::IsSpace(r.cp)) break;
    lead += static_cast<size_t>(r.size);
  }
  size_t last_break = t.substr(0, lead).rfind('\n');
  return last_break == std::string_view::npos ? t : t.substr(last_break + 1);
}

util::Status SaveSkeleton(FileStore& fs, const Chapter& chapter, std::string_view text) {
  // Written into the chapter's folder as a save writes: no move or deletion takes the folder away
  // meanwhile (a chapter moved before leaves none at the path, and the write fails).
  using Hold = FileStore::RecordHold;
  Hold novel(fs, chapter.novel_id, FileStore::RecordKind::kNovel, "", Hold::Mode::kShared);
  Hold volume(fs, chapter.novel_id, FileStore::RecordKind::kVolume, chapter.volume_id, Hold::Mode::kShared);
  Hold held(fs, chapter.novel_id, FileStore::RecordKind::kChapter, chapter.id, Hold::Mode::kShared);
  FileStore::WriteHold writing(fs);  // from the path taken until the file and its folder are synced
  std::string path = GetChapterSkeletonPath(fs, chapter.novel_id, chapter.volume_id, chapter.id);
  if (!FileStore::ValidID(chapter.novel_id) || !FileStore::ValidID(chapter.volume_id) ||
      !FileStore::ValidID(chapter.id)) {
    return util::Fail(util::Error::Sys("open", path, ENOENT));
  }
  return util::WriteFileAtomic(path, text, 0644);
}

util::Status SaveChapterSkeleton(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                 std::string_view text) {
  if (!FileStore::ValidID(novel_id) || !FileStore::ValidID(chapter_id)) {
    return util::Fail(ChapterNotFound(chapter_id));
  }
  using Hold = FileStore::RecordHold;
  Hold novel(fs, novel_id, FileStore::RecordKind::kNovel, "", Hold::Mode::kShared);
  constexpr int kTries = 4;
  for (int i = 0; i < kTries; ++i) {
    // The volume is looked at to know which one to hold; the chapter's folder is looked up again
    // once it is held, in the data folder the store is on while the file is written.
    auto seen = LocateChapter(fs, novel_id, chapter_id, false);
    if (!seen) return util::Fail(seen.error());
    Hold volume(fs, novel_id, FileStore::RecordKind::kVolume, seen->volume_id, Hold::Mode::kShared);
    Hold held(fs, novel_id, FileStore::RecordKind::kChapter, chapter_id, Hold::Mode::kShared);
    fs.Reached(FileStore::TestPoint::kChangeHolds);
    FileStore::WriteHold writing(fs);
    auto at = LocateChapter(fs, novel_id, chapter_id, false);
    if (!at) return util::Fail(at.error());
    if (at->volume_id != seen->volume_id) continue;  // moved before it was held
    return util::WriteFileAtomic(util::JoinPath({at->dir, "skeleton.md"}), text, 0644);
  }
  // A chapter that keeps moving: found and written within one hold of the novel's mutex, under
  // which no move runs.
  return fs.WithNovelLock(novel_id, [&]() -> util::Status {
    auto at = LocateChapter(fs, novel_id, chapter_id, false);
    if (!at) return util::Fail(at.error());
    return util::WriteFileAtomic(util::JoinPath({at->dir, "skeleton.md"}), text, 0644);
  });
}

util::Result<std::string> GetSkeleton(FileStore& fs, const Chapter& chapter) {
  std::string path = GetChapterSkeletonPath(fs, chapter.novel_id, chapter.volume_id, chapter.id);
  if (!FileStore::ValidID(chapter.novel_id) || !FileStore::ValidID(chapter.volume_id) ||
      !FileStore::ValidID(chapter.id)) {
    return util::Fail(util::Error::Sys("open", path, ENOENT));
  }
  return util::ReadFile(path);
}

}  // namespace filestore
