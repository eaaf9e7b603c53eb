// Scene routes: list, read, create, update and delete scenes, put them in a new
// order, assemble chosen scenes into a chapter, and find the active assets a
// text names.
#include <optional>
#include <string>
#include <vector>

#include "api/chapter_response.h"
#include "api/app.h"
#include "api/routes.h"
#include "filestore/assembly.h"
#include "filestore/fields.h"
#include "filestore/novels.h"
#include "filestore/scenes.h"
#include "filestore/store.h"
#include "middleware/errors.h"
#include "util/json.h"

namespace api {

namespace {

using filestore::Scene;
using util::json::Ordered;
using util::json::Value;
using OptList = std::optional<std::vector<std::string>>;


// A list as answered: null when there is none.
Ordered List(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  Ordered a = Ordered::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

namespace fields = filestore::fields;

// Which lists of a scene were set to an empty list (by the request being answered).
struct EmptyLists {
  bool character_ids = false, location_ids = false, faction_ids = false, quest_ids = false, item_ids = false,
       tags = false;
};

Ordered SceneToResponse(const Scene& s, const EmptyLists& set = {}) {
  Ordered o = fields::ToJSON(fields::SceneFields(), s, fields::Form::kAnswer);
  // A list set empty by the request is answered as [], not null.
  for (auto [key, on] : {std::pair{"character_ids", set.character_ids}, std::pair{"location_ids", set.location_ids},
                         std::pair{"faction_ids", set.faction_ids}, std::pair{"quest_ids", set.quest_ids},
                         std::pair{"item_ids", set.item_ids}, std::pair{"tags", set.tags}}) {
    if (on && o[key].is_null()) o[key] = Ordered::array();
  }
  return o;
}

// The keys of a scene body in the order they are read; every one replaces what the scene held
// (a list left out or null becomes empty).
constexpr fields::Rule kSceneBody[] = {
    {"title"},     {"index"},    {"character_ids"}, {"location_ids"}, {"faction_ids"},
    {"quest_ids"}, {"item_ids"}, {"content"},       {"tags"},
};

struct SceneRequest {
  fields::Request<Scene> body;

  // Fills the record's request fields; gives which lists the body set (to [] or more).
  EmptyLists ApplyTo(Scene& s) const {
    fields::Apply(fields::SceneFields(), kSceneBody, body, s);
    auto given = [&](std::string_view name) { return body.Given(fields::SceneFields(), name); };
    return EmptyLists{given("character_ids"), given("location_ids"), given("faction_ids"),
                      given("quest_ids"),     given("item_ids"),     given("tags")};
  }
};

util::Result<SceneRequest> BindSceneRequest(std::string_view body) {
  auto v = util::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  SceneRequest r;
  util::json::Reader rd(*v, "SceneRequest");
  fields::Read(rd, fields::SceneFields(), std::span<const fields::Rule>(kSceneBody), r.body);
  if (!rd.ok()) return std::unexpected(*rd.error());
  return r;
}

// ---------------------------------------------------------------- handlers

void ListScenes(http::Context& c) {
  auto list = filestore::ListScenes(Store(c), c.Param("id"));
  if (!list) return middleware::WriteShortError(c, 500, list.error().message);
  Ordered data = Ordered::array();
  for (const auto& s : *list) data.push_back(SceneToResponse(s));
  WriteData(c, std::move(data));
}

void GetScene(http::Context& c) {
  auto s = filestore::GetScene(Store(c), c.Param("id"), c.Param("scene_id"));
  if (!s) return middleware::WriteShortError(c, 404, s.error().message);
  WriteData(c, SceneToResponse(*s));
}

void CreateScene(http::Context& c) {
  auto req = BindSceneRequest(c.Body());
  if (!req) return middleware::WriteShortError(c, 400, req.error().message);
  Scene s;
  s.novel_id = c.Param("id");
  // An id that cannot name a novel folder (".", "..", a separator, too long) names no novel, and
  // nothing is made for a novel that does not exist.
  if (!filestore::FileStore::ValidID(s.novel_id) || !filestore::GetNovel(Store(c), s.novel_id)) {
    return middleware::WriteShortError(c, 404, "小说不存在");
  }
  EmptyLists set = req->ApplyTo(s);
  // Made under the novel's mutex, once the novel is seen there: a creation that comes after the
  // novel's deletion makes nothing.
  auto st =
      filestore::WithNovelThere(Store(c), s.novel_id, [&] { return filestore::CreateScene(Store(c), s); });
  if (!st && st.error().IsMissing(util::Record::kNovel))
    return middleware::WriteShortError(c, 404, "小说不存在");
  if (!st) return middleware::WriteShortError(c, 500, st.error().message);
  WriteData(c, SceneToResponse(s, set));
}

void UpdateScene(http::Context& c) {
  auto req = BindSceneRequest(c.Body());
  if (!req) return middleware::WriteShortError(c, 400, req.error().message);
  const std::string novel_id = c.Param("id");
  Scene s;
  s.id = c.Param("scene_id");
  s.novel_id = novel_id;
  EmptyLists set = req->ApplyTo(s);
  auto st = Store(c).WithNovelLock(novel_id, [&]() -> util::Status {
    auto stored = filestore::GetScene(Store(c), novel_id, s.id);
    if (!stored) return std::unexpected(stored.error());
    s.used_in_chapters = stored->used_in_chapters;  // the request never changes the links
    return filestore::UpdateScene(Store(c), s);
  });
  if (!st) return middleware::WriteShortError(c, 500, st.error().message);
  WriteData(c, SceneToResponse(s, set));
}

void DeleteScene(http::Context& c) {
  if (auto st = filestore::DeleteScene(Store(c), c.Param("id"), c.Param("scene_id")); !st) {
    return middleware::WriteShortError(c, 500, st.error().message);
  }
  WriteMessage(c, "已删除");
}

void ReorderScenes(http::Context& c) {
  auto v = util::json::Parse(c.Body());
  if (!v) return middleware::WriteShortError(c, 400, v.error().message);
  std::vector<std::string> ids;
  util::json::Reader rd(*v, "ReorderScenesRequest");
  rd.StrList("scene_ids", ids);
  if (!rd.ok()) return middleware::WriteShortError(c, 400, rd.error()->message);
  if (auto st = filestore::ReorderScenes(Store(c), c.Param("id"), ids); !st) {
    return middleware::WriteShortError(c, 500, st.error().message);
  }
  WriteMessage(c, "已排序");
}

void AssembleScenes(http::Context& c) {
  auto v = util::json::Parse(c.Body());
  if (!v) return middleware::WriteShortError(c, 400, v.error().message);
  std::vector<std::string> ids;
  std::string target_chapter, target_volume;
  util::json::Reader rd(*v, "AssembleScenesRequest");
  rd.StrList("scene_ids", ids).Str("target_chapter_id", target_chapter).Str("target_volume_id", target_volume);
  if (!rd.ok()) return middleware::WriteShortError(c, 400, rd.error()->message);
  if (ids.empty()) return middleware::WriteShortError(c, 400, "未选择场景");
  auto chapter = filestore::AssembleScenes(Store(c), c.Param("id"), ids, target_chapter, target_volume);
  if (!chapter) return middleware::WriteShortError(c, 500, chapter.error().message);
  WriteData(c, chapterToResponse(*chapter));
}

void ExtractAssets(http::Context& c) {
  auto v = util::json::Parse(c.Body());
  if (!v) return middleware::WriteShortError(c, 400, v.error().message);
  std::string content;
  util::json::Reader rd(*v, "ExtractAssetsRequest");
  rd.Str("content", content);
  if (!rd.ok()) return middleware::WriteShortError(c, 400, rd.error()->message);
  auto found = filestore::ExtractSceneAssets(Store(c), c.Param("id"), content);
  if (!found) return middleware::WriteShortError(c, 500, found.error().message);
  Ordered o = Ordered::object();
  o["character_ids"] = List(found->character_ids);
  o["location_ids"] = List(found->location_ids);
  o["faction_ids"] = List(found->faction_ids);
  o["quest_ids"] = List(found->quest_ids);
  o["item_ids"] = List(found->item_ids);
  WriteData(c, std::move(o));
}

}  // namespace

void RegisterSceneRoutes(http::RouterGroup& novels) {
  novels.GET("/:id/scenes", ListScenes);
  novels.POST("/:id/scenes", CreateScene);
  novels.PUT("/:id/scenes/reorder", ReorderScenes);
  novels.POST("/:id/scenes/assemble", AssembleScenes);
  novels.POST("/:id/scenes/extract-assets", ExtractAssets);
  novels.GET("/:id/scenes/:scene_id", GetScene);
  novels.PUT("/:id/scenes/:scene_id", UpdateScene);
  novels.DELETE("/:id/scenes/:scene_id", DeleteScene);
}

}  // namespace api
