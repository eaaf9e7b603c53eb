/*
 * Answers the model's questions about one novel: its basic data, chapters, assets, volumes,
 * summaries and past events. Each Invoke decodes its arguments into locals, asks Store and writes
 * the answer as JSON text. Undecodable arguments give a failed Result, while store errors become
 * an error object inside a successful one. Single records are written with sorted keys, lists as
 * arrays of briefs in a fixed key order. Ids link the calls: the asset ids listed by query_assets
 * feed query_asset_detail and query_historical_detail, and the latter also takes a chapter id from
 * query_chapters.
 */
#include "ai/tools/query.h"

#include "ai/tools/common.h"
#include "util/json.h"
#include "util/log.h"

namespace ai::tools {

using util::json::Ordered;
using util::json::Reader;

namespace {

// The first parameter of every description in this file, so a change here alters all of their
// schemas.
const ParamSpec kNovelID{"novel_id", "string", "小说ID", true};

std::string DatePart(const util::Time& t) { return t.FormatLayout("YYYY-MM-DD"); }

// An empty list becomes JSON null instead of [], so the key stays present in the result with a
// null value.
Ordered TextList(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  Ordered a = Ordered::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// A list result: null when it has no element.
std::string DumpList(const Ordered& list) {
  if (list.empty()) return "null";
  return util::json::Dump(list);
}

}  // namespace

// ---- query_novel_info ----

util::Result<ToolDescription> QueryNovelInfoTool::Describe(const CallContext&) const {
  return MakeDescription("query_novel_info", "查询小说的基本信息，包括标题、类型、目标字数、章节数、创作状态等",
                         {kNovelID});
}

util::Result<std::string> QueryNovelInfoTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string novel_id;
  if (auto st = DecodeInput(ParseArguments(arguments), "QueryNovelInfoInput",
                            [&](Reader& rd) { rd.Str("novel_id", novel_id); });
      !st) {
    return util::Fail(st.error());
  }
  // An empty novel_id is not caught here; it goes to the store, and a failure comes back in the
  // error text.
  auto n = Store->GetNovel(novel_id);
  if (!n) return toolErrorf("获取小说信息失败: {}", n.error().message);
  Ordered o = Ordered::object();
  o["chapter_count"] = n->chapter_count;
  o["created_at"] = DatePart(n->created_at);
  o["description"] = n->description;
  o["genre"] = n->genre;
  o["novel_type"] = n->novel_type;
  o["status"] = n->status;
  o["tags"] = TextList(n->tags);
  o["target_words"] = n->target_words;
  o["title"] = n->title;
  o["updated_at"] = DatePart(n->updated_at);
  o["use_volumes"] = n->use_volumes;
  o["words_per_chapter"] = n->words_per_chapter;
  return DumpSorted(std::move(o));
}

// ---- query_chapters ----

util::Result<ToolDescription> QueryChaptersTool::Describe(const CallContext&) const {
  return MakeDescription("query_chapters",
                         "查询小说的章节列表，返回每章的标题、字数、摘要和状态，可只查询某一卷的章节。"
                         "注意：如果只是想了解角色的当前状态、所在位置或人物关系，无需查询章节列表，"
                         "请直接使用 query_assets 或 query_asset_detail 查询。",
                         {kNovelID, {"volume_id", "string", "卷ID（可选，不传则返回所有卷的章节）", false}});
}

util::Result<std::string> QueryChaptersTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string novel_id, volume_id;
  if (auto st = DecodeInput(ParseArguments(arguments), "QueryChaptersInput",
                            [&](Reader& rd) { rd.Str("novel_id", novel_id).Str("volume_id", volume_id); });
      !st) {
    return util::Fail(st.error());
  }
  // The store returns the chapters of the whole novel; the volume filter is applied in the loop
  // below.
  auto list = Store->ListChapters(novel_id);
  if (!list) return toolErrorf("获取章节列表失败: {}", list.error().message);
  // A novel may have thousands of chapters: the briefs are written straight in the codec's form.
  std::string out;
  // A rough 160 bytes per chapter saves most regrowth. It is no limit: long summaries simply make
  // the string grow. The count is taken before filtering, so a single volume reserves more than it
  // needs.
  out.reserve(list->size() * 160);
  for (const auto& c : *list) {
    // An empty volume_id means all volumes.
    if (!volume_id.empty() && c.volume_id != volume_id) continue;
    // The output doubles as the first-element flag, so skipped chapters leave no stray comma. With
    // chapters in volumes A, B, B and a filter on B, the first is passed over, the second opens
    // with "[" and the third with ",".
    out += out.empty() ? "[{\"id\":" : ",{\"id\":";
    // Text must go through AppendQuoted, which adds the quotes and escapes; numbers are appended
    // bare. A new text field has to follow the same rule or the hand-built JSON breaks.
    util::json::AppendQuoted(out, c.id);
    out += ",\"title\":";
    util::json::AppendQuoted(out, c.title);
    out += ",\"index\":";
    out += std::to_string(c.index);
    out += ",\"word_count\":";
    out += std::to_string(c.word_count);
    out += ",\"status\":";
    util::json::AppendQuoted(out, c.status);
    out += ",\"summary\":";
    util::json::AppendQuoted(out, c.summary);
    out += "}";
  }
  // No chapter was written, either because the novel has none or because none matched the volume.
  // The text is the same "null" that DumpList gives for an empty list.
  if (out.empty()) return std::string("null");
  out += "]";
  return out;
}

