#pragma once
// The answer form of one chapter, shared by the chapter editing, import and
// scene-assembly endpoints; and the JSON body reading of the editing handlers.
#include <string>
#include <vector>

#include "filestore/chapters.h"
#include "http/context.h"
#include "util/error.h"
#include "util/json.h"

namespace api {

// `ChapterResponse`: id, novel_id, volume_id, title, content, summary, draft, draft_updated_at
// ("" without a draft time), word_count, index, status, the six outline fields, asset_ids (null
// when empty), quest_progress (always a list), created_at, updated_at.
util::json::Ordered chapterToResponse(const filestore::Chapter& c);
// The same answer form written straight as JSON text (for long listings).
void AppendChapterResponse(std::string& out, const filestore::Chapter& c);

// The request body as a JSON value: an object (or null); anything else, an empty body included,
// fails with the decoder's text.
util::Result<util::json::Value> DecodeBody(const http::Context& c);

// Writes {"code":0,...} envelopes; keys come out in alphabetical order.
void WriteData(http::Context& c, const util::json::Ordered& data, bool with_message = false);
void WriteMessage(http::Context& c, const std::string& message);

// A listing in its answer form, each item through `to_response`; null when there is none.
template <class T, class F>
util::json::Ordered ListOrNull(const std::vector<T>& items, F&& to_response) {
  if (items.empty()) return nullptr;
  util::json::Ordered list = util::json::Ordered::array();
  for (const auto& item : items) list.push_back(to_response(item));
  return list;
}

}  // namespace api
