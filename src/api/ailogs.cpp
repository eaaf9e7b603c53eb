// Call-log browsing routes: the list of logs, a page of one log newest first,
// and one entry in full. The global log is addressed as "__global__".
#include <charconv>
#include <limits>

#include "api/routes.h"
#include "api/app.h"
#include "filestore/ailog.h"
#include "filestore/store.h"
#include "middleware/errors.h"
#include "util/json.h"

namespace api {
namespace {

using util::json::Ordered;


// Gives the filestore calls an empty novel id for the global log; other ids pass through
// unchanged.
std::string LogNovelID(const std::string& id) { return id == filestore::kGlobalLogID ? std::string() : id; }

// The success envelope shared by the three handlers, with code 0 in the body beside HTTP status
// 200. Failures go out through WriteShortError instead.
void AnswerOK(http::Context& c, Ordered data) {
  Ordered out = Ordered::object();
  out["code"] = 0;
  out["message"] = "ok";
  out["data"] = std::move(data);
  c.JSON(200, util::json::Dump(out));
}

// A decimal integer (an optional sign, digits only), or none.
std::optional<int64_t> ParseInt(const std::optional<std::string>& text) {
  // Returning on empty text here keeps front() below from being called on an empty view.
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  // from_chars takes a leading minus but no plus, so a plus is dropped first: "+5" gives 5, and
  // "+" alone leaves nothing and gives none.
  if (s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text has to be consumed: "12a" stops at the letter and gives none, and so does a
  // number too large for int64_t. The callers then use their default.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

}  // namespace

// Serves both the log page and the single entry, so a page already carries full messages and
// answers. Many texts and numbers are left out when empty or zero, and a client has to read a
// missing key as that value.
Ordered aiLogEntryToResponse(const filestore::AILogEntry& e) {
  Ordered o = Ordered::object();
  o["id"] = e.id;
  if (!e.novel_id.empty()) o["novel_id"] = e.novel_id;
  o["timestamp"] = e.timestamp.Format();
  o["provider_id"] = e.provider_id;
  o["model"] = e.model;

  Ordered req = Ordered::object();
  Ordered msgs = Ordered::array();
  // An entry without a message list still answers with an empty array, not null.
  if (e.request.messages)
    for (const auto& m : *e.request.messages) {
      Ordered mo = Ordered::object();
      mo["role"] = m.role;
      mo["content"] = m.content;
      msgs.push_back(std::move(mo));
    }
  req["messages"] = std::move(msgs);
  Ordered opts = Ordered::object();
  const auto& op = e.request.options;
  if (op.temperature != 0) opts["temperature"] = op.temperature;
  if (op.top_p != 0) opts["top_p"] = op.top_p;
  if (op.max_tokens != 0) opts["max_tokens"] = op.max_tokens;
  if (op.presence_penalty != 0) opts["presence_penalty"] = op.presence_penalty;
  if (op.frequency_penalty != 0) opts["frequency_penalty"] = op.frequency_penalty;
  req["options"] = std::move(opts);
  o["request"] = std::move(req);

  const auto& r = e.response;
  Ordered resp = Ordered::object();
  resp["content"] = r.content;
  if (!r.error.empty()) resp["error"] = r.error;
  resp["done"] = r.done;
  if (r.prompt_tokens != 0) resp["prompt_tokens"] = r.prompt_tokens;
  if (r.completion_tokens != 0) resp["completion_tokens"] = r.completion_tokens;
  if (r.total_tokens != 0) resp["total_tokens"] = r.total_tokens;
  if (r.prompt_tokens_cached != 0) resp["prompt_tokens_cached"] = r.prompt_tokens_cached;
  if (r.completion_tokens_cached != 0) resp["completion_tokens_cached"] = r.completion_tokens_cached;
  if (!r.cache_status.empty()) resp["cache_status"] = r.cache_status;
  if (r.duration_ms != 0) resp["duration_ms"] = r.duration_ms;
  o["response"] = std::move(resp);

  // The metadata object is written even when it has no keys, as are request, options and response.
  const auto& m = e.metadata;
  Ordered md = Ordered::object();
  if (!m.asset_type.empty()) md["asset_type"] = m.asset_type;
  if (m.chapter_num != 0) md["chapter_num"] = m.chapter_num;
  if (!m.source_type.empty()) md["source_type"] = m.source_type;
  if (m.iteration != 0) md["iteration"] = m.iteration;
  o["metadata"] = std::move(md);
  return o;
}

namespace {

void listNovelsWithAILogs(http::Context& c) {
  auto rows = filestore::ListNovelsWithAILogs(Store(c));
  if (!rows) return middleware::WriteShortError(c, 500, rows.error().message);
  Ordered list = Ordered::array();
  for (const auto& row : *rows) {
    Ordered o = Ordered::object();
    o["id"] = row.id;
    o["title"] = row.title;
    // Shifted to local time, whereas aiLogEntryToResponse formats an entry's timestamp as it is
    // stored.
    o["last_call_time"] = row.last_call_time.Local().Format();
    o["log_count"] = row.log_count;
    o["file_size"] = row.file_size;
    list.push_back(std::move(o));
  }
  AnswerOK(c, std::move(list));
}

void listAILogs(http::Context& c) {
  const std::string novel_id = LogNovelID(c.Param("id"));
  // A missing or unreadable page counts as 1, and the next line lifts zero and negatives to 1 as
  // well, so page - 1 below is never negative.
  int64_t page = ParseInt(c.Query("page")).value_or(1);
  if (page < 1) page = 1;
  int64_t size = ParseInt(c.Query("page_size")).value_or(20);
  // A size out of range falls back to 20 and is not cut to the limit: page_size=500 gives 20
  // entries, not 100.
  if (size < 1 || size > 100) size = 20;
  // Page 3 of size 20 skips 40 entries. The division tests for overflow before multiplying, and a
  // page number too large gets the greatest offset instead of a wrapped one. It relies on size
  // being at least 1.
  int64_t offset = (page - 1) > std::numeric_limits<int64_t>::max() / size ? std::numeric_limits<int64_t>::max()
                                                                             : (page - 1) * size;
  // The cast to int loses nothing, since size is between 1 and 100 here.
  auto entries = filestore::ReadAILogsReverse(Store(c), novel_id, static_cast<int>(size), offset);
  if (!entries) return middleware::WriteShortError(c, 500, entries.error().message);
  auto total = filestore::CountAILogs(Store(c), novel_id);
  Ordered logs = Ordered::array();
  for (const auto& e : *entries) logs.push_back(aiLogEntryToResponse(e));
  Ordered data = Ordered::object();
  data["logs"] = std::move(logs);
  // A failed count does not fail the request: the page is still sent, with a total of 0.
  data["total"] = total ? *total : 0;
  data["page"] = page;
  data["size"] = size;
  AnswerOK(c, std::move(data));
}

void getAILog(http::Context& c) {
  const std::string id = c.Param("id");
  const std::string log_id = c.Param("log_id");
  // The raw id is tested before LogNovelID maps it, because the global log's mapped id is itself
  // empty and would be refused.
  if (id.empty() || log_id.empty()) return middleware::WriteShortError(c, 400, "缺少小说ID或日志ID参数");
  auto e = filestore::GetAILogByID(Store(c), LogNovelID(id), log_id);
  // Every failure of the lookup is answered as 404, whatever its cause.
  if (!e) return middleware::WriteShortError(c, 404, e.error().message);
  AnswerOK(c, aiLogEntryToResponse(*e));
}

}  // namespace

void SetupAILogsRoutes(http::RouterGroup& group) {
  http::RouterGroup logs = group.Group("/ai-logs");
  logs.GET("/novels", listNovelsWithAILogs);
  logs.GET("/novels/:id/logs", listAILogs);
  logs.GET("/novels/:id/logs/:log_id", getAILog);
}

}  // namespace api