// ---- query_chapter_content ----

util::Result<ToolDescription> QueryChapterContentTool::Describe(const CallContext&) const {
  return MakeDescription("query_chapter_content",
                         "读取指定章节的完整正文内容，用于查看章节的实际文字。"
                         "注意：如果只是想了解角色的当前状态、所在位置或人物关系，无需读取正文，"
                         "请直接使用 query_asset_detail 查询。",
                         {kNovelID, {"chapter_index", "integer", "章节序号（第几章）", true}});
}

util::Result<std::string> QueryChapterContentTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string novel_id;
  int64_t index = 0;
  if (auto st = DecodeInput(ParseArguments(arguments), "QueryChapterContentInput",
                            [&](Reader& rd) { rd.Str("novel_id", novel_id).Int("chapter_index", index); });
      !st) {
    return util::Fail(st.error());
  }
  // The index starts at 0, so a call that leaves out chapter_index is refused here as well as one
  // that gives 0 or a negative number.
  if (index <= 0) return ErrorResult("chapter_index 必须大于0");
  auto c = Store->GetChapterByIndex(novel_id, index);
  if (!c) return toolErrorf("获取章节内容失败: {}", c.error().message);
  constexpr size_t kMaxBytes = 8000;
  std::string content = c->content;
  // The limit counts bytes: 8000 bytes are about 2666 Chinese characters of three bytes each. A
  // text of exactly 8000 bytes is returned whole.
  if (content.size() > kMaxBytes) {
    // The cut ignores character borders. In purely Chinese text 2666 characters fill 7998 bytes,
    // so two bytes of the next one remain, and the JSON codec replaces them when the result is
    // written. The notice comes on top of the limit, so the result is a little longer than 8000
    // bytes.
    content = c->content.substr(0, kMaxBytes) + fmt::format("\n\n> （内容已截断，共 {} 字）", c->content.size());
  }
  Ordered o = Ordered::object();
  o["content"] = content;
  o["id"] = c->id;
  o["index"] = c->index;
  o["status"] = c->status;
  o["title"] = c->title;
  o["word_count"] = c->word_count;
  return DumpSorted(std::move(o));
}

// ---- query_assets ----

util::Result<ToolDescription> QueryAssetsTool::Describe(const CallContext&) const {
  return MakeDescription(
      "query_assets",
      "查询小说的资产列表。资产类型包括：character(角色)、faction(势力)、location(地点)、item(道具)、"
      "quest(任务线)、background(背景设定)，可按类型和子类型筛选。返回结果包含角色的 current_status"
      "（当前状态/所在位置），查询角色的当前状态、所在位置或人物关系时应首先使用此工具。",
      {kNovelID,
       {"asset_type", "string", "资产类型：character/faction/location/item/quest/background", false},
       {"sub_type", "string", "子类型（如主角/配角/反派等，仅角色有效）", false}});
}

