#include "filestore/chapters.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <map>
#include <unordered_map>

#include "filestore/fields.h"
#include "filestore/novels.h"
#include "filestore/scenes.h"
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

// One chapter folder of a volume, read by ReadFolders.
struct FolderRead {
  std::string dir;
  bool ok = false;
  Chapter chapter;
};

// Reads the front matter of every folder; a long listing is spread over a few threads, since
// parsing, not the disk, is what a listing of thousands of chapters waits for.
void ReadFolders(std::vector<FolderRead>& folders) {
  auto read_one = [](FolderRead& f) {
    try {
      f.ok = static_cast<bool>(ReadChapterMetaFile(f.dir + "/" + kContentFile, f.chapter));
    } catch (...) {
      f.ok = false;
    }
  };
  constexpr size_t kPerThread = 256;
  size_t hw = std::max(1u, std::thread::hardware_concurrency());
  size_t threads = std::min<size_t>({4, hw, folders.size() / kPerThread});
  if (threads <= 1) {
    for (auto& f : folders) read_one(f);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t i; (i = next.fetch_add(1)) < folders.size();) read_one(folders[i]);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (...) {
      break;  // fewer threads: the calling one reads the rest
    }
  }
  work();
  for (auto& th : pool) th.join();
}

// The chapters found in one volume's "chapters" folder (read already), keyed by their stored id
// (a later folder name replaces an earlier one), in the volume's order and then in folder-name
// order.
void CollectVolumeChapters(const Volume& vol, std::vector<FolderRead>::iterator begin,
                           std::vector<FolderRead>::iterator end, std::vector<Chapter>& out) {
  // The folder that gives each stored id, in the order the ids were first found. The keys view
  // the ids of those first folders, which stay in place until the chapters are handed out.
  std::unordered_map<std::string_view, size_t> slot;
  std::vector<FolderRead*> picks;
  for (auto it = begin; it != end; ++it) {
    if (!it->ok) continue;
    it->chapter.volume_id = vol.id;
    auto [at, fresh] = slot.try_emplace(it->chapter.id, picks.size());
    if (fresh) {
      picks.push_back(&*it);
    } else {
      picks[at->second] = &*it;
    }
  }
  std::vector<FolderRead*> order;
  order.reserve(picks.size());
  std::vector<bool> taken(picks.size(), false);
  for (const auto& id : vol.chapter_orders) {
    auto at = slot.find(id);
    if (at == slot.end() || taken[at->second]) continue;
    taken[at->second] = true;
    order.push_back(picks[at->second]);
  }
  for (size_t i = 0; i < picks.size(); ++i) {
    if (!taken[i]) order.push_back(picks[i]);
  }
  for (FolderRead* f : order) out.push_back(std::move(f->chapter));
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


util::Status readChapterContent(const std::string& chapter_dir, Chapter& out) {
  out = Chapter{};
  auto parsed = ParseMarkdownFile(util::JoinPath({chapter_dir, kContentFile}));
  if (!parsed) return util::Fail(parsed.error());
  FillChapter(std::move(parsed->front_matter), out);
  out.content = std::string(ChapterTextOfBody(parsed->body));
  return {};
}

util::Status WriteChapterContentLocked(FileStore& fs, const Chapter& c) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, c.novel_id);
  if (!FileStore::ValidID(c.novel_id)) return util::Fail(NotFound("novel", c.novel_id));
  if (!FileStore::ValidID(c.volume_id)) return util::Fail(NotFound("volume", c.volume_id));
  if (!FileStore::ValidID(c.id)) return util::Fail(ChapterNotFound(c.id));
  FrontMatter fm = fields::Encode(fields::ChapterFields(), c);
  return WriteMarkdownFile(util::JoinPath({GetChapterPath(fs, c.novel_id, c.volume_id, c.id), kContentFile}), fm,
                           c.content);
}

util::Status writeChapterContent(FileStore& fs, const Chapter& c) {
  if (!FileStore::ValidID(c.novel_id)) return WriteChapterContentLocked(fs, c);
  return fs.WithNovelLock(c.novel_id, [&] { return WriteChapterContentLocked(fs, c); });
}

util::Result<std::vector<Chapter>> ListChapters(FileStore& fs, const std::string& novel_id) {
  auto novel = GetNovel(fs, novel_id);
  if (!novel) return util::Fail(novel.error());
  auto vols = ListVolumes(fs, novel_id);
  if (!vols) return util::Fail(vols.error());
  std::map<std::string, const Volume*> by_id;
  for (const auto& v : *vols) by_id.emplace(v.id, &v);
  std::vector<const Volume*> sequence;
  if (!novel->volume_orders.empty()) {
    for (const auto& id : novel->volume_orders) {
      auto it = by_id.find(id);
      if (it == by_id.end() || !it->second) continue;
      sequence.push_back(it->second);
      it->second = nullptr;  // a volume named twice contributes its chapters once
    }
  } else {
    for (const auto& v : *vols) sequence.push_back(&v);
  }
  // First every volume's folder names, then all the chapter files, then the order.
  std::vector<FolderRead> folders;
  std::vector<size_t> starts;
  for (const Volume* v : sequence) {
    starts.push_back(folders.size());
    std::string root = util::JoinPath({GetVolumePath(fs, novel_id, v->id), "chapters"});
    auto entries = ReadDirSorted(root);
    if (!entries) {
      if (entries.error().sys_errno == ENOENT) continue;
      return util::Fail(entries.error());
    }
    for (const auto& e : *entries) {
      if (e.is_dir) folders.push_back(FolderRead{root + "/" + e.name, false, {}});
    }
  }
  starts.push_back(folders.size());
  ReadFolders(folders);
  std::vector<Chapter> out;
  out.reserve(folders.size());
  for (size_t i = 0; i < sequence.size(); ++i) {
    CollectVolumeChapters(*sequence[i], folders.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                          folders.begin() + static_cast<std::ptrdiff_t>(starts[i + 1]), out);
  }
  for (size_t i = 0; i < out.size(); ++i) out[i].index = static_cast<int64_t>(i) + 1;
  return out;
}

