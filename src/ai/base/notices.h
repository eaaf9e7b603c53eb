#pragma once
// The notices the engine pushes to the front end's open connections of a novel. The websocket hub
// implements them; the engine knows only this interface. Every call returns at once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ai {

class Notices {
 public:
  virtual ~Notices() = default;
  // "refresh_assets" with the reason.
  virtual void NotifyRefreshAssets(const std::string& novel_id, const std::string& reason) = 0;
  // "chapter_assets_done" with the ids of the assets the chapter now links (none: null).
  virtual void NotifyChapterAssetsDone(const std::string& novel_id,
                                       const std::optional<std::vector<std::string>>& ids) = 0;
  // "asset_queue_update" with the queue's length and the title of the chapter in hand.
  virtual void NotifyAssetQueueUpdate(const std::string& novel_id, int64_t queue_length,
                                      const std::string& current_title) = 0;
  // "import_progress" and "import_complete" of an uploaded import.
  virtual void NotifyImportProgress(const std::string& novel_id, int progress, int done_count, int total_count,
                                    const std::string& message) = 0;
  virtual void NotifyImportComplete(const std::string& novel_id, bool success, int chapter_count,
                                    const std::string& error) = 0;
};

}  // namespace ai
