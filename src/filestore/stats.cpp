/*
 * Gathers per-novel counts and folder sizes into one result and turns it into JSON. GetStats lists
 * the novels, fills an entry for each from the listing, its volumes and a walk of its folder, and
 * adds that entry to the totals as it goes. The walk goes through dirSize, which recurses with
 * Walk and adds to a single running total. Sizes stay in bytes for the sums and are turned into
 * text by formatSize only for display.
 */
#include "filestore/stats.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <shared_mutex>

#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/volumes.h"
#include "util/fileio.h"

namespace filestore {

util::json::Value ToJson(const Stats& s) {
  util::json::Value out = util::json::Value::object();
  out["novelCount"] = s.novelCount;
  out["totalChapters"] = s.totalChapters;
  out["totalWords"] = s.totalWords;
  out["totalSize"] = s.totalSize;
  out["totalSizeStr"] = s.totalSizeStr;
  if (!s.novels) {
    out["novels"] = nullptr;
  } else {
    util::json::Value list = util::json::Value::array();
    for (const auto& n : *s.novels) {
      list.push_back({{"id", n.id},
                      {"title", n.title},
                      {"volumeCount", n.volumeCount},
                      {"chapterCount", n.chapterCount},
                      {"wordCount", n.wordCount},
                      {"size", n.size},
                      {"sizeStr", n.sizeStr}});
    }
    out["novels"] = std::move(list);
  }
  return out;
}

util::Result<Stats> GetStats(FileStore& fs) {
  // The read lock is held for the whole scan, so a data-folder change waits for it. The
  // store's readers below take the read lock again; the lock prefers readers, so a writer
  // waiting meanwhile does not block them.
  util::ReaderLock g(fs.Mutex());
  auto novels = ListNovels(fs);
  if (!novels) return util::Fail(novels.error());
  Stats st;
  for (const auto& n : *novels) {
    NovelStats e;
    e.id = n.id;
    e.title = n.title;
    e.chapterCount = n.actual_chapter_count;
    e.wordCount = n.actual_word_count;
    // A zero in either listed count has both counted again from the chapters. With 0 chapters and
    // 500 words listed, chapters of 300 and 400 words give 2 and 700. If the chapters cannot be
    // listed, the listed counts stay.
    if (n.actual_chapter_count == 0 || n.actual_word_count == 0) {
      if (auto chapters = ListChapters(fs, n.id)) {
        e.chapterCount = static_cast<int64_t>(chapters->size());
        e.wordCount = 0;
        for (const auto& c : *chapters) e.wordCount += c.word_count;
      }
    }
    auto volumes = ListVolumes(fs, n.id);
    e.volumeCount = volumes ? static_cast<int64_t>(volumes->size()) : 0;
    // A novel with no volumes, or whose volumes cannot be listed, counts as having one.
    if (e.volumeCount == 0) e.volumeCount = 1;
    // Only the size is used: a walk that fails part-way leaves the bytes added up to then.
    e.size = dirSize(FileStore::NovelPathIn(fs.DataPathLocked(), n.id)).first;
    e.sizeStr = formatSize(e.size);
    st.totalChapters += e.chapterCount;
    st.totalWords += e.wordCount;
    st.totalSize += e.size;
    if (!st.novels) st.novels.emplace();
    st.novels->push_back(std::move(e));
  }
  st.novelCount = static_cast<int64_t>(novels->size());
  st.totalSizeStr = formatSize(st.totalSize);
  return st;
}

namespace {

// Adds the sizes below dir to total; the first failure ends the walk.
util::Status Walk(const std::string& dir, int64_t& total) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return util::Fail(util::Error::Sys("open", dir, errno));
  util::Status result;
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared before each call to
    // tell them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) result = util::Fail(util::Error::Sys("readdir", dir, errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a link to a folder adds its own size and cannot lead the
    // walk out of the tree or round in a loop.
    if (::lstat(path.c_str(), &st) != 0) {
      result = util::Fail(util::Error::Sys("lstat", path, errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      result = Walk(path, total);
      // Leaves the loop rather than the function, so that closedir still runs at each level.
      if (!result) break;
    } else {
      total += static_cast<int64_t>(st.st_size);
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace

std::pair<int64_t, util::Status> dirSize(const std::string& dir) {
  int64_t total = 0;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {0, util::Fail(util::Error::Sys("lstat", dir, errno))};
  // A path that is not a folder, a link to one included, gives its own size without a walk.
  if (!S_ISDIR(st.st_mode)) return {static_cast<int64_t>(st.st_size), util::Status{}};
  auto result = Walk(dir, total);
  return {total, result};
}

std::string formatSize(int64_t bytes) {
  constexpr int64_t kKB = 1024, kMB = 1024 * 1024, kGB = 1024 * 1024 * 1024;
  // Each limit belongs to the larger unit: 1023 gives "1023 B", 1024 gives "1.0 KB" and 1536 gives
  // "1.5 KB".
  if (bytes < kKB) return fmt::format("{} B", bytes);
  if (bytes < kMB) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / kKB);
  if (bytes < kGB) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / kMB);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / kGB);
}

}  // namespace filestore
