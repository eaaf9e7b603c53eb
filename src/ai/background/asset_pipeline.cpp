/*
 * Brings a novel's assets up to date with one chapter by asking a model what the chapter touches
 * and storing the outcome. AssetRun::Run lists the existing assets, has the chapter analysed, then
 * updates characters, advances known quests, creates missing factions, locations and items, and
 * finally links the results to the chapter. Model calls go through Chat under one deadline for the
 * run, and no novel lock is held during them; SaveAsset and LinkChapter re-read their record under
 * the lock before writing. Folder syncs are gathered in folder_syncs_ and must be done before the
 * completion notices go out.
 */
#include "ai/background/asset_pipeline.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "ai/background/asset_answers.h"
#include "ai/background/asset_prompts.h"
#include "ai/base/notices.h"
#include "ai/model/chat_model.h"
#include "ai/prompts/manager.h"
#include "filestore/chapter_index.h"
#include "filestore/chapters.h"
#include "filestore/providers.h"
#include "filestore/store.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/utf8.h"

namespace ai {
namespace {

using filestore::Asset;
using util::json::Value;
using Clock = std::chrono::steady_clock;

// Dereferences the store pointer, so it must be non-null; the public functions at the end test
// that before anything reaches here.
filestore::FileStore& StoreOf(const AssetPipelineEnv& env) { return *env.store; }

ai::GenerationOptions Options(double temperature, int64_t max_tokens) {
  ai::GenerationOptions o;
  o.Temperature = temperature;
  o.MaxTokens = max_tokens;
  return o;
}

std::vector<ai::ModelMessage> Messages(std::string system, std::string user) {
  std::vector<ai::ModelMessage> m(2);
  m[0].Role = "system";
  m[0].Content = std::move(system);
  m[1].Role = "user";
  m[1].Content = std::move(user);
  return m;
}

// One model call under its call-log context; a context already done fails at once.
util::Result<std::string> Chat(const AssetPipelineEnv& env, const ai::CallContext& ctx,
                               const filestore::AIProvider& provider, const std::string& model,
                               ai::LogContext log, std::vector<ai::ModelMessage> messages,
                               const ai::GenerationOptions& opts) {
  // Once the run's deadline has passed, each remaining call fails here without reaching the model,
  // so the rest of the run goes through quickly.
  if (ctx.Done()) return util::Fail(ctx.Err());
  if (!env.chat) return util::Fail("no model client");
  // The log context is attached to a context derived for this one call; the caller's own context
  // is left as it was.
  return env.chat(ctx.WithLogContext(std::make_shared<ai::LogContext>(std::move(log))), provider, model,
                  messages, opts);
}

util::Result<std::string> Render(const AssetPipelineEnv& env, const std::string& key, const Value& data) {
  // A missing renderer is reported like a failed template, so callers need just one path to their
  // fallback text.
  if (!env.render) return util::Fail("默认模板管理器未初始化");
  return env.render(key, data);
}

// One line per character, such as "- 林风（男，主角）"; the type is left out when empty. The order of the
// list passed in is kept.
std::string SurnameInstruction(const std::vector<Asset>& characters) {
  std::string out;
  for (const auto& c : characters) {
    out += fmt::format("- {}（{}", c.name, c.gender);
    if (!c.sub_type.empty()) out += fmt::format("，{}", c.sub_type);
    out += "）\n";
  }
  return out;
}

// The creation of an asset from a model's profile, for characters (`listed` the novel's
// characters, most recently updated first) and for every other type.
std::optional<Asset> AutoCreate(const AssetPipelineEnv& env, const ai::CallContext& ctx,
                                const filestore::AIProvider& provider, const std::string& model,
                                const std::string& novel_id, const std::string& type, const std::string& name,
                                const std::string& content, const std::string& title, int64_t chapter,
                                const std::vector<Asset>* listed, util::FolderSyncs* syncs = nullptr) {
  auto& fs = StoreOf(env);
  // Decides everything type-specific below: the system prompt, the log source and the fields that
  // are read. Other types share the general branch.
  const bool character = type == "character";
  const std::string label = AssetTypeLabel(type);
  // "[自动创建角色]" or "[自动创建势力]"; the thing is named "角色 林风" or "势力 天剑门".
  const std::string tag = "[自动创建" + label + "]";
  const std::string thing = label + " " + name;
  util::Logf("{} 开始为{} 生成基本资料...", tag, thing);

  std::string system;
  if (character) {
    std::vector<Asset> own;
    // Without a list from the caller the characters are read from the store, and a failed read
    // leaves the list empty instead of stopping the creation. `own` is declared outside this block
    // because `listed` points at it afterwards.
    if (!listed) {
      if (auto l = filestore::ListAssets(fs, novel_id, "character")) own = std::move(*l);
      listed = &own;
    }
    std::string surname = SurnameInstruction(*listed);
    auto r = Render(env, "system/auto_create_character", Value{{"SurnameInstruction", surname}});
    if (r) {
      system = std::move(*r);
    } else {
      util::Logf("{} 渲染自动创建角色系统模板失败: {}，使用fallback", tag, r.error().message);
      // The fallback receives the same surname text, so the existing names reach the model even
      // when the template cannot be rendered.
      system = FallbackAutoCreateCharacterSystem(surname);
    }
  } else {
    // Supplies the JSON shape and word limit the template needs for this type.
    AutoCreateFormat f = AutoCreateFormatFor(type);
    auto r = Render(env, "system/auto_create_asset",
                    Value{{"TypeLabel", label}, {"JsonSchema", f.json_schema}, {"WordLimit", f.word_limit}});
    if (r) {
      system = std::move(*r);
    } else {
      util::Logf("{} 渲染自动创建{}系统模板失败: {}，使用fallback", tag, label, r.error().message);
      system = FallbackAutoCreateAssetSystem(type, label);
    }
  }

  std::string user;
  auto ur = Render(env, "user/auto_create_asset",
                   Value{{"ChapterIndex", chapter},
                         {"ChapterTitle", title},
                         {"TypeLabel", label},
                         {"Name", name},
                         {"ChapterContent", content}});
  if (ur) {
    user = std::move(*ur);
  } else {
    util::Logf("{} 渲染自动创建{}用户模板失败: {}，使用fallback", tag, label, ur.error().message);
    user = fmt::format("请分析以下章节（第{}章：{}）中的{}「{}」的基本信息：\n\n{}", chapter, title, label,
                       name, content);
  }

  util::Logf("{} 调用LLM分析{} ...", tag, thing);
  ai::LogContext log;
  log.NovelID = novel_id;
  log.ChapterNum = chapter;
  log.SourceType = character ? "character_dynamic" : "chapter_asset_auto_create";
  log.AssetType = type;
  auto started = Clock::now();
  auto answer = Chat(env, ctx, provider, model, std::move(log), Messages(std::move(system), std::move(user)),
                     Options(0.3, 500));
  // Measured before the answer is examined, so the failure and the success line both report the
  // time.
  std::string elapsed = FormatElapsed(Clock::now() - started);
  if (!answer) {
    util::Logf("{} 调用LLM分析{} 失败（耗时 {}）: {}", tag, thing, elapsed, answer.error().message);
    // Nothing has been stored up to this point; failures in this function are logged here and
    // reach the caller merely as an empty result.
    return std::nullopt;
  }
  util::Logf("{} {} LLM分析完成，耗时 {}，原始响应: {}", tag, thing, elapsed, *answer);
  std::string cleaned = CleanFencedAnswer(*answer, "```json");
  // The lenient reader accepts "age": 18 as well as "age": "18", both giving "18". A boolean or
  // object as any top-level value rejects the whole profile, even under a key that is not used.
  auto fields = ParseFlexObject(cleaned);
  if (!fields) {
    util::Logf("{} 解析{} 数据失败: {}, 原始响应: {}", tag, thing, fields.error().message, cleaned);
    return std::nullopt;
  }
  // A key the model left out reads as "" and does not fail the creation.
  auto get = [&](const char* key) {
    auto it = fields->find(key);
    return it == fields->end() ? std::string() : it->second;
  };
  Asset a;
  a.novel_id = novel_id;
  a.type = character ? "character" : type;
  // The name comes from the caller, not from the model's profile, so lookups by the name in the
  // analysis find the new asset.
  a.name = name;
  if (character) {
    a.sub_type = get("sub_type");
    a.age = get("age");
    a.gender = get("gender");
    a.description = get("description");
  } else {
    a.description = get("description");
    a.location = get("location");
    a.content = get("content");
  }
  a.appear_chapter = chapter;
  a.is_active = false;
  // `a` is stored with an id not set here, which the log lines and the callers read from it
  // afterwards. With `syncs` given, the folders are gathered there for the run to sync later; the
  // standalone callers pass none.
  if (auto st = filestore::CreateAsset(fs, a, {.folders = syncs}); !st) {
    util::Logf("{} 保存{} 失败: {}", tag, thing, st.error().message);
    return std::nullopt;
  }
  if (character) {
    util::Logf("{} 成功创建角色 {}（ID: {}，类型: {}）", tag, name, a.id, a.sub_type);
  } else {
    util::Logf("{} 成功创建{}（ID: {}）", tag, thing, a.id);
  }
  return a;
}

// One run of the pipeline for one chapter.
class AssetRun {
 public:
  // The run keeps its own copy of env and takes the store reference from it. The store itself is
  // not copied and must outlive the run.
  AssetRun(AssetPipelineEnv env, std::string novel_id, std::string content, std::string title, int64_t index,
           std::string chapter_id)
      : env_(std::move(env)),
        fs_(StoreOf(env_)),
        novel_id_(std::move(novel_id)),
        content_(std::move(content)),
        title_(std::move(title)),
        index_(index),
        chapter_id_(std::move(chapter_id)) {}

