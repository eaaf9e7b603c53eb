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
  o["quest_progress"] = filestore::QuestProgressToJSON(c.quest_progress);
  o["created_at"] = c.created_at.Format();
  o["updated_at"] = c.updated_at.Format();
  return o;
}

void AppendChapterResponse(std::string& out, const filestore::Chapter& c) {
  auto str = [&](const char* key, std::string_view v) {
    out += '"';
    out += key;
    out += "\":";
    util::json::AppendQuoted(out, v);
    out += ',';
  };
  auto num = [&](const char* key, int64_t v) {
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(v);
    out += ',';
  };
  out += '{';
  str("id", c.id);
  str("novel_id", c.novel_id);
  str("volume_id", c.volume_id);
  str("title", c.title);
  str("content", c.content);
  str("summary", c.summary);
  str("draft", c.draft);
  str("draft_updated_at", c.draft_updated_at.IsZero() ? std::string() : c.draft_updated_at.Format());
  num("word_count", c.word_count);
  num("index", c.index);
  str("status", c.status);
  str("outline_summary", c.outline_summary);
  str("outline_core_event", c.outline_core_event);
  str("outline_scene_breakdown", c.outline_scene_breakdown);
  str("outline_hook", c.outline_hook);
  str("outline_pacing", c.outline_pacing);
  str("outline_volume_name", c.outline_volume_name);
  out += "\"asset_ids\":";
  if (c.asset_ids.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < c.asset_ids.size(); ++i) {
      if (i) out += ',';
      util::json::AppendQuoted(out, c.asset_ids[i]);
    }
    out += ']';
  }
  out += ",\"quest_progress\":[";
  for (size_t i = 0; i < c.quest_progress.size(); ++i) {
    if (i) out += ',';
    out += "{\"quest_id\":";
    util::json::AppendQuoted(out, c.quest_progress[i].quest_id);
    out += ",\"progress\":";
    util::json::AppendQuoted(out, c.quest_progress[i].progress);
    out += '}';
  }
  out += "],";
  str("created_at", c.created_at.Format());
  out += "\"updated_at\":";
  util::json::AppendQuoted(out, c.updated_at.Format());
  out += '}';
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
