/*
 * Turns chapters into their answer JSON, checks that request bodies are objects or null, and
 * writes the success envelopes. The tree form and the direct text form use the same field table
 * and the same form, so a change to that table reaches both.
 */
#include "api/chapter_response.h"

#include "filestore/fields.h"

namespace api {

util::json::Ordered chapterToResponse(const filestore::Chapter& c) {
  return filestore::fields::ToJSON(filestore::fields::ChapterFields(), c, filestore::fields::Form::kAnswer);
}

void AppendChapterResponse(std::string& out, const filestore::Chapter& c) {
  filestore::fields::AppendJSON(out, filestore::fields::ChapterFields(), c, filestore::fields::Form::kAnswer);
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
  // The message key appears only on request; a caller that leaves with_message off gets just code
  // and data.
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
