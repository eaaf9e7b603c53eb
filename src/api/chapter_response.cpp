#include "api/chapter_response.h"

namespace api {

util::json::Ordered chapterToResponse(const filestore::Chapter& c) {
  util::json::Ordered o = util::json::Ordered::object();
  o["id"] = c.id;
  o["novel_id"] = c.novel_id;
  o["volume_id"] = c.volume_id;
  o["title"] = c.title;
  o["content"] = c.content;
  o["summary"] = c.summary;
  o["draft"] = c.draft;
  o["draft_updated_at"] = c.draft_updated_at.IsZero() ? std::string() : c.draft_updated_at.Format();
  o["word_count"] = c.word_count;
  o["index"] = c.index;
  o["status"] = c.status;
  o["outline_summary"] = c.outline_summary;
  o["outline_core_event"] = c.outline_core_event;
  o["outline_scene_breakdown"] = c.outline_scene_breakdown;
  o["outline_hook"] = c.outline_hook;
  o["outline_pacing"] = c.outline_pacing;
  o["outline_volume_name"] = c.outline_volume_name;
  if (c.asset_ids.empty()) {
    o["asset_ids"] = nullptr;
  } else {
    o["asset_ids"] = c.asset_ids;
  }
  util::json::Ordered qp = util::json::Ordered::array();
  for (const auto& q : c.quest_progress) {
    util::json::Ordered item = util::json::Ordered::object();
    item["quest_id"] = q.quest_id;
    item["progress"] = q.progress;
    qp.push_back(std::move(item));
  }
  o["quest_progress"] = std::move(qp);
  o["created_at"] = c.created_at.Format();
  o["updated_at"] = c.updated_at.Format();
  return o;
}

util::Result<util::json::Value> DecodeBody(const http::Context& c) {
  auto v = util::json::Parse(c.Body());
  if (!v) return util::Fail(v.error());
  if (!v->is_object() && !v->is_null()) {
    return util::Fail("json: cannot unmarshal " + util::json::KindName(*v) + " into value of type object");
  }
  return v;
}

void WriteData(http::Context& c, const util::json::Ordered& data, bool with_message) {
  util::json::Ordered o = util::json::Ordered::object();
  o["code"] = 0;
  o["data"] = data;
  if (with_message) o["message"] = "success";
  c.JSON(200, util::json::Dump(o));
}

void WriteMessage(http::Context& c, const std::string& message) {
  util::json::Ordered o = util::json::Ordered::object();
  o["code"] = 0;
  o["message"] = message;
  c.JSON(200, util::json::Dump(o));
}

}  // namespace api