util::Result<std::string> QueryAssetsTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string novel_id, type, sub_type;
  if (auto st = DecodeInput(ParseArguments(arguments), "QueryAssetsInput",
                            [&](Reader& rd) {
                              rd.Str("novel_id", novel_id).Str("asset_type", type).Str("sub_type", sub_type);
                            });
      !st) {
    return util::Fail(st.error());
  }
  util::Logf("[QueryAssets] 开始查询 - novelID: {}, assetType: {}, subType: {}", novel_id, type, sub_type);
  // Type and sub-type are handed to the store as given, empty when the model left them out; no
  // filtering happens in this method.
  auto list = Store->ListAssets(novel_id, type, sub_type);
  if (!list) {
    util::Logf("[QueryAssets] 查询失败: {}", list.error().message);
    return toolErrorf("获取资产列表失败: {}", list.error().message);
  }
  util::Logf("[QueryAssets] 查询到 {} 个资产", list->size());
  Ordered out = Ordered::array();
  for (const auto& a : *list) {
    Ordered b = Ordered::object();
    b["id"] = a.id;
    b["type"] = a.type;
    b["name"] = a.name;
    b["sub_type"] = a.sub_type;
    // Optional texts are left out when empty to keep the briefs short, so a missing key here means
    // an empty field.
    if (!a.gender.empty()) b["gender"] = a.gender;
    if (!a.age.empty()) b["age"] = a.age;
    if (!a.description.empty()) {
      // A preview of at most 200 bytes plus the dots: 66 Chinese characters and two bytes of the
      // next, which the codec replaces. query_asset_detail gives the description uncut.
      b["description"] = a.description.size() > 200 ? a.description.substr(0, 200) + "..." : a.description;
    }
    if (!a.location.empty()) b["location"] = a.location;
    b["is_active"] = a.is_active;
    b["appear_chapter"] = a.appear_chapter;
    out.push_back(std::move(b));
  }
  // No matching asset gives "null", not an error.
  return DumpList(out);
}

// ---- query_asset_detail ----

util::Result<ToolDescription> QueryAssetDetailTool::Describe(const CallContext&) const {
  return MakeDescription("query_asset_detail",
                         "查询单个资产的完整详情，包括 description（角色的整体描述）、current_status"
                         "（当前状态、所在位置、人物关系）以及历史记录。需要了解某个角色详细的当前状态时，"
                         "请先用 query_assets 获取 asset_id。",
                         {kNovelID, {"asset_id", "string", "资产ID", true}});
}

util::Result<std::string> QueryAssetDetailTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string novel_id, asset_id;
  if (auto st = DecodeInput(ParseArguments(arguments), "QueryAssetDetailInput",
                            [&](Reader& rd) { rd.Str("novel_id", novel_id).Str("asset_id", asset_id); });
      !st) {
    return util::Fail(st.error());
  }
  auto a = Store->GetAsset(novel_id, asset_id);
  if (!a) return toolErrorf("获取资产详情失败: {}", a.error().message);
  // Unlike the briefs of query_assets, the detail keeps every key even when its text is empty, so
  // the shape of the result does not depend on the asset.
  Ordered o = Ordered::object();
  o["ability"] = a->ability;
  o["age"] = a->age;
  o["appear_chapter"] = a->appear_chapter;
  o["background"] = a->background;
  o["current_status"] = a->current_status;
  o["description"] = a->description;
  o["dialogue_reference"] = a->dialogue_reference;
  o["foreshadowing"] = a->foreshadowing;
  o["gender"] = a->gender;
  o["id"] = a->id;
  o["is_active"] = a->is_active;
  o["location"] = a->location;
  o["name"] = a->name;
  o["purpose"] = a->purpose;
  o["resolution"] = a->resolution;
  o["sub_type"] = a->sub_type;
  o["type"] = a->type;
  return DumpSorted(std::move(o));
}

// ---- query_volumes ----

util::Result<ToolDescription> QueryVolumesTool::Describe(const CallContext&) const {
  return MakeDescription("query_volumes", "查询小说的卷结构列表，返回每卷的标题、描述和包含的章节数", {kNovelID});
}

util::Result<std::string> QueryVolumesTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string novel_id;
  if (auto st = DecodeInput(ParseArguments(arguments), "QueryVolumesInput",
                            [&](Reader& rd) { rd.Str("novel_id", novel_id); });
      !st) {
    return util::Fail(st.error());
  }
  auto list = Store->ListVolumes(novel_id);
  if (!list) return toolErrorf("获取卷列表失败: {}", list.error().message);
  Ordered out = Ordered::array();
  for (const auto& v : *list) {
    Ordered b = Ordered::object();
    b["id"] = v.id;
    b["volume_num"] = v.volume_num;
    b["title"] = v.title;
    b["description"] = v.description;
    // The count is the number of entries in the volume's chapter_orders; the chapters themselves
    // are not loaded. The cast makes the unsigned size a signed JSON integer.
    b["chapter_count"] = static_cast<int64_t>(v.chapter_orders.size());
    out.push_back(std::move(b));
  }
  return DumpList(out);
}

