/*
 * Lets the model list and add providers and models, move the data folder, change the stored
 * generation parameters and page through the log of model calls. An Invoke that takes arguments
 * decodes them first and fails the call if that goes wrong; values refused later and store
 * failures are answered through ErrorResult or toolErrorf instead. Settings and logs are reached
 * through the Store pointer that each tool holds. BuildActionTools joins these tools with the
 * chapter, asset and navigation ones over a single store.
 */
#include "ai/tools/settings.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "ai/tools/action.h"
#include "filestore/config.h"
#include "util/fileio.h"
#include "util/folder_lock.h"
#include "util/json.h"
#include "util/utf8.h"

namespace ai::tools {

using util::json::Ordered;
using util::json::Reader;

// ---- list_providers ----

util::Result<ToolDescription> ListProvidersTool::Describe(const CallContext&) const {
  return MakeDescription("list_providers",
                         "查看应用中已配置的所有AI模型供应商及其模型，返回每个供应商的名称、类型、是否默认、"
                         "是否启用，以及其下所有模型的名称和上下文窗口大小。",
                         {});
}

util::Result<std::string> ListProvidersTool::Invoke(const CallContext&, const std::string&) const {
  auto providers = Store->ListProviders();
  // With no providers the model gets an object with an "info" text, not an empty array, so the
  // result has two possible shapes.
  if (providers.empty()) return std::string(R"({"info": "当前未配置任何AI模型供应商"})");
  Ordered out = Ordered::array();
  for (const auto& p : providers) {
    // Fields are picked one by one, so the provider's API key and base URL stay out of what the
    // model sees. Keep it that way when adding fields.
    Ordered b = Ordered::object();
    b["name"] = p.name;
    b["type"] = p.type;
    b["is_default"] = p.isDefault;
    b["is_active"] = p.isActive;
    Ordered models = Ordered::array();
    // The model list may be absent; such a provider still gets "models": [], so the key is present
    // in each entry.
    if (p.models) {
      for (const auto& m : *p.models) {
        Ordered mb = Ordered::object();
        mb["name"] = m.name;
        mb["context_window"] = m.context_window;
        mb["is_default"] = m.is_default;
        mb["supports_vision"] = m.supports_vision;
        models.push_back(std::move(mb));
      }
    }
    b["models"] = std::move(models);
    out.push_back(std::move(b));
  }
  return util::json::Dump(out);
}

// ---- change_data_path ----

namespace {

// Equal without regard to letter case, or below the folder.
bool AtOrBelow(const std::string& path, const std::string& folder) {
  if (util::utf8::EqualFold(path, folder)) return true;
  // The slash added to the folder makes the prefix end at a path boundary: "/usr/local" lies below
  // "/usr", but "/usrdata" does not. Both arguments are expected in cleaned form, without a
  // trailing slash.
  std::string lp = util::utf8::AsciiLower(path), lf = util::utf8::AsciiLower(folder) + "/";
  return lp.size() > lf.size() && lp.compare(0, lf.size(), lf) == 0;
}

// A folder the data may move into: one that does not exist yet, or an empty folder (a data
// folder's lock file alone counts as nothing).
bool NewOrEmptyFolder(const std::string& path) {
  if (!util::PathExists(path)) return true;
  // Something that exists but is no folder, such as a plain file, is refused.
  if (!util::IsDir(path)) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  // The error-code forms of the constructor and of increment report through ec instead of
  // throwing. One entry other than a lock file is enough to refuse the folder.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!util::FolderLock::IsLockFile(it->path().filename().native())) return false;
  }
  // A folder that could not be opened or read to its end counts as not empty, so a failed listing
  // never passes for an empty one.
  return !ec;
}

}  // namespace

util::Result<ToolDescription> ChangeDataPathTool::Describe(const CallContext&) const {
  return MakeDescription("change_data_path",
                         "修改应用数据存储位置。\u26A0\uFE0F "
                         "这是一个危险操作，会将所有数据文件迁移到新路径。执行前必须明确确认用户意图，不要自行决定执行。",
                         {{"new_path", "string", "新的数据存储路径（绝对路径）", true}});
}

