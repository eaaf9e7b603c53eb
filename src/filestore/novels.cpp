/*
 * Keeps a novel's record in the "meta.md" of its folder: lists, reads, creates, updates and
 * deletes novels, edits their volume order and builds the writer role line of the prompts. Reading
 * goes through readNovelMeta, and rewriting an existing record through WriteNovelMetaFile, which
 * tells the chapter index what it left on disk. Edits read the record, change it and write it
 * whole within one hold of the novel's mutex, so that two edits cannot lose each other's change.
 * Creation takes its own path, in which the commit of "meta.md" comes last. The folder and
 * not-found helpers serve other record files too.
 */
#include "filestore/novels.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "filestore/ailog.h"
#include "filestore/assets.h"
#include "filestore/chapter_index.h"
#include "filestore/create_commit.h"
#include "filestore/fields.h"
#include "filestore/frontmatter.h"
#include "filestore/removals.h"
#include "util/fileio.h"
#include "util/id.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace filestore {

util::Error NotFound(std::string_view what, std::string_view id) {
  // A word outside these four still gives a usable message, but its kind is kNone, so a test such
  // as IsNovelNotFound does not match it.
  util::Record r = what == "novel"      ? util::Record::kNovel
                   : what == "volume"   ? util::Record::kVolume
                   : what == "chapter"  ? util::Record::kChapter
                   : what == "snapshot" ? util::Record::kSnapshot
                                        : util::Record::kNone;
  return util::Error::Missing(r, std::string(what) + " not found: " + std::string(id));
}

std::string FormatTime(const util::Time& t) { return t.Format(); }

util::Result<std::vector<DirEntry>> ReadDirSortedAt(int fd, const std::string& dir) {
  std::vector<DirEntry> out;
  // The kernel writes dirent64 records straight into this buffer, so it needs their alignment. A
  // folder larger than one fill is read over several rounds, until a call returns 0.
  alignas(struct dirent64) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return util::Fail(util::Error::Sys("readdirent", dir, errno));
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      // Records vary in length, so the step is the record's own d_reclen and not the size of the
      // struct. It is taken before the `continue` below, which would otherwise loop on "." for
      // ever.
      at += e->d_reclen;
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = false;
      if (e->d_type == DT_DIR) {
        is_dir = true;
      } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat st {};
        if (::stat((dir + "/" + name).c_str(), &st) == 0) is_dir = S_ISDIR(st.st_mode);
      }
      out.push_back({std::move(name), is_dir});
    }
  }
  // The kernel returns entries in no useful order; the byte order of the names makes the result
  // the same on each read.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

util::Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) {
  const util::UniqueFd d = util::UniqueFd::Open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (!d.Valid()) return util::Fail(util::Error::Sys("open", dir, errno));
  return ReadDirSortedAt(d.Get(), dir);
}

// Takes the whole result, so that a failed read passes straight through with its error. The order
// of the entries is kept, and a folder named "x.md" is left out.
util::Result<std::vector<std::string>> MarkdownFiles(util::Result<std::vector<DirEntry>> entries) {
  if (!entries) return util::Fail(entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".md")) continue;
    names.push_back(std::move(e.name));
  }
  return names;
}

util::Result<std::vector<std::string>> MarkdownFilesIn(const std::string& dir) {
  return MarkdownFiles(ReadDirSorted(dir));
}

util::Status RemoveAll(const std::string& path) { return util::RemoveTree(path); }

namespace {

std::string MetaPath(FileStore& fs, const std::string& novel_id) {
  return util::JoinPath({fs.GetNovelPath(novel_id), "meta.md"});
}

}  // namespace

util::json::Ordered NovelToJSON(const Novel& n) {
  return fields::ToJSON(fields::NovelFields(), n, fields::Form::kRecord);
}

util::Status readNovelMeta(const std::string& novel_dir, Novel& out) {
  auto parsed = ParseMarkdownFile(util::JoinPath({novel_dir, "meta.md"}));
  if (!parsed) {
    // A failed read leaves an empty record in `out`, never the caller's earlier values.
    out = Novel{};
    return util::Fail(parsed.error());
  }
  FrontMatter& fm = parsed->front_matter;
  Novel n;
  fields::Decode(fields::NovelFields(), fm, n);
  std::string desc = GetString(fm, "description");
  // A non-empty "description" in the front matter wins over the body; the trimmed body serves only
  // when that key gives nothing.
  n.description = desc.empty() ? std::string(util::utf8::TrimSpace(parsed->body)) : desc;
  out = std::move(n);
  return {};
}

namespace {

util::Status WriteNovelMetaFile(FileStore& fs, const Novel& n, const util::WriteContext& ctx = {}) {
  // Checked before the id becomes part of a path.
  if (!FileStore::ValidID(n.id)) return util::Fail(NotFound("novel", n.id));
  FrontMatter fm = fields::Encode(fields::NovelFields(), n);
  struct stat left {};
  auto st = WriteMarkdownFile(MetaPath(fs, n.id), fm, n.description, &left, ctx);
  // Told on failure too, with an empty stamp, since a failed write leaves no stamp to vouch for
  // what is on disk.
  NoteNovelMetaWritten(fs, n.id, st ? StampOf(left) : FileStamp{});
  return st;
}

}  // namespace

