// Asset routes: list, create, read, change and delete a novel's assets, switch
// them on and off in batches, both family trees and the history detail of an
// asset in one chapter.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/chapter_response.h"
#include "api/app.h"
#include "api/routes.h"
#include "filestore/assets.h"
#include "filestore/fields.h"
#include "filestore/novels.h"
#include "filestore/relations.h"
#include "filestore/store.h"
#include "middleware/errors.h"
#include "util/json.h"
#include "util/utf8.h"

namespace api {

namespace {

using filestore::Asset;
using util::json::Ordered;
using util::json::Value;


void AnswerSuccess(http::Context& c) { c.JSON(200, R"({"code":0,"message":"success"})"); }

// ---------------------------------------------------------------- answers

namespace fields = filestore::fields;
using fields::Merge;

Ordered AssetToResponse(const Asset& a) { return fields::ToJSON(fields::AssetFields(), a, fields::Form::kAnswer); }

Ordered FamilyTreeNodeToResponse(const filestore::FamilyTreeNode& n) {
  Ordered o = Ordered::object();
  o["asset"] = AssetToResponse(n.asset);
  if (n.relations.empty()) {
    o["relations"] = nullptr;
  } else {
    Ordered rels = Ordered::array();
    for (const auto& r : n.relations) {
      Ordered e = Ordered::object();
      e["target_id"] = r.target_id;
      e["relation_type"] = r.relation_type;
      e["note"] = r.note;
      rels.push_back(std::move(e));
    }
    o["relations"] = std::move(rels);
  }
  Ordered children = Ordered::array();
  for (const auto& child : n.children) children.push_back(FamilyTreeNodeToResponse(child));
  o["children"] = std::move(children);
  return o;
}

// ---------------------------------------------------------------- request bodies

// The raw text of every number that stands as a value of the top-level object, by key, so that a
// number sent as a text field keeps its literal exactly.
class NumberLiterals : public nlohmann::json_sax<Value> {
 public:
  std::map<std::string, std::string> by_key;

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  // A literal without a sign arrives as unsigned, so a signed zero was sent as "-0".
  bool number_integer(number_integer_t v) override { return Number(v == 0 ? "-0" : std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return Number(s); }
  bool string(string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool Scalar() { return true; }
  bool Number(std::string s) {
    if (depth_ == 1) by_key[key_] = std::move(s);
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

// The key of an object that a field name takes: the exact name, else the first key equal to it
// without regard to letter case.
std::optional<std::string> FieldKey(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return std::nullopt;
  if (obj.contains(std::string(name))) return std::string(name);
  for (const auto& [k, v] : obj.items()) {
    if (util::utf8::EqualFold(k, name)) return k;
  }
  return std::nullopt;
}

// The keys of an asset body in the order they are read. Its texts replace the asset's; the
// flags and chapter numbers only when the body gives them.
constexpr fields::Rule kAssetBody[] = {
    {"type"},
    {"name"},
    {"sub_type"},
    {"age"},
    {"gender"},
    {"background"},
    {"ability"},
    {"relations"},
    {"is_family_founder", Merge::kIfGiven},
    {"description"},
    {"dialogue_reference"},
    {"location"},
    {"purpose"},
    {"foreshadowing"},
    {"resolution"},
    {"related_chapters"},
    {"content"},
    {"appear_chapter", Merge::kIfGiven},
    {"end_chapter", Merge::kIfGiven},
    {"is_active", Merge::kIfGiven},
    {"invalid_chapter", Merge::kIfGiven},
};

using AssetRequest = fields::Request<Asset>;

util::Result<AssetRequest> BindAssetRequest(std::string_view body) {
  auto v = util::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  AssetRequest r;
  util::json::Reader rd(*v, "AssetRequest");
  // age reads leniently: a text, a number's literal as sent, or nothing for null.
  auto read_age = [&](std::string_view name, Asset& values) {
    if (name != "age") return false;
    if (auto key = FieldKey(*v, "age")) {
      const Value& age = (*v)[*key];
      if (age.is_string()) {
        values.age = age.get<std::string>();
      } else if (age.is_number()) {
        NumberLiterals lits;
        (void)Value::sax_parse(body, &lits);
        auto it = lits.by_key.find(*key);
        values.age = it != lits.by_key.end() ? it->second : util::json::Dump(age);
      } else if (!age.is_null()) {
        rd.SetError(util::Error("cannot unmarshal " + util::json::Dump(age) + " into FlexString"));
      }
    }
    return true;
  };
  fields::Read<Asset>(rd, fields::AssetFields(), kAssetBody, r, read_age);
  if (!rd.ok()) return std::unexpected(*rd.error());
  return r;
}

util::Result<std::vector<std::string>> BindBatchRequest(std::string_view body) {
  auto v = util::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  std::optional<std::vector<std::string>> ids;
  util::json::Reader rd(*v, "BatchActivateRequest");
  rd.StrListOpt("asset_ids", ids);
  if (!rd.ok()) return std::unexpected(*rd.error());
  if (!ids) {
    return util::Fail(
        "Key: 'BatchActivateRequest.AssetIDs' Error:Field validation for 'AssetIDs' failed on the 'required' tag");
  }
  return *ids;
}

// ---------------------------------------------------------------- handlers

void ListAssets(http::Context& c) {
  auto list = filestore::ListAssets(Store(c), c.Param("id"), c.Query("type").value_or(""),
                                    c.Query("sub_type").value_or(""));
  if (!list) return middleware::WriteShortError(c, 500, list.error().message);
  std::string active = c.Query("is_active").value_or("");
  Ordered data = Ordered::array();
  for (const auto& a : *list) {
    if (!active.empty() && a.is_active != (active == "true")) continue;
    data.push_back(AssetToResponse(a));
  }
  WriteData(c, data.empty() ? Ordered(nullptr) : std::move(data));
}

void CreateAsset(http::Context& c) {
  auto req = BindAssetRequest(c.Body());
  if (!req) return middleware::WriteShortError(c, 400, req.error().message);
  if (req->values.type.empty()) return middleware::WriteShortError(c, 400, "资产类型不能为空");
  Asset a;
  a.novel_id = c.Param("id");
  // An id that cannot name a novel folder (".", "..", a separator, too long) names no novel, and
  // nothing is made for a novel that does not exist.
  if (!filestore::FileStore::ValidID(a.novel_id) || !filestore::GetNovel(Store(c), a.novel_id)) {
    return middleware::WriteShortError(c, 404, "小说不存在");
  }
  a.is_active = true;  // unless the body says otherwise
  fields::Apply(fields::AssetFields(), kAssetBody, *req, a);
  // Looked at again under the novel's mutex: a creation that comes after the novel's deletion
  // makes nothing.
  auto st = filestore::WithNovelThere(Store(c), a.novel_id,
                                      [&] { return filestore::CreateAssetLocked(Store(c), a); });
  if (!st && st.error().IsMissing(util::Record::kNovel))
    return middleware::WriteShortError(c, 404, "小说不存在");
  if (!st) return middleware::WriteShortError(c, 500, st.error().message);
  WriteData(c, AssetToResponse(a));
}

void GetAsset(http::Context& c) {
  auto a = filestore::GetAsset(Store(c), c.Param("id"), c.Param("asset_id"));
  if (!a) return middleware::WriteShortError(c, 404, "资产不存在");
  WriteData(c, AssetToResponse(*a));
}

void UpdateAsset(http::Context& c) {
  const std::string novel_id = c.Param("id");
  const std::string asset_id = c.Param("asset_id");
  // The body may change the asset's type, which moves its file: held against the lookups meanwhile.
  filestore::FileStore::RecordHold moving(Store(c), novel_id, filestore::FileStore::RecordKind::kAsset,
                                          asset_id, filestore::FileStore::RecordHold::Mode::kExclusive);
  if (!filestore::GetAsset(Store(c), novel_id, asset_id)) return middleware::WriteShortError(c, 404, "资产不存在");
  auto req = BindAssetRequest(c.Body());
  if (!req) return middleware::WriteShortError(c, 400, req.error().message);
  Asset saved;
  auto st = Store(c).WithNovelLock(novel_id, [&]() -> util::Status {
    // Read, change and write within one hold, so a status or history saved meanwhile is kept.
    auto stored = filestore::GetAssetLocked(Store(c), novel_id, asset_id);
    if (!stored) return std::unexpected(stored.error());
    Asset a = std::move(*stored);
    fields::Apply(fields::AssetFields(), kAssetBody, *req, a);
    if (auto w = filestore::UpdateAssetLocked(Store(c), a); !w) return w;
    saved = std::move(a);
    return {};
  });
  // An asset gone meanwhile (with its novel, say) is answered as one that never was.
  if (!st && st.error().Is(util::ErrorKind::kNotFound) &&
      !filestore::GetAsset(Store(c), novel_id, asset_id)) {
    return middleware::WriteShortError(c, 404, "资产不存在");
  }
  if (!st) return middleware::WriteShortError(c, 500, st.error().message);
  WriteData(c, AssetToResponse(saved));
}

void DeleteAsset(http::Context& c) {
  if (auto st = filestore::DeleteAsset(Store(c), c.Param("id"), c.Param("asset_id")); !st) {
    return middleware::WriteShortError(c, 500, st.error().message);
  }
  AnswerSuccess(c);
}

void BatchSwitch(http::Context& c, bool activate) {
  auto ids = BindBatchRequest(c.Body());
  if (!ids) return middleware::WriteShortError(c, 400, ids.error().message);
  auto st = activate ? filestore::BatchActivateAssets(Store(c), c.Param("id"), *ids)
                     : filestore::BatchDeactivateAssets(Store(c), c.Param("id"), *ids);
  if (!st) return middleware::WriteShortError(c, 500, st.error().message);
  AnswerSuccess(c);
}

void GetFamilyTree(http::Context& c) {
  bool inactive = c.Query("include_inactive").value_or("") == "true";
  auto tree = filestore::GetFamilyTree(Store(c), c.Param("id"), c.Param("asset_id"), inactive);
  if (!tree) return middleware::WriteShortError(c, 500, tree.error().message);
  WriteData(c, *tree ? FamilyTreeNodeToResponse(**tree) : Ordered(nullptr));
}

void GetCompleteFamilyTree(http::Context& c) {
  bool inactive = c.Query("include_inactive").value_or("") == "true";
  auto trees = filestore::GetCompleteFamilyTree(Store(c), c.Param("id"), inactive);
  if (!trees) return middleware::WriteShortError(c, 500, trees.error().message);
  Ordered data = Ordered::array();
  for (const auto& t : *trees) data.push_back(FamilyTreeNodeToResponse(t));
  WriteData(c, data);
}

void GetHistoricalDetail(http::Context& c) {
  const std::string chapter_id = c.Param("chapter_id");
  if (chapter_id.empty()) return middleware::WriteShortError(c, 400, "无效的章节ID");
  const std::string asset_id = c.Param("asset_id");
  auto a = filestore::GetAsset(Store(c), c.Param("id"), asset_id);
  if (!a) return middleware::WriteShortError(c, 404, "资产不存在");
  bool listed = false;
  for (const auto& h : a->historical_indexes) {
    if (h.chapter_id == chapter_id) {
      listed = true;
      break;
    }
  }
  if (!listed) return middleware::WriteShortError(c, 404, "未找到该章节的历史记录");
  auto d = filestore::ReadHistoricalDetail(Store(c), c.Param("id"), asset_id, chapter_id);
  if (!d) return middleware::WriteShortError(c, 500, "读取历史详情失败");
  WriteData(c, fields::ToJSON(fields::HistoricalDetailFields(), *d, fields::Form::kAnswer));
}

}  // namespace

void RegisterAssetRoutes(http::RouterGroup& novels) {
  novels.GET("/:id/assets", ListAssets);
  novels.POST("/:id/assets", CreateAsset);
  novels.POST("/:id/assets/batch-activate", [](http::Context& c) { BatchSwitch(c, true); });
  novels.POST("/:id/assets/batch-deactivate", [](http::Context& c) { BatchSwitch(c, false); });
  novels.GET("/:id/assets/:asset_id", GetAsset);
  novels.PUT("/:id/assets/:asset_id", UpdateAsset);
  novels.DELETE("/:id/assets/:asset_id", DeleteAsset);
  novels.GET("/:id/assets/:asset_id/family-tree", GetFamilyTree);
  novels.GET("/:id/assets/:asset_id/historical-detail/:chapter_id", GetHistoricalDetail);
  novels.GET("/:id/family-tree", GetCompleteFamilyTree);
}

}  // namespace api