util::Result<std::string> ChangeDataPathTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string new_path;
  if (auto st = DecodeInput(ParseArguments(arguments), "ChangeDataPathInput",
                            [&](Reader& rd) { rd.Str("new_path", new_path); });
      !st) {
    return util::Fail(st.error());
  }
  const std::string cleaned = util::CleanPath(new_path);
  // The first byte is read only after the empty test. A relative path such as "data/novels" is
  // refused here, so the folder comparisons below deal with absolute paths.
  if (cleaned.empty() || cleaned[0] != '/') return ErrorResult("必须提供绝对路径");
  const std::string current = util::CleanPath(Store->GetDataPath());
  // Must come before the test for paths inside the current folder: AtOrBelow is also true for
  // equal paths, and an unchanged path would then be reported as an error.
  if (util::utf8::EqualFold(cleaned, current)) return std::string(R"({"info": "新路径与当前路径相同，无需迁移"})");
  for (const char* sys : {"/", "/usr", "/bin", "/sbin", "/etc", "/var", "/System"}) {
    // For "/" the prefix in AtOrBelow becomes "//", which "/data/novels" does not start with, so
    // that entry refuses the root alone. The other entries also cover what lies below them:
    // "/etc/novels" is refused through "/etc".
    if (AtOrBelow(cleaned, sys)) return ErrorResult("不允许将数据存储到系统目录");
  }
  // Without a HOME value there is no base to build the three folders from, and this check is
  // skipped.
  if (const char* home = std::getenv("HOME"); home && *home) {
    const std::string h = util::CleanPath(home);
    for (const char* sub : {"Desktop", "Documents", "Downloads"}) {
      // Letter case is ignored, so with HOME at "/home/u" both "/home/u/Documents" and
      // "/home/u/documents/novels" are refused.
      if (AtOrBelow(cleaned, util::JoinPath({h, sub}))) return ErrorResult("不允许将数据存储到桌面、文档或下载目录");
    }
  }
  // Moving the data folder into itself cannot complete, and moving it over other files would
  // mix them with the writer's data.
  if (AtOrBelow(cleaned, current)) return ErrorResult("新路径不能位于当前数据目录之内");
  // Looks at the disk only after the comparisons on the path text have passed.
  if (!NewOrEmptyFolder(cleaned)) return ErrorResult("目标目录已存在且不为空，请选择新的或空的目录");
  if (auto st = Store->SetDataPath(new_path); !st) return toolErrorf("数据迁移失败: {}", st.error().message);
  return std::string(R"({"success": true, "refresh": "app_config"})");
}

// ---- update_generation_config ----

util::Result<ToolDescription> UpdateGenerationConfigTool::Describe(const CallContext&) const {
  return MakeDescription("update_generation_config",
                         "修改AI生成参数（温度、Top P、最大生成Token数等）。只需传入要修改的参数，未传入的参数保持不变。",
                         {{"temperature", "number", "温度（0.0-2.0，越高越随机，建议0.7）", false},
                          {"top_p", "number", "Top P（0.0-1.0，核采样阈值）", false},
                          {"max_tokens", "integer", "最大生成Token数", false},
                          {"presence_penalty", "number", "存在惩罚（-2.0到2.0，鼓励讨论新话题）", false},
                          {"frequency_penalty", "number", "频率惩罚（-2.0到2.0，降低重复用词）", false}});
}

util::Result<std::string> UpdateGenerationConfigTool::Invoke(const CallContext&, const std::string& arguments) const {
  // An empty optional means the argument was not given, which a plain number could not show: a
  // temperature of 0 is a value to store, not a missing one.
  std::optional<double> temperature, top_p, presence, frequency;
  std::optional<int64_t> max_tokens;
  auto num = [](Reader& rd, const char* key, std::optional<double>& out) {
    if (!rd.HasValue(key)) return;
    double d = 0;
    rd.Num(key, d);
    // The value is kept only while the reader has no error, so a value of the wrong kind does not
    // leave its 0 behind as a setting.
    if (rd.ok()) out = d;
  };
  if (auto st = DecodeInput(ParseArguments(arguments), "UpdateGenerationConfigInput",
                            [&](Reader& rd) {
                              num(rd, "temperature", temperature);
                              num(rd, "top_p", top_p);
                              // Same pattern as num, written out because this field is an integer
                              // and num fills only optional doubles.
                              if (rd.HasValue("max_tokens")) {
                                int64_t n = 0;
                                rd.Int("max_tokens", n);
                                if (rd.ok()) max_tokens = n;
                              }
                              num(rd, "presence_penalty", presence);
                              num(rd, "frequency_penalty", frequency);
                            });
      !st) {
    return util::Fail(st.error());
  }
  // Starts from the stored configuration and overlays the given fields, since SetGenerationConfig
  // takes a whole record. Given only top_p 0.9, the other fields go back as they were read.
  GenerationConfig gc = Store->GetGenerationConfig();
  if (temperature) gc.temperature = *temperature;
  if (top_p) gc.topP = *top_p;
  if (max_tokens) gc.maxTokens = *max_tokens;
  if (presence) gc.presencePenalty = *presence;
  if (frequency) gc.frequencyPenalty = *frequency;
  if (auto st = Store->SetGenerationConfig(gc); !st) return toolErrorf("保存配置失败: {}", st.error().message);
  // The reply is the merged configuration, so the model also sees the values it did not change.
  return util::json::Dump(filestore::ToJson(gc));
}