util::Status WriteNovelMetaLocked(FileStore& fs, const Novel& n, const util::WriteContext& ctx) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, n.id);
  return WriteNovelMetaFile(fs, n, ctx);
}

util::Status writeNovelMeta(FileStore& fs, const Novel& n) {
  if (!FileStore::ValidID(n.id)) return WriteNovelMetaLocked(fs, n);
  return fs.WithNovelLock(n.id, [&] { return WriteNovelMetaLocked(fs, n); });
}

util::Result<std::vector<Novel>> ListNovels(FileStore& fs) {
  std::string root = fs.GetNovelsPath();
  auto entries = fs.ChapterIndex().NovelsFolder(root);
  if (!entries) {
    // Only a missing folder counts as "no novels yet"; any other failure, such as a denied
    // permission, reaches the caller and does not pass for an empty list.
    if (entries.error().sys_errno == ENOENT) return std::vector<Novel>{};
    return util::Fail(entries.error());
  }
  std::vector<Novel> out;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    std::string dir = util::JoinPath({root, e.name});
    if (FileStore::ValidID(e.name)) {
      // Read again only when its "meta.md" changed.
      auto n = RememberedNovel(fs, dir, e.name);
      if (n) out.push_back(std::move(*n));
      continue;
    }
    // A folder whose name is no valid id can still hold a novel. It bypasses the remembered
    // records and is parsed on each listing; without "meta.md", or with one that cannot be read,
    // it is left out and the listing goes on.
    if (!util::PathExists(util::JoinPath({dir, "meta.md"}))) continue;
    Novel n;
    if (!readNovelMeta(dir, n)) continue;
    out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end(), [](const Novel& a, const Novel& b) { return a.updated_at > b.updated_at; });
  return out;
}

util::Result<Novel> GetNovel(FileStore& fs, const std::string& novel_id) {
  // A missing file gives the not-found kind, while a "meta.md" that is there but cannot be read
  // gives the read's own error below. Callers can so tell a gone novel from a damaged one.
  if (!FileStore::ValidID(novel_id) || !util::PathExists(MetaPath(fs, novel_id))) {
    return util::Fail(NotFound("novel", novel_id));
  }
  Novel n;
  if (auto st = readNovelMeta(fs.GetNovelPath(novel_id), n); !st) return util::Fail(st.error());
  return n;
}

util::Status CreateNovel(FileStore& fs, Novel& novel) {
  if (novel.id.empty()) novel.id = util::GenerateID();
  if (!FileStore::ValidID(novel.id)) return util::Fail("invalid novel id: " + novel.id);
  FileStore::WriteHold writing(fs);
  util::Time now = util::Time::Now();
  novel.created_at = now;
  novel.updated_at = now;
  // The folders come first, where no reader looks (a folder without "meta.md" is no novel); the
  // rename of "meta.md" makes the novel.
  const std::string dir = fs.GetNovelPath(novel.id);
  struct stat was {};
  // Must be taken before MakeDirs below, which makes the folder. When the caller's id names a
  // folder that is already there, a failed create must not delete what it held.
  const bool existed = ::lstat(dir.c_str(), &was) == 0;
  // Takes back a create that failed before its commit and hands the same failure on; trouble in
  // the removal itself is only logged, so it does not hide the first cause.
  auto drop = [&](util::Status failed) -> util::Status {
    if (!existed) {
      if (auto st = util::RemoveTree(dir); !st) LogCreateLeftover("novel " + novel.id, st.error());
      fs.ChapterIndex().Forget(dir);
    }
    return failed;
  };
  for (const char* sub : {"volumes", "assets"}) {
    if (auto st = util::MakeDirs(util::JoinPath({dir, sub}), 0755); !st) return drop(st);
  }
  auto text = BuildMarkdown(fields::Encode(fields::NovelFields(), novel), novel.description);
  if (!text) return drop(util::Fail(text.error()));
  auto meta = CommitFile::Prepare(MetaPath(fs, novel.id), *text);
  if (!meta) return drop(util::Fail(meta.error()));
  struct stat left {};
  auto committed = meta->Commit(&left);
  NoteNovelMetaWritten(fs, novel.id, committed ? StampOf(left) : FileStamp{});
  if (committed) return {};
  // The commit failed but the file already stands under its name, so the novel can be read. Its
  // folder is kept, and the caller still gets the failure.
  if (meta->InPlace()) {
    LogCreateLeftover("novel " + novel.id, committed.error());
    return committed;
  }
  return drop(committed);
}

