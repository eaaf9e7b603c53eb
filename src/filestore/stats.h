#pragma once
// Statistics of the writer's novels: per novel its volume, chapter and word
// counts and the size of its folder, with totals; sizes also as short texts.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filestore/store.h"
#include "util/error.h"
#include "util/json.h"

namespace filestore {

struct NovelStats {
  std::string id;
  std::string title;
  int64_t volumeCount = 0;
  int64_t chapterCount = 0;
  int64_t wordCount = 0;
  int64_t size = 0;
  std::string sizeStr;
};

struct Stats {
  int64_t novelCount = 0;
  int64_t totalChapters = 0;
  int64_t totalWords = 0;
  int64_t totalSize = 0;
  std::string totalSizeStr;
  std::optional<std::vector<NovelStats>> novels;  // none when there is no novel: written as null
};

// The answer form: text-keyed maps, keys in alphabetical order.
util::json::Value ToJson(const Stats& s);

// Scans every novel under the store's read lock; only the failure to list the novels is reported.
util::Result<Stats> GetStats(FileStore& fs);
// The size of every entry below the folder that is not a folder (links count as themselves),
// and the failure that ended the walk, if any.
std::pair<int64_t, util::Status> dirSize(const std::string& dir);
// "%d B", "%.1f KB", "%.1f MB" or "%.1f GB" in binary units.
std::string formatSize(int64_t bytes);

}  // namespace filestore