// ---- query_prev_summaries ----

util::Result<ToolDescription> QueryPrevSummariesTool::Describe(const CallContext&) const {
  return MakeDescription("query_prev_summaries", "查询前N章的摘要，用于了解前情提要。返回每章的标题和摘要。",
                         {kNovelID, {"count", "integer", "查询前几章的摘要（可选，默认3）", false}});
}

util::Result<std::string> QueryPrevSummariesTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string novel_id;
  int64_t count = 0;
  if (auto st = DecodeInput(ParseArguments(arguments), "QueryPrevSummariesInput",
                            [&](Reader& rd) { rd.Str("novel_id", novel_id).Int("count", count); });
      !st) {
    return util::Fail(st.error());
  }
  // A missing, zero or negative count falls back to 3, the default the description promises. The
  // line also keeps the casts below valid, since they need a positive count.
  if (count <= 0) count = 3;
  auto list = Store->ListChapters(novel_id);
  if (!list) return toolErrorf("获取章节列表失败: {}", list.error().message);
  // The pointers lead into list, which must stay alive and unchanged until the output is built.
  std::vector<const Chapter*> with;
  for (const auto& c : *list) {
    // Chapters without a summary are dropped before counting, so count means chapters that have a
    // summary, not the last chapters of the novel.
    if (!c.summary.empty()) with.push_back(&c);
  }
  if (with.empty()) return std::string(R"({"info": "暂无章节摘要"})");
  // Subtracting only when there are more summaries than asked for keeps the unsigned result from
  // wrapping. Ten summaries and a count of 3 start at 7 and give entries 7, 8 and 9; two summaries
  // start at 0 and give both. Comparing in 64 bits keeps a huge count from being cut short first.
  size_t from = with.size() > static_cast<uint64_t>(count) ? with.size() - static_cast<size_t>(count) : 0;
  Ordered out = Ordered::array();
  // Entries keep the store's list order, so the tail of that list is what the model sees.
  for (size_t i = from; i < with.size(); ++i) {
    Ordered b = Ordered::object();
    b["index"] = with[i]->index;
    b["title"] = with[i]->title;
    b["summary"] = with[i]->summary;
    out.push_back(std::move(b));
  }
  return util::json::Dump(out);
}

// ---- query_historical_detail ----

util::Result<ToolDescription> QueryHistoricalDetailTool::Describe(const CallContext&) const {
  return MakeDescription("query_historical_detail", "查询角色特定章节的历史详情记录，返回详细的历史事件描述",
                         {kNovelID, {"asset_id", "string", "资产ID", true}, {"chapter_id", "string", "章节ID", true}});
}

util::Result<std::string> QueryHistoricalDetailTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string novel_id, asset_id, chapter_id;
  if (auto st = DecodeInput(ParseArguments(arguments), "QueryHistoricalDetailInput",
                            [&](Reader& rd) {
                              rd.Str("novel_id", novel_id).Str("asset_id", asset_id).Str("chapter_id", chapter_id);
                            });
      !st) {
    return util::Fail(st.error());
  }
  // The asset is read first because it supplies both the name for the result and the index that
  // tells which chapters have a record.
  auto a = Store->GetAsset(novel_id, asset_id);
  if (!a) return toolErrorf("获取资产失败: {}", a.error().message);
  bool listed = false;
  for (const auto& h : a->historical_indexes) {
    // One match is enough; duplicates in the index make no difference.
    if (h.chapter_id == chapter_id) {
      listed = true;
      break;
    }
  }
  // A chapter that the index does not name ends here, so the model can tell "no record" from a
  // record that exists but could not be read, which gets the error text below.
  if (!listed) return ErrorResult("未找到该章节的历史记录");
  auto d = Store->ReadHistoricalDetail(novel_id, asset_id, chapter_id);
  if (!d) return toolErrorf("读取历史详情失败: {}", d.error().message);
  Ordered o = Ordered::object();
  o["asset_name"] = a->name;
  // Id and title come from the stored record, not from the arguments.
  o["chapter_id"] = d->chapter_id;
  o["chapter_title"] = d->chapter_title;
  o["created_at"] = d->created_at.FormatNano();
  o["detail"] = d->detail;
  // Takes the same three ids as the read above; they must stay the same for the path to belong to
  // the detail shown.
  o["detail_path"] = Store->GetHistoricalDetailPath(novel_id, asset_id, chapter_id);
  o["summary"] = d->summary;
  return DumpSorted(std::move(o));
}

}  // namespace ai::tools