util::Status UpdateNovel(FileStore& fs, Novel& novel) {
  if (!FileStore::ValidID(novel.id)) return util::Fail(NotFound("novel", novel.id));
  return fs.WithNovelLock(novel.id, [&]() -> util::Status {
    auto stored = GetNovel(fs, novel.id);
    if (!stored) return util::Fail(stored.error());
    // The caller's record is changed as well: after the call it carries the stored creation time
    // and the new update time.
    novel.created_at = stored->created_at;
    novel.updated_at = util::Time::Now();
    return WriteNovelMetaLocked(fs, novel);
  });
}

util::Status NovelThereLocked(FileStore& fs, const std::string& novel_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  if (!FileStore::ValidID(novel_id) || !util::PathExists(MetaPath(fs, novel_id))) {
    return util::Fail(NotFound("novel", novel_id));
  }
  return {};
}

util::Status WithNovelThere(FileStore& fs, const std::string& novel_id,
                            const std::function<util::Status()>& op) {
  if (!FileStore::ValidID(novel_id)) return util::Fail(NotFound("novel", novel_id));
  // The check and `op` share one hold of the mutex, so a deletion that takes the same mutex cannot
  // come between them. `op` must use the ...Locked functions, as the mutex is not re-entrant.
  return fs.WithNovelLock(novel_id, [&]() -> util::Status {
    if (auto there = NovelThereLocked(fs, novel_id); !there) return there;
    return op();
  });
}

bool IsNovelNotFound(const util::Error& e, const std::string& novel_id) {
  (void)novel_id;  // the kind names the record; the failure is about the novel it was asked for
  return e.IsMissing(util::Record::kNovel);
}

util::Status DeleteNovel(FileStore& fs, const std::string& novel_id) {
  // An invalid id can name no stored novel, so it counts as already deleted.
  if (!FileStore::ValidID(novel_id)) return {};
  // After the chapter saves in flight, whose syncs would otherwise meet a folder that is gone.
  FileStore::RecordHold novel(fs, novel_id, FileStore::RecordKind::kNovel, "",
                              FileStore::RecordHold::Mode::kExclusive);
  fs.Reached(FileStore::TestPoint::kChangeHolds);
  return fs.WithNovelLock(novel_id, [&]() { return DeleteNovelLocked(fs, novel_id); });
}

util::Status AddVolumeToNovelLocked(FileStore& fs, const std::string& novel_id, const std::string& volume_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  auto n = GetNovel(fs, novel_id);
  if (!n) return util::Fail(n.error());
  // A volume already in the order is left where it stands: nothing is written and `updated_at`
  // does not move, so repeating the call is harmless.
  if (std::find(n->volume_orders.begin(), n->volume_orders.end(), volume_id) != n->volume_orders.end()) return {};
  n->volume_orders.push_back(volume_id);
  n->updated_at = util::Time::Now();
  return WriteNovelMetaLocked(fs, *n);
}

util::Status RemoveVolumeFromNovelLocked(FileStore& fs, const std::string& novel_id,
                                         const std::string& volume_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, novel_id);
  auto n = GetNovel(fs, novel_id);
  if (!n) return util::Fail(n.error());
  // Drops every occurrence of the id. Unlike the adding above, the record is written and
  // `updated_at` moves even when the id was not in the order.
  std::erase(n->volume_orders, volume_id);
  n->updated_at = util::Time::Now();
  return WriteNovelMetaLocked(fs, *n);
}

util::Status AddVolumeToNovel(FileStore& fs, const std::string& novel_id, const std::string& volume_id) {
  if (!FileStore::ValidID(novel_id)) return AddVolumeToNovelLocked(fs, novel_id, volume_id);
  return fs.WithNovelLock(novel_id, [&] { return AddVolumeToNovelLocked(fs, novel_id, volume_id); });
}

util::Status RemoveVolumeFromNovel(FileStore& fs, const std::string& novel_id, const std::string& volume_id) {
  if (!FileStore::ValidID(novel_id)) return RemoveVolumeFromNovelLocked(fs, novel_id, volume_id);
  return fs.WithNovelLock(novel_id, [&] { return RemoveVolumeFromNovelLocked(fs, novel_id, volume_id); });
}

// Genre and tags are each optional, which gives four sentences. With genre "科幻" and tags "悬疑" and
// "冒险", tag_text becomes "悬疑、冒险" and the first form is used; with no tags it stays empty and only
// the genre is named. The title is put in as it is, even when empty.
std::string Novel::RolePrompt() const {
  std::string tag_text;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) tag_text += "、";
    tag_text += tags[i];
  }
  if (!genre.empty() && !tag_text.empty()) {
    return "你是一位专业的" + genre + "小说作家，正在创作" + tag_text + "风格的小说《" + title + "》。";
  }
  if (!genre.empty()) return "你是一位专业的" + genre + "小说作家，正在创作小说《" + title + "》。";
  if (!tag_text.empty()) return "你是一位专业的小说作家，正在创作" + tag_text + "风格的小说《" + title + "》。";
  return "你是一位专业的小说作家，正在创作小说《" + title + "》。";
}

}  // namespace filestore