util::Result<Chapter> FindChapter(FileStore& fs, const std::string& novel_id, const std::string& chapter_id) {
  if (!FileStore::ValidID(novel_id) || !FileStore::ValidID(chapter_id)) return util::Fail(ChapterNotFound(chapter_id));
  auto vols = ListVolumes(fs, novel_id);
  if (!vols) return util::Fail(vols.error());
  for (const auto& v : *vols) {
    if (!FileStore::ValidID(v.id)) continue;
    std::string dir = util::JoinPath({GetVolumePath(fs, novel_id, v.id), "chapters", chapter_id});
    if (!util::PathExists(util::JoinPath({dir, kContentFile}))) continue;
    Chapter c;
    if (auto st = readChapterContent(dir, c); !st) return util::Fail(st.error());
    c.volume_id = v.id;
    return c;
  }
  return util::Fail(ChapterNotFound(chapter_id));
}

util::Result<Chapter> GetChapter(FileStore& fs, const std::string& novel_id, const std::string& chapter_id) {
  auto c = FindChapter(fs, novel_id, chapter_id);
  if (!c) return c;
  if (auto all = ListChapters(fs, novel_id)) {
    for (const auto& l : *all) {
      if (l.id == chapter_id) {
        c->index = l.index;
        break;
      }
    }
  }
  return c;
}

util::Result<Chapter> GetChapterByIndex(FileStore& fs, const std::string& novel_id, int64_t index) {
  auto not_found = [&]() { return util::Error("chapter not found at index " + std::to_string(index), util::ErrorKind::kNotFound); };
  auto all = ListChapters(fs, novel_id);
  if (!all) return util::Fail(all.error());
  for (const auto& c : *all) {
    if (c.index == index) return GetChapter(fs, novel_id, c.id);
  }
  return util::Fail(not_found());
}

util::Status CreateChapterLocked(FileStore& fs, Chapter& chapter, const std::string& after_chapter_id) {
  QUILLORY_ASSERT_NOVEL_LOCKED(fs, chapter.novel_id);
  if (chapter.id.empty()) chapter.id = util::GenerateID();
  if (!FileStore::ValidID(chapter.id)) return util::Fail(ChapterNotFound(chapter.id));
  util::Time now = util::Time::Now();
  chapter.created_at = now;
  chapter.updated_at = now;
  if (chapter.volume_id.empty()) {
    auto vols = ListVolumes(fs, chapter.novel_id);
    if (!vols) return util::Fail(vols.error());
    if (!vols->empty()) {
      chapter.volume_id = vols->front().id;
    } else {
      Volume v;
      v.novel_id = chapter.novel_id;
      v.volume_num = 1;
      v.title = "第一卷";
      if (auto st = CreateVolumeLocked(fs, v); !st) return st;
      chapter.volume_id = v.id;
    }
  } else if (auto v = GetVolume(fs, chapter.novel_id, chapter.volume_id); !v) {
    // Refused before anything is written, so no chapter is left that no volume lists.
    return util::Fail(v.error());
  }
  std::string dir = GetChapterPath(fs, chapter.novel_id, chapter.volume_id, chapter.id);
  if (auto st = util::MakeDirs(util::JoinPath({dir, "snapshots"}), 0755); !st) return st;
  if (auto st = WriteChapterContentLocked(fs, chapter); !st) return st;
  if (!after_chapter_id.empty()) {
    return InsertChapterAfterLocked(fs, chapter.novel_id, chapter.volume_id, chapter.id, after_chapter_id);
  }
  return AddChapterToVolumeLocked(fs, chapter.novel_id, chapter.volume_id, chapter.id);
}

util::Status CreateChapter(FileStore& fs, Chapter& chapter, const std::string& after_chapter_id) {
  if (!FileStore::ValidID(chapter.novel_id)) return util::Fail(NotFound("novel", chapter.novel_id));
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
  return fs.WithNovelLock(novel_id, [&]() -> util::Status {
    auto c = GetChapter(fs, novel_id, chapter_id);
    if (!c) return util::Fail(c.error());
    for (const auto& scene_id : c->scene_ids) {
      auto scene = GetScene(fs, novel_id, scene_id);
      if (!scene) continue;
      std::erase(scene->used_in_chapters, chapter_id);
      (void)UpdateScene(fs, *scene);  // a scene that cannot be rewritten never fails the deletion
    }
    if (auto st = RemoveChapterFromVolumeLocked(fs, novel_id, c->volume_id, chapter_id); !st) return st;
    return RemoveAll(GetChapterPath(fs, novel_id, c->volume_id, chapter_id));
  });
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
  std::string path = GetChapterSkeletonPath(fs, chapter.novel_id, chapter.volume_id, chapter.id);
  if (!FileStore::ValidID(chapter.novel_id) || !FileStore::ValidID(chapter.volume_id) ||
      !FileStore::ValidID(chapter.id)) {
    return util::Fail(util::Error::Sys("open", path, ENOENT));
  }
  return util::WriteFileAtomic(path, text, 0644);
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
