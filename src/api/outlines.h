#pragma once
// Outline generation (POST /api/novels/:id/outlines/generate: chapter outlines streamed as JSON
// lines, each complete line saved at once as an outline chapter) and outline fill
// (POST /api/novels/:id/outlines/fill: one chapter's four outline fields proposed, not stored).
#include <cstdint>
#include <string>
#include <string_view>

#include "ai/base/model.h"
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

void GenerateOutline(http::Context& c);
void FillOutlineFields(http::Context& c);

}  // namespace api
