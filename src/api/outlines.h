#pragma once
// Outline generation (POST /api/novels/:id/outlines/generate: chapter outlines streamed as JSON
// lines, each complete line saved at once as an outline chapter) and outline fill
// (POST /api/novels/:id/outlines/fill: one chapter's four outline fields proposed, not stored).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/base/model.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "http/context.h"
#include "util/error.h"

namespace api {

struct GenerateOutlineRequest {
  std::string provider_id, model;
  ai::GenerationOptions options;
  std::string volume_id;
  int64_t chapter_count = 0;
  std::string chapter_contents;
};
// Reads what it can: fields before a key of the wrong kind keep their values, the rest stay empty.
GenerateOutlineRequest ReadGenerateOutlineRequest(std::string_view body);

struct FillOutlineRequest {
  std::string title, summary, volume_name;
};
util::Result<FillOutlineRequest> ReadFillOutlineRequest(std::string_view body);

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

void GenerateOutline(http::Context& c);
void FillOutlineFields(http::Context& c);

}  // namespace api