  void Run();

 private:
  std::vector<Asset> List(const char* type) {
    auto l = filestore::ListAssets(fs_, novel_id_, type);
    // A listing that fails counts as empty, and the run goes on without it.
    return l ? std::move(*l) : std::vector<Asset>{};
  }
  // Sends one prompt with the provider, model and context Run chose, tagged with the novel and
  // chapter. `source` and `asset_type` change just the log record.
  util::Result<std::string> Call(const char* source, const char* asset_type,
                                 std::vector<ai::ModelMessage> msgs, double temperature, int64_t max_tokens) {
    ai::LogContext log;
    log.NovelID = novel_id_;
    log.SourceType = source;
    log.ChapterNum = index_;
    log.AssetType = asset_type;
    return Chat(env_, ctx_, provider_, model_, std::move(log), std::move(msgs),
                Options(temperature, max_tokens));
  }
  // A chapter comes after this one in the listing.
  bool EarlyChapter() const { return chapter_count_ > index_; }
  void Character(size_t k, size_t n, const std::string& name);
  // The map points at elements of quests_, so that vector must not change while quests are being
  // handled.
  void Quest(const AssetAnalysisQuest& entry, const std::map<std::string, const Asset*>& quests);
  // Starts the write of a history entry's detail file (in `file`, finished by the save of the
  // asset that names it) and gives the entry.
  util::Result<filestore::HistoricalIndex> StartHistory(const std::string& asset_id,
                                                        const std::string& summary, const std::string& detail,
                                                        util::PendingWrite& file);
  struct Saved {
    util::Status history;  // of the history file, when one was given
    util::Status asset;
  };
  // Re-reads the asset under the novel's mutex, applies `change` and the entry, and writes it. A
  // history file started for the entry is renamed into place before the asset (one sync takes
  // both files' data); when it fails, the asset is left as it was.
  Saved SaveAsset(const std::string& asset_id, const std::function<void(Asset&)>& change,
                  const std::optional<filestore::HistoricalIndex>& entry,
                  util::PendingWrite* history = nullptr);
  void LinkChapter(const ChapterAssetAnalysis& a);
  // A history record with the asset that names it is a write in flight from the record's path
  // until their folders are synced: a data-folder change waits for it, and one under way makes it
  // wait until the store is on the new folder. No model answers meanwhile.
  class HistoryWrite {
   public:
    explicit HistoryWrite(AssetRun& run) : run_(run), writing_(run.fs_) {}
    // The destructor body runs before the members are destroyed, so the folders are synced while
    // writing_ still holds off a data-folder change. A failed sync can just be logged from here.
    ~HistoryWrite() {
      if (auto st = run_.folder_syncs_.Sync(); !st) {
        util::Logf("[资产动态] 同步资产目录失败: {}", st.error().message);
      }
    }
    // A copy would sync and release a second time for the same write.
    HistoryWrite(const HistoryWrite&) = delete;
    HistoryWrite& operator=(const HistoryWrite&) = delete;