// ---- query_ai_logs ----

util::Result<ToolDescription> QueryAILogsTool::Describe(const CallContext&) const {
  return MakeDescription("query_ai_logs",
                         "查询当前小说的AI请求日志，包括调用时间、使用的模型、来源类型（如大纲生成、章节生成、"
                         "角色生成等）、Token用量和耗时，支持分页。",
                         {{"novel_id", "string", "小说ID（自动注入）", true},
                          {"limit", "integer", "返回条数（可选，默认20）", false},
                          {"offset", "integer", "偏移量（可选，默认0）", false}});
}

util::Result<std::string> QueryAILogsTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string novel_id;
  int64_t limit = 0, offset = 0;
  if (auto st = DecodeInput(ParseArguments(arguments), "QueryAILogsInput",
                            [&](Reader& rd) { rd.Str("novel_id", novel_id).Int("limit", limit).Int("offset", offset); });
      !st) {
    return util::Fail(st.error());
  }
  if (limit <= 0) limit = 20;
  // The store takes the limit as an int. After these two lines it lies between 1 and INT_MAX, so
  // the cast below keeps its value.
  if (limit > INT_MAX) limit = INT_MAX;
  auto entries = Store->ReadAILogsReverse(novel_id, static_cast<int>(limit), offset);
  if (!entries) return toolErrorf("查询日志失败: {}", entries.error().message);
  int64_t total = 0;
  // The total is extra information: if counting fails it stays 0 and the entries are still
  // returned, whereas a failed read of the entries ends the call above.
  if (auto n = Store->CountAILogs(novel_id)) total = *n;
  Ordered o = Ordered::object();
  if (entries->empty()) {
    o["info"] = "暂无AI请求记录";
    // An empty page gives null here instead of an array. The total is counted apart from the page
    // and need not be 0 in this case.
    o["logs"] = nullptr;
  } else {
    Ordered logs = Ordered::array();
    for (const auto& e : *entries) {
      Ordered b = Ordered::object();
      b["timestamp"] = e.timestamp.FormatLayout("YYYY-MM-DD hh:mm:ss");
      b["model"] = e.model;
      b["source_type"] = e.metadata.source_type;
      b["total_tokens"] = e.response.total_tokens;
      b["duration_ms"] = e.response.duration_ms;
      // Only whether an error was logged is passed on, not its text.
      b["has_error"] = !e.response.error.empty();
      logs.push_back(std::move(b));
    }
    o["logs"] = std::move(logs);
  }
  // Reports the limit in effect, not the one asked for: a request without a limit shows 20.
  o["limit"] = limit;
  o["offset"] = offset;
  o["total"] = total;
  return DumpSorted(std::move(o));
}

// ---- create_provider ----

util::Result<ToolDescription> CreateProviderTool::Describe(const CallContext&) const {
  return MakeDescription(
      "create_provider", "添加新的AI模型供应商，支持openai兼容、ollama等类型。添加后可继续使用add_model添加模型。",
      {{"name", "string", "供应商名称，例如：deepseek、ollama-local", false},
       {"type", "string", "供应商类型：openai_compatible、ollama、anthropic、google_gemini", false},
       {"base_url", "string", "API地址，例如：https://api.deepseek.com/v1", false},
       {"api_key", "string", "API密钥", false},
       {"is_default", "boolean", "是否设为默认供应商", false}});
}

