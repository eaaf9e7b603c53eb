#include "filestore/stale_totals.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "filestore/totals.h"
#include "util/fileio.h"
#include "util/log.h"

namespace filestore {
namespace {

constexpr const char* kStaleTotalsMark = ".totals-stale";

std::string StaleTotalsMarkOf(const std::string& novel_dir) { return novel_dir + "/" + kStaleTotalsMark; }

}  // namespace

void NoteTotalsNotRefreshed(const FileStore& fs, const std::string& novel_id, const util::Error& why) {
  if (!FileStore::ValidID(novel_id)) return;
  const std::string dir = fs.GetNovelPath(novel_id);
  struct stat st {};
  if (::stat((dir + "/meta.md").c_str(), &st) != 0 && errno == ENOENT) return;  // no novel: nothing to mend
  util::LogLine("Warning: failed to refresh the totals of novel " + novel_id + ": " + why.message);
  const std::string mark = StaleTotalsMarkOf(dir);
  // An empty file: made by one call, which needs no room for data and no sync of its own to be
  // seen by the next opening of this system (a power cut may take it, with the failure).
  int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    util::LogLine("Warning: failed to mark the totals of novel " + novel_id + " for refreshing: " +
                  util::Error::Sys("open", mark, errno).message);
    return;
  }
  ::close(fd);
}

void RefreshStaleTotals(FileStore& fs) {
  const std::string root = fs.GetNovelsPath();
  DIR* d = ::opendir(root.c_str());
  if (!d) return;
  std::vector<std::string> marked;
  while (dirent* e = ::readdir(d)) {
    std::string id = e->d_name;
    if (id == "." || id == ".." || !FileStore::ValidID(id)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), (id + "/" + kStaleTotalsMark).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) marked.push_back(id);
  }
  ::closedir(d);
  for (const auto& id : marked) {
    const std::string mark = StaleTotalsMarkOf(fs.GetNovelPath(id));
    auto st = RefreshNovelStats(fs, id);
    // A refresh that fails is logged and keeps the mark; a novel that is gone needs none.
    if (!st && util::PathExists(fs.GetNovelPath(id) + "/meta.md")) continue;
    if (auto rm = util::RemoveFile(mark); !rm && !rm.error().IsNotExist())
      util::LogLine("Warning: failed to remove " + mark + ": " + rm.error().message);
  }
}

}  // namespace filestore