   private:
    AssetRun& run_;
    filestore::FileStore::WriteHold writing_;
  };

  // Members are initialised in declaration order, and fs_ is taken from env_, so env_ has to stay
  // above it.
  AssetPipelineEnv env_;
  filestore::FileStore& fs_;
  const std::string novel_id_, content_, title_;
  const int64_t index_;
  const std::string chapter_id_;

  filestore::AIProvider provider_;
  std::string model_;
  ai::CallContext ctx_;
  // The listings as they stood when the run began. They are not refreshed: what the run creates
  // goes into the created_ members, and updated character records into by_name_.
  std::vector<Asset> characters_, factions_, locations_, items_, quests_;
  int64_t chapter_count_ = 0;
  ChapterPositions positions_;
  std::map<std::string, Asset> by_name_;   // characters, the last listed of a shared name
  std::vector<Asset> created_characters_;  // this run's, newest first
  // Ids of the assets of every type this run created, in order of creation; LinkChapter and the
  // completion notice both use it.
  std::vector<std::string> created_;
  // The folders this run's files were renamed into, synced once before the run is reported done.
  util::FolderSyncs folder_syncs_;
};

void AssetRun::Run() {
  util::Logf("[资产动态] ===== 开始处理第{}章资产动态 =====", index_);
  std::optional<AssetPipelineEnv::Choice> choice = env_.resolve ? env_.resolve() : std::nullopt;
  // Returning here, or after a failed or unreadable analysis below, links nothing and sends no
  // notice.
  if (!choice || choice->model.empty()) {
    util::Logf("[资产动态] 获取AI Provider失败: {}", "no active AI provider or model configured");
    return;
  }
  provider_ = std::move(choice->provider);
  model_ = std::move(choice->model);
  util::Logf("[资产动态] 使用Provider: {}, Model: {}", provider_.name, model_);
  const ai::CallContext parent = env_.parent ? *env_.parent : ai::CallContext::Background();
  // One deadline covers the analysis and all the calls that follow it, not each call separately.
  ctx_ = parent.WithTimeout(env_.deadline);
  // Cancels the context on every way out of Run, the early returns included.
  struct Release {
    ai::CallContext ctx;
    ~Release() { ctx.Cancel(); }
  } release{ctx_};

  characters_ = List("character");
  factions_ = List("faction");
  locations_ = List("location");
  items_ = List("item");
  quests_ = List("quest");
  // The chapters' places alone: the run needs no chapter's record.
  if (auto places = filestore::IndexedPlaces(fs_, novel_id_)) {
    // If the places cannot be read, the count stays 0 and no chapter counts as early; with no
    // positions, history entries keep their existing order instead of being sorted by chapter.
    positions_ = std::move(places->first_index);
    chapter_count_ = places->count;
  }
  util::Logf("[资产动态] 已有资产 - 角色:{} 势力:{} 地点:{} 道具:{} 任务线:{}", characters_.size(),
             factions_.size(), locations_.size(), items_.size(), quests_.size());
  // Assignment makes the last listed character win a shared name. These are copies, updated as the
  // run saves records, while characters_ keeps the original listing.
  for (const auto& c : characters_) by_name_[c.name] = c;

  // Tells the model which names exist already. Matching later on is by exact name, so an answer
  // that spells a known asset differently is treated as naming another one.
  std::string existing = BuildExistingAssetsText(characters_, factions_, locations_, items_, quests_);
  std::string system;
  if (auto r = Render(env_, "system/asset_analyze", Value::object())) {
    system = std::move(*r);
  } else {
    util::Logf("[资产动态] 渲染资产分析模板失败: {}", r.error().message);
  }
  std::string user;
  if (auto r = Render(env_, "user/asset_analyze",
                      Value{{"ChapterIndex", index_},
                            {"ChapterTitle", title_},
                            {"ExistingAssets", existing},
                            {"ChapterContent", content_}})) {
    user = std::move(*r);
  } else {
    util::Logf("[资产动态] 渲染资产分析用户模板失败: {}", r.error().message);
    // The fallback carries the same chapter, title and asset list as the template data.
    user = fmt::format("请分析以下章节（第{}章：{}）中涉及的所有重要资产：\n\n{}\n\n{}", index_, title_,
                       existing, content_);
  }

  util::LogLine("[资产动态] 第1步：调用LLM分析章节资产...");
  auto started = Clock::now();
  auto answer = Call("chapter_assets_analyze", "", Messages(std::move(system), std::move(user)), 0.3, 1200);
  if (!answer) {
    util::Logf("[资产动态] 分析章节资产失败: {}", answer.error().message);
    return;
  }
  util::Logf("[资产动态] 分析完成，耗时 {}，原始响应: {}", FormatElapsed(Clock::now() - started), *answer);
  std::string cleaned = CleanFencedAnswer(*answer, "```json");
  auto analysis = ParseChapterAssetAnalysis(cleaned);
  if (!analysis) {
    util::Logf("[资产动态] 解析分析结果失败: {}, 原始响应: {}", analysis.error().message, cleaned);
    // Without a readable analysis there are no names to work on, so nothing has been changed at
    // this point.
    return;
  }
  const ChapterAssetAnalysis& a = *analysis;
  util::Logf("[资产动态] 分析结果 - 变更角色:{} 势力:{} 地点:{} 道具:{} 任务线:{}",
             LogList(a.ChangedCharacters), LogList(a.Factions), LogList(a.Locations), LogList(a.Items),
             LogList(a.RelatedQuests));

  if (!a.ChangedCharacters.empty()) {
    util::LogLine("[资产动态] ===== 开始处理角色动态记录 =====");
    for (size_t k = 0; k < a.ChangedCharacters.size(); ++k)
      Character(k + 1, a.ChangedCharacters.size(), a.ChangedCharacters[k]);
  }

  // Quests are updated but not created by the run, so without existing ones there is nothing to
  // do.
  if (!a.RelatedQuests.empty() && !quests_.empty()) {
    util::Logf("[资产动态] ===== 开始处理任务线进展（{}条）=====", a.RelatedQuests.size());
    std::map<std::string, const Asset*> quests;
    for (const auto& q : quests_) quests[q.name] = &q;
    for (const auto& entry : a.RelatedQuests) Quest(entry, quests);
  }

  // Gives the names without an asset of exactly that name: 天剑门 and 魔教 against a listing holding
  // 天剑门 leaves 魔教.
  auto missing = [](const std::vector<std::string>& names, const std::vector<Asset>& have) {
    std::set<std::string> known;
    for (const auto& h : have) known.insert(h.name);
    std::vector<std::string> out;
    for (const auto& n : names) {
      if (!known.count(n)) out.push_back(n);
    }
    return out;
  };
  const std::vector<std::string> new_factions = missing(a.Factions, factions_),
                                 new_locations = missing(a.Locations, locations_),
                                 new_items = missing(a.Items, items_);
  if (!new_factions.empty() || !new_locations.empty() || !new_items.empty()) {
    util::Logf("[资产动态] ===== 开始创建新资产（势力:{} 地点:{} 道具:{}）=====", new_factions.size(),
               new_locations.size(), new_items.size());
    // The types go in this fixed order, which is also the order of their ids in created_. No
    // character list is passed because AutoCreate uses one for characters alone.
    for (auto [type, names] : {std::pair{"faction", &new_factions}, std::pair{"location", &new_locations},
                               std::pair{"item", &new_items}}) {
      for (const auto& name : *names) {
        // A failed creation is logged by AutoCreate and the loop moves on to the next name.
        if (auto created = AutoCreate(env_, ctx_, provider_, model_, novel_id_, type, name, content_, title_,
                                      index_, nullptr, &folder_syncs_)) {
          created_.push_back(created->id);
        }
      }
    }
  }
  util::Logf("[资产动态] ===== 第{}章资产动态处理完成 =====", index_);

  // Must follow all the steps above, since it gathers their ids from created_ and by_name_, and
  // precede the sync below, since the chapter's write adds its folder to folder_syncs_. Without a
  // chapter id there is no record to link.
  if (!chapter_id_.empty()) LinkChapter(a);
  // Everything the run wrote lasts before it is reported done.
  if (auto st = folder_syncs_.Sync(); !st) util::Logf("[资产动态] 同步资产目录失败: {}", st.error().message);

  // Sent after the sync so that whoever reloads on the notice finds the finished files.
  if (env_.notify_refresh) env_.notify_refresh(novel_id_, fmt::format("第{}章资产动态处理完成", index_));
  if (env_.notify_done) {
    env_.notify_done(novel_id_,
                     created_.empty() ? std::nullopt : std::optional<std::vector<std::string>>(created_));
  }
}

// Makes sure the character exists, asks the model for a new record based on the present one, and
// saves status and history together. A failure ends the work on this character alone. `k` counts
// from 1 and serves the log.
void AssetRun::Character(size_t k, size_t n, const std::string& name) {
  util::Logf("[资产动态] --- 处理角色 {}/{}: {} ---", k, n, name);
  auto it = by_name_.find(name);
  if (it != by_name_.end()) {
    util::Logf("[资产动态] 角色 {} 已存在（ID: {}）", name, it->second.id);
  } else {
    util::Logf("[资产动态] 角色 {} 尚未创建，正在自动创建...", name);
    // The run's own listing stands for the novel's characters, with those it made in front.
    std::vector<Asset> listed = created_characters_;
    // AutoCreate expects the newest characters first, so those made in this run go ahead of the
    // original listing. That also tells the model about names it chose moments ago, which
    // characters_ lacks.
    listed.insert(listed.end(), characters_.begin(), characters_.end());
    auto created = AutoCreate(env_, ctx_, provider_, model_, novel_id_, "character", name, content_, title_,
                              index_, &listed, &folder_syncs_);
    if (!created) {
      util::Logf("[资产动态] 自动创建角色 {} 失败，跳过", name);
      return;
    }
    created_.push_back(created->id);
    // Inserted at the front to keep the newest-first order used above.
    created_characters_.insert(created_characters_.begin(), *created);
    // The name was just found to be absent, so this inserts, and `it` then serves new and existing
    // characters alike.
    it = by_name_.emplace(name, *created).first;
  }
  // A reference into the map, not a copy: the updates made through `it` at the end of this method
  // show in `c` as well.
  const Asset& c = it->second;
  std::string profile = CharacterProfileText(c);
  util::Logf("[资产动态] 角色 {} 基本资料:\n{}", name, profile);
  if (!c.current_status.empty()) {
    util::Logf("[资产动态] 角色 {} 已有当前状态记录，将在此基础上更新", name);
  } else {
    util::Logf("[资产动态] 角色 {} 无当前状态记录，将创建初始记录", name);
  }
  // Processing chapter 5 of 20 is early, as 20 > 5; chapter 20 of 20 is not. An early chapter adds
  // history but must not replace the current status, which may already reflect later chapters.
  const bool early = EarlyChapter();

  std::string system;
  Value sys_data = {{"IsOldChapter", early}};
  // The template gets the system prompt's chapter index just for an early chapter, so it must not
  // rely on it otherwise.
  if (early) sys_data["ChapterIndex"] = index_;
  if (auto r = Render(env_, "system/character_dynamic_update", sys_data)) {
    system = std::move(*r);
  } else {
    util::Logf("[资产动态] 渲染角色动态更新系统模板失败: {}，使用fallback", r.error().message);
    system = FallbackCharacterDynamicSystem(early, index_);
  }
  std::string user;
  if (auto r = Render(env_, "user/character_dynamic_update",
                      Value{{"CharacterName", name},
                            {"CharacterProfile", profile},
                            {"CurrentStatus", c.current_status},
                            {"ChapterIndex", index_},
                            {"ChapterContent", content_}})) {
    user = std::move(*r);
  } else {
    util::Logf("[资产动态] 渲染角色动态更新用户模板失败: {}，使用fallback", r.error().message);
    user = fmt::format("角色基本资料：\n{}\n", profile);
    user += c.current_status.empty() ? std::string("现有当前状态：（无，请创建初始记录）\n")
                                     : fmt::format("现有当前状态：\n{}\n", c.current_status);
    if (!c.historical_indexes.empty()) {
      user += "最近历史记录：\n";
      // PutHistoryEntry keeps the list latest chapter first, so the first three entries are the
      // most recent in the novel.
      for (size_t i = 0; i < c.historical_indexes.size() && i < 3; ++i) {
        user +=
            fmt::format("- {}：{}\n", c.historical_indexes[i].chapter_title, c.historical_indexes[i].summary);
      }
    }
    user += fmt::format("\n本章内容（第{}章：{}）：\n{}", index_, title_, content_);
  }

  util::Logf("[资产动态] 调用LLM更新角色 {} 动态记录...", name);
  auto started = Clock::now();
  auto answer =
      Call("character_dynamic", "character", Messages(std::move(system), std::move(user)), 0.3, 2000);
  if (!answer) {
    util::Logf("[资产动态] 更新角色 {} 动态记录失败: {}", name, answer.error().message);
    return;
  }
  util::Logf("[资产动态] 角色 {} 动态记录生成完成，耗时 {}，响应长度 {} 字符", name,
             FormatElapsed(Clock::now() - started), util::utf8::Count(*answer));
  RecordSections s = ParseCharacterRecord(CleanFencedAnswer(*answer, "```markdown"));
  // A character record needs all three sections. An incomplete answer is dropped before any file
  // is started, leaving the previous record as it was.
  if (s.status.empty() || s.summary.empty() || s.detail.empty()) {
    util::LogLine("[资产动态] 解析LLM返回结果失败，格式不正确");
    return;
  }
  // Taken after the model has answered, so a data-folder change waits for disk work and not for
  // the model. It has to come before StartHistory, which derives the file's path from the store's
  // folder.
  HistoryWrite held(*this);
  // Declared after `held` and therefore destroyed first: the pending file is dealt with before the
  // folders are synced and the hold is released.
  util::PendingWrite history;
  auto entry = StartHistory(c.id, s.summary, s.detail, history);
  Saved saved;
  if (entry) {
    // For an early chapter the change does nothing, yet the asset is still saved because the
    // history entry has to be added.
    saved = SaveAsset(
        c.id,
        [&](Asset& stored) {
          if (!early) stored.current_status = s.status;
        },
        *entry, &history);
  } else {
    // Recorded as a history failure so that the check below reports it; SaveAsset has not run and
    // the asset is untouched.
    saved.history = util::Fail(entry.error());
  }
  // Checked before the asset because a failed history file also stops the asset's write, and this
  // is then the cause worth logging.
  if (!saved.history) {
    util::Logf("[资产动态] 保存角色 {} 历史详情失败: {}", name, saved.history.error().message);
    return;
  }
  if (!saved.asset) {
    util::Logf("[资产动态] 保存角色 {} 动态记录失败: {}", name, saved.asset.error().message);
    return;
  }
  // Later names of the same character in this run build on what was saved.
  if (!early) it->second.current_status = s.status;
  // Repeats on the run's copy what SaveAsset did to the stored asset. If the analysis names the
  // character twice, the second prompt starts from the updated record.
  PutHistoryEntry(it->second.historical_indexes, *entry, positions_);
  util::Logf("[资产动态] 成功保存角色 {} 的动态记录（第{}章）", name, index_);
}

// Advances one existing quest: asks the model for a new record and saves status, related chapters
// and, when there is detail, a history entry. Unlike a character record, an incomplete answer is
// still used as far as it goes.
void AssetRun::Quest(const AssetAnalysisQuest& entry, const std::map<std::string, const Asset*>& quests) {
  auto it = quests.find(entry.Name);
  if (it == quests.end()) {
    util::Logf("[资产动态] 任务线 {} 未找到，跳过", entry.Name);
    return;
  }
  const Asset& q = *it->second;
  // The closing chapter itself is still processed: with end_chapter 10, chapter 10 is updated and
  // chapter 11 is skipped. 0 or less means no end is set.
  if (q.end_chapter > 0 && q.end_chapter < index_) {
    util::Logf("[资产动态] 任务线 {} 已完结（完结章节：{}，当前章节：{}），跳过进展更新", entry.Name,
               q.end_chapter, index_);
    return;
  }
  if (entry.Progress.empty()) {
    util::Logf("[资产动态] 任务线 {} 进展为空，跳过", entry.Name);
    return;
  }
  util::Logf("[资产动态] 更新任务线 {} 进展...", entry.Name);
  std::string system;
  if (auto r = Render(env_, "system/quest_progress_update", Value::object())) {
    system = std::move(*r);
  } else {
    util::Logf("[资产动态] 渲染任务线进展更新系统模板失败: {}，使用fallback", r.error().message);
    system = FallbackQuestProgressSystem();
  }
  // Brings any negative value to 0, so the prompt sees a single "no end" value.
  const int64_t end_chapter = q.end_chapter > 0 ? q.end_chapter : 0;
  std::string user;
  if (auto r = Render(env_, "user/quest_progress_update",
                      Value{{"QuestName", q.name},
                            {"QuestPurpose", q.purpose},
                            {"EndChapter", end_chapter},
                            {"Resolution", q.resolution},
                            {"Foreshadowing", q.foreshadowing},
                            {"ExistingRecord", q.current_status},
                            {"ChapterIndex", index_},
                            {"ChapterContent", content_}})) {
    user = std::move(*r);
  } else {
    util::Logf("[资产动态] 渲染任务线进展更新用户模板失败: {}，使用fallback", r.error().message);
    // The fallback text leaves out the optional facts that are empty, whereas the template
    // receives every field and has to test them itself.
    user = fmt::format("任务线：{}\n目的：{}\n", q.name, q.purpose);
    if (end_chapter > 0) user += fmt::format("完结章节：第{}章\n", end_chapter);
    if (!q.resolution.empty()) user += fmt::format("解决方式：{}\n", q.resolution);
    if (!q.foreshadowing.empty()) user += fmt::format("伏笔：{}\n", q.foreshadowing);
    user += q.current_status.empty() ? std::string("现有进展记录：（无，请创建初始记录）\n")
                                     : fmt::format("现有进展记录：\n{}\n", q.current_status);
    user += fmt::format("\n本章内容（第{}章：{}）：\n{}", index_, title_, content_);
  }

  util::Logf("[资产动态] 调用LLM更新任务线 {} 进展...", entry.Name);
  auto started = Clock::now();
  auto answer = Call("quest_dynamic", "quest", Messages(std::move(system), std::move(user)), 0.3, 2000);
  if (!answer) {
    util::Logf("[资产动态] 更新任务线 {} 进展失败: {}", entry.Name, answer.error().message);
    return;
  }
  util::Logf("[资产动态] 任务线 {} 进展生成完成，耗时 {}", entry.Name, FormatElapsed(Clock::now() - started));
  // `false` here means a closing fence is removed at most once.
  RecordSections s = ParseQuestRecord(CleanFencedAnswer(*answer, "```markdown", false));
  // May be applied twice, each time to a freshly read asset. Neither step builds up: the status is
  // overwritten, and AddRelatedChapter adds an index just once. An empty status section keeps the
  // stored status.
  auto change = [&](Asset& stored) {
    if (!s.status.empty()) stored.current_status = s.status;
    stored.related_chapters = AddRelatedChapter(stored.related_chapters, index_);
  };
  HistoryWrite held(*this);
  util::PendingWrite history;
  std::optional<filestore::HistoricalIndex> recorded;
  util::Status history_failed;
  // Without detail there is no history file to write; the status and the related chapters are
  // saved all the same.
  if (!s.detail.empty()) {
    // The chapter title stands in for a missing summary, so the history list has something to
    // show.
    auto e = StartHistory(q.id, s.summary.empty() ? title_ : s.summary, s.detail, history);
    if (e) {
      recorded = std::move(*e);
    } else {
      history_failed = util::Fail(e.error());
    }
  }
  Saved saved;
  // First attempt, with file and entry together. It is skipped when no file was started, and
  // `saved` then holds its default values, which count as no failure.
  if (recorded) saved = SaveAsset(q.id, change, recorded, &history);
  // Replaces just on failure, so an earlier error from StartHistory is not lost.
  if (!saved.history) history_failed = saved.history;
  if (!history_failed) {
    // The progress is saved without the entry whose file is missing.
    util::Logf("[资产动态] 写入任务线 {} 历史详情失败: {}", entry.Name, history_failed.error().message);
  }
  // Second route, without the entry: taken when there was no file or when it could not be put in
  // place, which left the asset unwritten. An asset failure with the history in place is not
  // retried.
  if (!recorded || !saved.history) saved = SaveAsset(q.id, change, std::nullopt);
  if (!saved.asset) {
    util::Logf("[资产动态] 保存任务线 {} 进展失败: {}", entry.Name, saved.asset.error().message);
    return;
  }
  util::Logf("[资产动态] 成功保存任务线 {} 的进展记录（第{}章）", entry.Name, index_);
}

// Builds the detail file's content and the matching index entry. The file is merely started here:
// the caller must pass `file` to SaveAsset, which puts it in place before the asset that points to
// it.
util::Result<filestore::HistoricalIndex> AssetRun::StartHistory(const std::string& asset_id,
                                                                const std::string& summary,
                                                                const std::string& detail,
                                                                util::PendingWrite& file) {
  // Taken once so that the file and its index entry carry the same creation time.
  util::Time now = util::Time::Now();
  filestore::HistoricalDetail d;
  d.chapter_id = chapter_id_;
  d.chapter_title = title_;
  d.asset_id = asset_id;
  d.summary = summary;
  d.detail = detail;
  d.created_at = now;
  auto started = filestore::StartHistoricalDetail(fs_, novel_id_, asset_id, d);
  if (!started) return util::Fail(started.error());
  file = std::move(*started);
  fs_.Reached(filestore::FileStore::TestPoint::kHistoryStarted);
  filestore::HistoricalIndex e;
  e.chapter_id = chapter_id_;
  e.chapter_title = title_;
  e.summary = summary;
  // The path depends on novel, asset and chapter, not on the time, so another run for the same
  // chapter arrives at the same path; PutHistoryEntry likewise replaces that chapter's entry.
  e.detail_path = filestore::GetHistoricalDetailPath(fs_, novel_id_, asset_id, chapter_id_);
  e.created_at = now;
  return e;
}

// Reports the two outcomes separately, because Quest saves again without the entry when just the
// history failed. Without a history file that part keeps its default, success.
AssetRun::Saved AssetRun::SaveAsset(const std::string& asset_id, const std::function<void(Asset&)>& change,
                                    const std::optional<filestore::HistoricalIndex>& entry,
                                    util::PendingWrite* history) {
  // The novel's mutex is held only for the re-read and the write, and only the lower-level
  // readers and writers run under it.
  Saved saved;
  saved.asset = fs_.WithNovelLock(novel_id_, [&]() -> util::Status {
    // The run's copy dates from before the model calls and may be out of date. Changing a fresh
    // copy keeps edits made to the asset's other fields in the meantime.
    auto stored = filestore::GetAssetLocked(fs_, novel_id_, asset_id);
    if (!stored) return util::Fail(stored.error());
    change(*stored);
    if (entry) PutHistoryEntry(stored->historical_indexes, *entry, positions_);
    // `first` has the history file put in place ahead of the asset, so the stored asset does not
    // name a file that is not there yet. The folder goes to folder_syncs_ for a later sync.
    return filestore::UpdateAssetLocked(fs_, *stored, {.folders = &folder_syncs_, .first = history});
  });
  // The history file is in place whatever became of the asset (the asset's write has finished
  // it unless it failed before writing).
  if (history) saved.history = history->Finish(nullptr, &folder_syncs_);
  return saved;
}

// Collects the ids of everything the analysis named and writes them to the chapter. Names that
// ended up without an asset, for instance after a failed creation, are left out.
void AssetRun::LinkChapter(const ChapterAssetAnalysis& a) {
  std::vector<std::string> ids = created_;
  for (const auto& name : a.ChangedCharacters) {
    // by_name_ includes the characters created in this run, so their ids can appear twice here;
    // MergeChapterLinks keeps each one once.
    if (auto it = by_name_.find(name); it != by_name_.end()) ids.push_back(it->second.id);
  }
  // Looks names up in the listing from the start of the run. Assets created since are not in it,
  // but their ids already came in with created_.
  auto link = [&](const std::vector<std::string>& names, const std::vector<Asset>& listed) {
    std::map<std::string, std::string> id_of;
    for (const auto& l : listed) id_of[l.name] = l.id;
    for (const auto& n : names) {
      if (auto it = id_of.find(n); it != id_of.end()) ids.push_back(it->second);
    }
  };
  link(a.Factions, factions_);
  link(a.Locations, locations_);
  link(a.Items, items_);
  std::map<std::string, std::string> quest_id;
  for (const auto& q : quests_) quest_id[q.name] = q.id;
  std::vector<filestore::QuestProgress> progress;
  for (const auto& e : a.RelatedQuests) {
    // Quest names that match no listed quest add neither an id nor progress. No other test is
    // made, so a quest that Quest() skipped as finished is linked as well.
    if (auto it = quest_id.find(e.Name); it != quest_id.end()) {
      ids.push_back(it->second);
      progress.push_back({it->second, e.Progress});
    }
  }

  // Filled under the lock and used for the log after it, when the chapter read inside is gone.
  size_t id_count = 0, progress_count = 0;
  bool found = true;
  auto st = fs_.WithNovelLock(novel_id_, [&]() -> util::Status {
    // The stored index and every field the pipeline does not own are written back unchanged.
    auto stored = filestore::FindChapter(fs_, novel_id_, chapter_id_);
    if (!stored) {
      // The success status returned with it keeps a chapter that was not found apart from a failed
      // write, which is logged.
      found = false;
      return {};
    }
    // Merges into the chapter as read under the lock, so links and text saved while the models
    // were answering are kept.
    MergeChapterLinks(*stored, ids, progress);
    stored->updated_at = util::Time::Now();
    id_count = stored->asset_ids.size();
    progress_count = stored->quest_progress.size();
    return filestore::WriteChapterContentLocked(fs_, *stored, {.folders = &folder_syncs_});
  });
  // A chapter deleted meanwhile gets no links; nothing is logged for it.
  if (!found) return;
  if (!st) {
    util::Logf("[资产动态] 回写章节 {} 关联资产失败: {}", chapter_id_, st.error().message);
    return;
  }
  util::Logf("[资产动态] 回写章节 {} 关联资产成功，共 {} 个，任务线进展 {} 条", chapter_id_, id_count,
             progress_count);
}

}  // namespace

// Gives the label used in prompts and log lines. A type without a label of its own, "quest" among
// them, comes back as it is.
std::string AssetTypeLabel(const std::string& type) {
  if (type == "character") return "角色";
  if (type == "faction") return "势力";
  if (type == "location") return "地点";
  if (type == "item") return "道具";
  return type;
}

// Connects the pipeline to the application's services. The functions capture the raw pointers, so
// store, models and notices must outlive the returned env and its copies.
AssetPipelineEnv DefaultAssetPipelineEnv(filestore::FileStore* store, ModelCache* models, Notices* notices) {
  AssetPipelineEnv env;
  env.store = store;
  // Evaluated at the start of each run, so a changed provider or model setting applies from the
  // next run on.
  env.resolve = [store]() -> std::optional<AssetPipelineEnv::Choice> {
    auto [provider, model] = ResolveProviderAndModel(store, "", "");
    if (!provider) return std::nullopt;
    return AssetPipelineEnv::Choice{std::move(*provider), std::move(model)};
  };
  // Without models both chat and parent stay unset: Chat then fails each call with "no model
  // client", and Run starts from the background context.
  if (models) {
    env.chat = [models](const ai::CallContext& ctx, const filestore::AIProvider& provider, const std::string& model,
                        const std::vector<ai::ModelMessage>& messages,
                        const ai::GenerationOptions& opts) -> util::Result<std::string> {
      auto r = models->SyncChat(ctx, provider, model, messages, &opts);
      if (!r) return util::Fail(r.error());
      return std::move(r->Content);
    };
    // Runs derive their deadline from the model runtime's context, as it was when this env was
    // built.
    env.parent = models->GetRuntime()->Context();
  }
  env.render = [](const std::string& key, const Value& data) {
    return ai::prompts::RenderDefault(key, data);
  };
  // Without notices the two callbacks stay empty, which Run tests before calling them.
  if (notices) {
    env.notify_refresh = [notices](const std::string& novel_id, const std::string& reason) {
      notices->NotifyRefreshAssets(novel_id, reason);
    };
    env.notify_done = [notices](const std::string& novel_id, const std::optional<std::vector<std::string>>& ids) {
      notices->NotifyChapterAssetsDone(novel_id, ids);
    };
  }
  return env;
}

// Does the whole run on the calling thread and returns when it is over. Failures show in the log
// and not to the caller.
void updateChapterAssets(const AssetPipelineEnv& env, const std::string& novel_id, const std::string& content,
                         const std::string& title, int64_t chapter_index, const std::string& chapter_id) {
  // Tested before AssetRun is built, because its constructor already dereferences the store.
  if (!env.store) return;
  AssetRun(env, novel_id, content, title, chapter_index, chapter_id).Run();
}

// Creates one character outside a run. With no list passed, AutoCreate reads the novel's
// characters itself, and no folder syncs are gathered for later.
std::optional<Asset> autoCreateCharacter(const AssetPipelineEnv& env, const ai::CallContext& ctx,
                                         const filestore::AIProvider& provider, const std::string& model,
                                         const std::string& novel_id, const std::string& name,
                                         const std::string& content, const std::string& title, int64_t chapter) {
  if (!env.store) return std::nullopt;
  return AutoCreate(env, ctx, provider, model, novel_id, "character", name, content, title, chapter, nullptr);
}

// The same for a type of the caller's choice. Passing "character" takes the character branch,
// because AutoCreate decides by the type string.
std::optional<Asset> autoCreateOtherAsset(const AssetPipelineEnv& env, const ai::CallContext& ctx,
                                          const filestore::AIProvider& provider, const std::string& model,
                                          const std::string& novel_id, const std::string& asset_type,
                                          const std::string& name, const std::string& content,
                                          const std::string& title, int64_t chapter) {
  if (!env.store) return std::nullopt;
  return AutoCreate(env, ctx, provider, model, novel_id, asset_type, name, content, title, chapter, nullptr);
}

}  // namespace ai
