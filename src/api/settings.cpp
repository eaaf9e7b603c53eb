// Settings routes: the data folder, the statistics of the novels, and the
// generation settings with the switch for automatic asset updates. The answers
// use the configuration's own key style (camel case).
#include <filesystem>
#include <system_error>

#include "api/chapter_response.h"
#include "api/app.h"
#include "api/routes.h"
#include "auth/session.h"
#include "filestore/datapath.h"
#include "filestore/providers.h"
#include "filestore/stats.h"
#include "filestore/store.h"
#include "middleware/errors.h"
#include "util/fileio.h"
#include "util/json.h"
#include "util/log.h"

namespace api {
namespace {

using util::json::Ordered;


// The body as JSON, or the decoder's failure; the record's reader refuses what is no object.
util::Result<util::json::Value> Body(http::Context& c) { return util::json::Parse(c.Body()); }

void getDataPath(http::Context& c) {
  Ordered data = Ordered::object();
  data["dataPath"] = Store(c).GetDataPath();
  WriteData(c, data);
}

util::Result<std::string> AbsoluteDataPath(const std::string& path) {
  if (path.front() == '/') return path;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return util::Fail(util::Error("cannot read the working folder: " + ec.message()));
  return util::JoinPath({cwd.string(), path});
}

void setDataPath(http::Context& c) {
  auto body = Body(c);
  if (!body) return middleware::WriteInvalidRequestError(c, body.error().message, body.error());
  std::string path;
  util::json::Reader r(*body, "SetDataPathRequest");
  r.Str("dataPath", path);
  if (!r.ok()) return middleware::WriteInvalidRequestError(c, r.error()->message, *r.error());
  if (path.empty()) {
    return middleware::WriteInvalidRequestError(
        c, "Key: 'SetDataPathRequest.DataPath' Error:Field validation for 'DataPath' failed on the 'required' tag",
        std::nullopt);
  }
  auto* fs = &Store(c);
  const std::string before = fs->GetDataPath();
  // A relative path is taken against the working folder now and kept absolute, so that the next
  // start opens the same folder from wherever it runs.
  auto target = AbsoluteDataPath(path);
  if (!target) {
    util::LogLine("Failed to change data path: " + target.error().message);
    return middleware::WriteInternalServerError(c, target.error());
  }
  auto st = filestore::SetDataPathWithMigration(*fs, *target);
  if (!st) util::LogLine("Failed to change data path: " + st.error().message);
  const std::string after = fs->GetDataPath();
  // The saved sign-in follows the store, also when only the final save failed.
  if (after != before) {
    if (auto session = AppOf(c).Session()) session->MoveToDataPath(after);
  }
  if (!st) return middleware::WriteInternalServerError(c, st.error());
  Ordered data = Ordered::object();
  data["dataPath"] = after;
  WriteData(c, data);
}

void getStats(http::Context& c) {
  auto st = filestore::GetStats(Store(c));
  if (!st) return middleware::WriteInternalServerError(c, st.error());
  util::json::Value out = util::json::Value::object();
  out["code"] = 0;
  out["data"] = filestore::ToJson(*st);
  c.JSON(200, util::json::Dump(out));
}

void getGenerationConfig(http::Context& c) {
  filestore::GenerationConfig g;
  bool auto_update = false;
  Store(c).ReadConfig([&](const filestore::AppConfig& cfg) {
    g = cfg.generationConfig;
    auto_update = cfg.autoUpdateAssets;
  });
  Ordered data = Ordered::object();
  data["temperature"] = g.temperature;
  data["topP"] = g.topP;
  data["maxTokens"] = g.maxTokens;
  data["presencePenalty"] = g.presencePenalty;
  data["frequencyPenalty"] = g.frequencyPenalty;
  data["autoUpdateAssets"] = auto_update;
  data["enableSemanticSearch"] = g.enableSemanticSearch;
  WriteData(c, data);
}

void setGenerationConfig(http::Context& c) {
  auto body = Body(c);
  if (!body) return middleware::WriteInvalidRequestError(c, body.error().message, body.error());
  // Every key left out counts as 0 or false: the request replaces all seven values.
  filestore::GenerationConfig g;
  bool auto_update = false;
  util::json::Reader r(*body, "GenerationConfigRequest");
  r.Num("temperature", g.temperature)
      .Num("topP", g.topP)
      .Int("maxTokens", g.maxTokens)
      .Num("presencePenalty", g.presencePenalty)
      .Num("frequencyPenalty", g.frequencyPenalty)
      .Bool("autoUpdateAssets", auto_update)
      .Bool("enableSemanticSearch", g.enableSemanticSearch);
  if (!r.ok()) return middleware::WriteInvalidRequestError(c, r.error()->message, *r.error());
  // The six values and the switch go to "config.json" in one save: the change lasts whole or
  // not at all.
  auto st = Store(c).UpdateConfig([&](filestore::AppConfig& cfg) -> util::Status {
    cfg.generationConfig = g;
    cfg.autoUpdateAssets = auto_update;
    return {};
  });
  if (!st) return middleware::WriteInternalServerError(c, st.error());
  c.JSON(200, R"({"code":0,"message":"success"})");
}

}  // namespace

void SetupSettingsRoutes(http::RouterGroup& group) {
  http::RouterGroup settings = group.Group("/settings");
  settings.GET("/data-path", getDataPath);
  settings.PUT("/data-path", setDataPath);
  settings.GET("/stats", getStats);
  settings.GET("/generation-config", getGenerationConfig);
  settings.PUT("/generation-config", setGenerationConfig);
}

}  // namespace api