util::Result<std::string> CreateProviderTool::Invoke(const CallContext&, const std::string& arguments) const {
  AIProvider p;
  // The arguments are read straight into the provider record that is later handed to the store;
  // fields with no argument keep the record's defaults unless set below.
  if (auto st = DecodeInput(ParseArguments(arguments), "CreateProviderInput",
                            [&](Reader& rd) {
                              rd.Str("name", p.name)
                                  .Str("type", p.type)
                                  .Str("base_url", p.baseUrl)
                                  .Str("api_key", p.apiKey)
                                  .Bool("is_default", p.isDefault);
                            });
      !st) {
    return util::Fail(st.error());
  }
  // Describe marks all five arguments as optional, so a missing name or address does reach this
  // point and is answered with a message the model can act on.
  if (p.name.empty()) return ErrorResult("供应商名称不能为空");
  if (p.type.empty()) p.type = "openai_compatible";
  if (p.baseUrl.empty()) return ErrorResult("API地址不能为空");
  // The tool has no argument for this flag, so a new provider is switched on here.
  p.isActive = true;
  if (auto st = Store->CreateProvider(p); !st) return toolErrorf("创建供应商失败: {}", st.error().message);
  Ordered o = Ordered::object();
  // The id is not among the arguments. It is read only after CreateProvider has run on p, so these
  // lines must stay behind the store call.
  o["message"] = fmt::format("供应商「{}」创建成功，ID: {}", p.name, p.id);
  o["provider_id"] = p.id;
  o["success"] = true;
  return DumpSorted(std::move(o));
}

// ---- add_model ----

util::Result<ToolDescription> AddModelTool::Describe(const CallContext&) const {
  return MakeDescription("add_model", "向指定供应商添加新的AI模型。",
                         {{"provider_id", "string", "供应商ID（通过list_providers查看）", false},
                          {"name", "string", "模型名称，例如：deepseek-chat、gpt-4o", false},
                          {"context_window", "integer", "上下文窗口大小，例如：65536、131072", false},
                          {"is_default", "boolean", "是否设为该供应商的默认模型", false}});
}

util::Result<std::string> AddModelTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string provider_id;
  AIModel m;
  if (auto st = DecodeInput(ParseArguments(arguments), "AddModelInput",
                            [&](Reader& rd) {
                              rd.Str("provider_id", provider_id)
                                  .Str("name", m.name)
                                  .Int("context_window", m.context_window)
                                  .Bool("is_default", m.is_default);
                            });
      !st) {
    return util::Fail(st.error());
  }
  // Both names are marked optional in Describe, so their absence is caught here before the store
  // is asked.
  if (provider_id.empty()) return ErrorResult("供应商ID不能为空");
  if (m.name.empty()) return ErrorResult("模型名称不能为空");
  // A missing, zero or negative size becomes 65536, so the store is never given a window below 1.
  if (m.context_window <= 0) m.context_window = 65536;
  if (auto st = Store->AddModel(provider_id, m); !st) return toolErrorf("添加模型失败: {}", st.error().message);
  Ordered o = Ordered::object();
  o["message"] = fmt::format("模型「{}」已添加到供应商 {}", m.name, provider_id);
  o["success"] = true;
  return DumpSorted(std::move(o));
}

// ---- the action set ----

ToolList BuildActionTools(ActionStore* store) {
  // The chapter tools that write take two store arguments, and the same object serves as both. The
  // tools hold the pointer without owning the store.
  return {
      std::make_shared<ListProvidersTool>(store),
      std::make_shared<ChangeDataPathTool>(store),
      std::make_shared<UpdateGenerationConfigTool>(store),
      std::make_shared<QueryAILogsTool>(store),
      std::make_shared<CreateChapterTool>(store, store),
      std::make_shared<CreateAssetTool>(store),
      std::make_shared<GetChapterIDByIndexTool>(store),
      std::make_shared<NavigateToEditorTool>(store),
      std::make_shared<NavigateToNovelPageTool>(store),
      std::make_shared<UpdateChapterContentTool>(store, store),
      std::make_shared<CreateProviderTool>(store),
      std::make_shared<AddModelTool>(store),
  };
}

}  // namespace ai::tools
