#pragma once
// The outline writer: what one outline generation asks the model for (the plan, the messages),
// the cutting of the streamed reply into lines, and the saving of every complete outline line as
// an outline chapter; and the messages of an outline fill.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/base/model.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "util/error.h"

namespace filestore {
class FileStore;
}

namespace ai {

// One chapter outline as the model writes it.
struct OutlineJSONL {
  std::string volume_name, title, summary, core_event, scene_breakdown, hook, pacing;
};
// One JSON object (keys without regard to letter case, other keys ignored; null gives an empty
// record); anything else, text around the object included, fails.
util::Result<OutlineJSONL> DecodeOutlineJSONL(std::string_view text);

// What one generation asks for and may save.
struct OutlinePlan {
  int64_t existing = 0;        // chapters already in the volume (or the novel)
  int64_t start = 1;           // the place of the first chapter asked for
  int64_t remaining = 0;       // chapters asked for in the prompt, 0..10
  std::optional<int64_t> cap;  // most chapters saved; none: no limit
};
// `chapters`: the novel's chapters in reading order. A request count of 1 or more is the number of
// chapters to write now; below 1, the planned count minus the existing chapters. A novel with a
// planned count never grows beyond it.
OutlinePlan planOutline(const filestore::Novel& novel, const std::vector<filestore::Chapter>& chapters,
                        const std::string& volume_id, int64_t chapter_count);

// "title" or "title：outline summary"; empty for an untitled chapter.
std::string serializeChapterOutline(const filestore::Chapter& chapter);
// The asset digest of the outline prompts.
std::string buildAssetsInfo(const std::vector<filestore::Asset>& assets);

// [system, facts, replayed turns..., request]. `chapters` and `assets` as listed for the novel.
std::vector<ai::ModelMessage> buildOutlineMessages(const filestore::Novel& novel,
                                                   const std::vector<filestore::Chapter>& chapters,
                                                   const std::vector<filestore::Asset>& assets,
                                                   const std::string& volume_id,
                                                   const std::string& volume_title, const OutlinePlan& plan,
                                                   const std::string& chapter_contents);
// [system, facts, request].
std::vector<ai::ModelMessage> buildFillOutlineMessages(const filestore::Novel& novel,
                                                       const std::vector<filestore::Asset>& assets,
                                                       const std::string& title, const std::string& summary,
                                                       const std::string& volume_name);

// Whether a line of the reply is an outline chapter: one outline object with a title.
bool IsOutlineLine(std::string_view line);

// Cuts a streamed text into its lines as they complete.
class OutlineLineSplitter {
 public:
  // The lines that this piece completes, trimmed, empty ones left out; the unfinished rest waits
  // for the next piece.
  std::vector<std::string> Feed(std::string_view piece);
  // The unfinished rest, trimmed (the last line of a reply without a final line feed).
  std::string Rest() const;

 private:
  std::string buf_;
};

// Saves the outline lines of one generation as outline chapters, each after the last one saved
// (the first after `anchor`, "" for the start), at most `cap` of them.
class OutlineWriter {
 public:
  OutlineWriter(filestore::FileStore& store, std::string novel_id, std::string volume_id, std::string anchor,
                std::optional<int64_t> cap);

  // A line that is no outline (or has no title) is logged and skipped. A chapter that cannot be
  // created fails with "创建章节失败: <reason>".
  util::Status SaveLine(const std::string& line);
  // Brings the novel's chapter and word totals up to date with the chapters saved.
  void RefreshTotals();
  bool Full() const { return cap_ && saved_ >= *cap_; }
  int64_t Saved() const { return saved_; }

 private:
  filestore::FileStore& fs_;
  std::string novel_id_, volume_id_, anchor_;
  std::optional<int64_t> cap_;
  int64_t saved_ = 0;
};

// The last chapter of the volume (of the novel for ""), after which new outlines go; "" for none.
std::string OutlineAnchor(const std::vector<filestore::Chapter>& chapters, const std::string& volume_id);

}  // namespace ai
