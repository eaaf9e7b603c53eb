/*
 * Turns the model's argument text into typed input fields, and turns tool outcomes back into JSON
 * text. Arguments go through ParseArguments to DecodeInput, which lends a Reader to the caller's
 * binding function and hands back the reader's status. Results leave through DumpSorted or
 * ErrorResult. A second path starts at FormatToolCallForSSE, which reads the same text leniently
 * and picks a progress line by tool name, so arguments that cannot be parsed still yield a notice.
 * The functions share no state between calls.
 */
#include "ai/tools/common.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/utf8.h"

namespace ai::tools {

using util::json::Ordered;
using util::json::Value;

util::Result<std::vector<ToolDescription>> GetQueryToolInfos(const CallContext& ctx, const ToolList& tools) {
  std::vector<ToolDescription> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    auto d = t->Describe(ctx);
    if (!d) return util::Fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

std::string ErrorResult(std::string_view message) {
  Value v = Value::object();
  v["error"] = std::string(message);
  return util::json::Dump(v);
}

util::Result<Value> ParseArguments(std::string_view arguments) { return util::json::Parse(arguments); }

void normalizeIDFields(Value& obj) {
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    Value& v = it.value();
    if (v.is_object()) {
      normalizeIDFields(v);
      // An object under an id key keeps its shape; its own members are judged by their own keys.
      continue;
    }
    if (!v.is_number()) continue;
    // The match is on a substring: "novel_id" and "chapterID" qualify, and so would "width".
    if (util::utf8::AsciiLower(it.key()).find("id") == std::string::npos) continue;
    if (v.is_number_integer()) {
      // Signed and unsigned values are read apart, so a number above the signed 64-bit maximum,
      // such as 18446744073709551615, keeps its digits.
      v = v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
    } else {
      double d = v.get<double>();
      double r = std::nearbyint(d);  // the default rounding mode: half to even
      // The test also catches negative zero: -0.4 rounds to -0 and would otherwise print as "-0".
      // The fixed format avoids an exponent, so 1e20 is written out in full; 2.5 gives "2" and 3.5
      // gives "4".
      v = r == 0 ? std::string("0") : fmt::format("{:.0f}", r);
    }
  }
}

util::Result<Value> flexibleUnmarshal(std::string_view arguments) {
  auto v = ParseArguments(arguments);
  if (!v) return v;
  normalizeIDFields(*v);
  return v;
}

util::Status DecodeInput(const util::Result<Value>& parsed, const char* record,
                         const std::function<void(util::json::Reader&)>& fn) {
  if (!parsed) return util::Fail(parsed.error());
  util::json::Reader rd(*parsed, record);
  // The binding runs only once the reader has accepted the value. Errors met while binding stay in
  // the reader and surface in the status, so callers check that before they use the bound
  // variables.
  if (rd.ok()) fn(rd);
  return rd.status();
}

std::string CutBytesLossy(std::string_view text, size_t max_bytes) {
  // The limit applies before repair, and U+FFFD takes three bytes, so the result can exceed
  // max_bytes: "角色" cut at 4 keeps 角 and one stray byte, which comes out as 6 bytes.
  return util::utf8::ToValid(text.substr(0, std::min(text.size(), max_bytes)));
}

// Only the top level is sorted; nested objects keep their own key order. Anything but an object
// comes back unchanged.
Ordered SortedKeys(Ordered obj) {
  if (!obj.is_object()) return obj;
  std::vector<std::pair<std::string, Ordered>> items;
  items.reserve(obj.size());
  // The values are moved out, which is harmless to the caller because obj is this function's own
  // parameter.
  for (auto it = obj.begin(); it != obj.end(); ++it) items.emplace_back(it.key(), std::move(it.value()));
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Ordered out = Ordered::object();
  for (auto& [k, v] : items) out[k] = std::move(v);
  return out;
}

std::string DumpSorted(Ordered obj) { return util::json::Dump(SortedKeys(std::move(obj))); }

ToolDescription MakeDescription(std::string name, std::string description,
                                std::initializer_list<ParamSpec> params) {
  ToolDescription d;
  d.Name = std::move(name);
  d.Description = std::move(description);
  // Parameters are keyed by name, so a name given twice keeps the later entry.
  for (const auto& p : params) d.Params[p.name] = ToolParam{p.type, p.description, p.required};
  return d;
}

std::string AssetTypeLabel(std::string_view type) {
  if (type == "character") return "角色";
  if (type == "faction") return "势力";
  if (type == "location") return "地点";
  if (type == "item") return "道具";
  if (type == "quest") return "任务线";
  if (type == "background") return "背景设定";
  return "";
}

namespace {

// The pointer leads into args and lives no longer than it does. The key must match exactly, unlike
// in the record reader, so "Title" falls back to the general wording.
const Value* TextArg(const Value& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return &*it;
}

std::string ProgressText(const std::string& name, const std::string& arguments, const Value& args) {
  if (name == "query_novel_info") return "正在查询小说信息...";
  if (name == "query_chapters") return "正在查询章节列表...";
  if (name == "query_chapter_content") {
    if (args.is_object()) {
      auto it = args.find("chapter_index");
      if (it != args.end() && it->is_number()) {
        double d = it->get<double>();
        long long whole = 0;
        if (std::isfinite(d)) {
          d = std::trunc(d);
          // Casting a double outside the range of long long is undefined, so values are clamped
          // just inside the limit of about 9.22e18. Infinity and NaN never get here and leave 0.
          if (d >= 9.2e18) whole = std::numeric_limits<long long>::max();
          else if (d <= -9.2e18) whole = std::numeric_limits<long long>::min();
          else whole = static_cast<long long>(d);
        }
        // Integers are read again directly because a double cannot hold them all: 9007199254740993
        // would turn into 9007199254740992.
        if (it->is_number_integer()) whole = it->get<long long>();
        return fmt::format("正在读取第{}章内容...", whole);
      }
    }
    return "正在读取章节内容...";
  }
  if (name == "query_assets") {
    if (const Value* t = TextArg(args, "asset_type")) {
      const std::string& type = t->get_ref<const std::string&>();
      std::string label = AssetTypeLabel(type);
      // An unknown type has an empty label and is shown as the model wrote it.
      return fmt::format("正在查询{}列表...", label.empty() ? type : label);
    }
    return "正在查询资产列表...";
  }
  if (name == "query_asset_detail") return "正在查询资产详情...";
  if (name == "query_volumes") return "正在查询卷结构...";
  if (name == "query_prev_summaries") return "正在查询前情提要...";
  if (name == "query_semantic_content") return FormatSemanticSearchDescription(arguments);
  if (name == "list_novels") return "正在查询小说列表...";
  if (name == "switch_novel") return "正在切换小说...";
  if (name == "create_novel") return "正在创建新小说...";
  if (name == "update_novel") return "正在更新小说信息...";
  if (name == "list_providers") return "正在查询AI模型供应商...";
  if (name == "change_data_path") {
    if (const Value* p = TextArg(args, "new_path")) {
      return fmt::format("正在迁移数据到 {} ...", p->get_ref<const std::string&>());
    }
    return "正在修改数据存储位置...";
  }
  if (name == "update_generation_config") return "正在更新AI生成参数...";
  if (name == "query_ai_logs") return "正在查询AI请求日志...";
  if (name == "create_chapter") {
    if (const Value* t = TextArg(args, "title")) return fmt::format("正在创建章节「{}」...", t->get_ref<const std::string&>());
    return "正在创建新章节...";
  }
  if (name == "create_asset") {
    if (const Value* t = TextArg(args, "name")) return fmt::format("正在创建资产「{}」...", t->get_ref<const std::string&>());
    return "正在创建新资产...";
  }
  if (name == "navigate_to_editor") return "正在打开章节编辑器...";
  if (name == "navigate_to_novel_page") return "正在返回小说详情页...";
  if (name == "update_chapter_content") return "正在更新章节正文...";
  if (name == "create_provider") return "正在添加AI供应商...";
  if (name == "add_model") return "正在添加AI模型...";
  return fmt::format("正在调用 {}...", name);
}

}  // namespace

std::string FormatToolCallForSSE(const std::string& tool_name, const std::string& arguments) {
  Value args;
  auto parsed = util::json::Parse(arguments);
  // Null stands for a call without arguments and is kept. A list, a scalar or broken JSON is
  // wrapped under "raw", a key ProgressText does not look up, so the general wording is used.
  if (parsed && (parsed->is_object() || parsed->is_null())) {
    args = std::move(*parsed);
  } else {
    args = Value::object();
    args["raw"] = arguments;
  }
  Value out = Value::object();
  out["type"] = "tool_call";
  out["data"] = Value::object();
  out["data"]["name"] = tool_name;
  out["data"]["desc"] = ProgressText(tool_name, arguments, args);
  return util::json::Dump(out);
}

std::string FormatSemanticSearchDescription(const std::string& arguments) {
  auto v = ParseArguments(arguments);
  std::string novel_id, query;
  int64_t top_k = 0;
  if (v) {
    util::json::Reader rd(*v, "SemanticSearchInput");
    rd.Str("novel_id", novel_id).Str("query", query).Int("top_k", top_k);
    // A decoding error is moved into v, so the single check below covers both bad JSON and a key
    // of the wrong kind, top_k included.
    if (!rd.ok()) v = util::Fail(*rd.error());
  }
  if (!v) return "正在搜索小说内容...";
  // Thirty bytes hold ten Chinese characters of three bytes each.
  if (query.size() > 30) query = CutBytesLossy(query, 30) + "...";
  return fmt::format("正在语义搜索: 「{}」", query);
}

}  // namespace ai::tools
