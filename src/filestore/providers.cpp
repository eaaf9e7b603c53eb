/*
 * Looks up and edits the AI providers, each with its own list of models, inside the one AppConfig
 * that FileStore guards. Reads run in a ReadConfig callback and copy what they need out of it.
 * Writes run in an UpdateConfig callback; those that address an id find their target before they
 * alter anything, so an unknown id ends in a not-found error with the configuration untouched. Ids
 * are compared in list order and the first match wins. Where an entry is made the default, the
 * flags of the others are cleared first: among providers across the configuration, among models
 * within one provider.
 */
#include "filestore/providers.h"

#include <cmath>
#include <limits>

#include "util/id.h"

namespace filestore {
namespace {

util::Error ProviderNotFound(const std::string& id) {
  return util::Error("provider not found: " + id, util::ErrorKind::kNotFound);
}
util::Error ModelNotFound(const std::string& id) { return util::Error("model not found: " + id, util::ErrorKind::kNotFound); }

// The list is optional in the record. This creates it when absent, so call it only on a path that
// writes; the readers test the optional instead. The reference points into the provider and lasts
// as long as that does.
std::vector<AIModel>& ModelsOf(AIProvider& p) {
  if (!p.models) p.models.emplace();
  return *p.models;
}

std::vector<AIProvider>& ProvidersOf(AppConfig& cfg) {
  if (!cfg.providers) cfg.providers.emplace();
  return *cfg.providers;
}

// Null means "leave the field as it is": the key is missing or its value is not a text. An empty
// text is a value like any other and overwrites the field. The pointer refers into `updates`, so
// it must not outlive it.
const std::string* TextOf(const util::json::Value& updates, const char* key) {
  auto it = updates.find(key);
  if (it == updates.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Keeps three cases apart: true, false, and nothing usable. A caller that compares the result with
// true therefore treats false and a missing key alike.
std::optional<bool> BoolOf(const util::json::Value& updates, const char* key) {
  auto it = updates.find(key);
  if (it == updates.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Appends one model to a provider: a new id when it has none, the other default flags cleared
// when it is flagged.
void appendModel(AIProvider& p, AIModel& m) {
  // The id is written into the caller's record, not just into the stored copy; AddModel relies on
  // this to hand it back.
  if (m.id.empty()) m.id = util::GenerateID();
  auto& models = ModelsOf(p);
  // The flags are cleared before the push, so the new model keeps its own. Of several flagged
  // models appended in turn, the last one stays the default.
  if (m.is_default)
    for (auto& other : models) other.is_default = false;
  models.push_back(m);
}

int64_t TruncateToInt64(double d) {
  if (std::isnan(d)) return 0;
  // This literal rounds to 2^63, one more than the largest int64_t. The comparison has to include
  // equality, as 2^63 itself does not fit.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace

// The pointer refers into `cfg`: use it inside the callback that supplied the configuration and
// copy what must last longer.
const AIProvider* findProvider(const AppConfig& cfg, const std::string& provider_id) {
  if (!cfg.providers) return nullptr;
  for (const auto& p : *cfg.providers)
    if (p.id == provider_id) return &p;
  return nullptr;
}

// The pointer refers to an element of the provider list, so adding or erasing a provider may
// invalidate it. Changing the models of the provider does not.
util::Result<AIProvider*> getProviderLocked(AppConfig& cfg, const std::string& provider_id) {
  if (cfg.providers)
    for (auto& p : *cfg.providers)
      if (p.id == provider_id) return &p;
  return util::Fail(ProviderNotFound(provider_id));
}

std::vector<AIProvider> ListProviders(const FileStore& fs) {
  std::vector<AIProvider> out;
  fs.ReadConfig([&](const AppConfig& cfg) {
    if (cfg.providers) out = *cfg.providers;
  });
  return out;
}

util::Result<AIProvider> GetProvider(const FileStore& fs, const std::string& provider_id) {
  std::optional<AIProvider> found;
  fs.ReadConfig([&](const AppConfig& cfg) {
    if (const auto* p = findProvider(cfg, provider_id)) found = *p;
  });
  if (!found) return util::Fail(ProviderNotFound(provider_id));
  return *found;
}

util::Result<AIModel> GetModel(const FileStore& fs, const std::string& provider_id, const std::string& model_id) {
  // Starts as the error for the earliest way to fail and is narrowed as the search proceeds:
  // provider missing, then model missing, then the model itself. Each early return in the callback
  // leaves the right answer in place.
  util::Result<AIModel> result = util::Fail(ProviderNotFound(provider_id));
  fs.ReadConfig([&](const AppConfig& cfg) {
    const auto* p = findProvider(cfg, provider_id);
    if (!p) return;
    result = util::Fail(ModelNotFound(model_id));
    if (!p->models) return;
    for (const auto& m : *p->models)
      if (m.id == model_id) {
        result = m;
        return;
      }
  });
  return result;
}

std::vector<AIModel> GetProviderModels(const FileStore& fs, const std::string& provider_id) {
  std::vector<AIModel> out;
  fs.ReadConfig([&](const AppConfig& cfg) {
    const auto* p = findProvider(cfg, provider_id);
    if (p && p->models) out = *p->models;
  });
  return out;
}

std::optional<AIModel> GetDefaultModel(const FileStore& fs, const std::string& provider_id) {
  std::optional<AIModel> out;
  fs.ReadConfig([&](const AppConfig& cfg) {
    const auto* p = findProvider(cfg, provider_id);
    if (!p || !p->models || p->models->empty()) return;
    for (const auto& m : *p->models)
      if (m.is_default) {
        out = m;
        return;
      }
    // Reached when no model is flagged, for example after the default one was deleted. With models
    // a and b, b flagged, the loop gives b; without the flag this line gives a.
    out = p->models->front();
  });
  return out;
}

std::optional<AIProvider> GetDefaultProvider(const FileStore& fs) {
  std::optional<AIProvider> out;
  fs.ReadConfig([&](const AppConfig& cfg) {
    if (!cfg.providers) return;
    // Two passes, so that a flagged provider late in the list beats an unflagged one before it. A
    // flagged but inactive provider is passed over: with A active, B default but inactive and C
    // active, the answer is A.
    for (const auto& p : *cfg.providers)
      if (p.isDefault && p.isActive) {
        out = p;
        return;
      }
    for (const auto& p : *cfg.providers)
      if (p.isActive) {
        out = p;
        return;
      }
  });
  return out;
}

GenerationConfig GetGenerationConfig(const FileStore& fs) {
  GenerationConfig out;
  fs.ReadConfig([&](const AppConfig& cfg) { out = cfg.generationConfig; });
  return out;
}

util::Status CreateProvider(FileStore& fs, AIProvider& provider) {
  // Id and models are filled in on a copy before UpdateConfig is called, so the callback only has
  // to clear flags and append.
  AIProvider p = provider;
  if (p.id.empty()) p.id = util::GenerateID();
  // A type without a built-in list leaves the provider with an empty list rather than an absent
  // one.
  if (!p.models || p.models->empty()) p.models = getDefaultModelsForProvider(p.type);
  // Overrides whatever the caller set: a provider starts active and is switched off through
  // UpdateProvider.
  p.isActive = true;
  auto st = fs.UpdateConfig([&](AppConfig& cfg) -> util::Status {
    auto& list = ProvidersOf(cfg);
    if (p.isDefault)
      for (auto& other : list) other.isDefault = false;
    // Stores a copy, because p is still needed to fill in the caller's record afterwards.
    list.push_back(p);
    return {};
  });
  provider = std::move(p);
  return st;
}

util::Status UpdateProvider(FileStore& fs, const std::string& provider_id, const util::json::Value& updates) {
  return fs.UpdateConfig([&](AppConfig& cfg) -> util::Status {
    // The lookup comes before the check of `updates`, so an unknown id is an error even when there
    // is nothing to apply.
    auto found = getProviderLocked(cfg, provider_id);
    if (!found) return util::Fail(found.error());
    AIProvider* p = *found;
    if (!updates.is_object()) return {};
    if (const auto* v = TextOf(updates, "name")) p->name = *v;
    if (const auto* v = TextOf(updates, "type")) p->type = *v;
    if (const auto* v = TextOf(updates, "base_url")) p->baseUrl = *v;
    if (const auto* v = TextOf(updates, "api_key")) p->apiKey = *v;
    // False is ignored here: the flag moves only by making another provider the default. The loop
    // also clears this provider's own flag, so setting it has to come second.
    if (BoolOf(updates, "is_default") == true) {
      for (auto& other : *cfg.providers) other.isDefault = false;
      p->isDefault = true;
    }
    if (auto v = BoolOf(updates, "is_active")) p->isActive = *v;
    return {};
  });
}

util::Status DeleteProvider(FileStore& fs, const std::string& provider_id) {
  return fs.UpdateConfig([&](AppConfig& cfg) -> util::Status {
    if (cfg.providers)
      for (auto it = cfg.providers->begin(); it != cfg.providers->end(); ++it)
        if (it->id == provider_id) {
          // Erasing invalidates the iterator, so the callback returns at once. No other provider
          // inherits a default flag; GetDefaultProvider then falls back to the first active one.
          cfg.providers->erase(it);
          return {};
        }
    return util::Fail(ProviderNotFound(provider_id));
  });
}

util::Status AddModel(FileStore& fs, const std::string& provider_id, AIModel& model) {
  // The callback fills in a copy, and the caller's record receives the id only after success.
  // After a failure it can be passed in again unchanged.
  AIModel m = model;
  auto st = fs.UpdateConfig([&](AppConfig& cfg) -> util::Status {
    auto found = getProviderLocked(cfg, provider_id);
    if (!found) return util::Fail(found.error());
    appendModel(**found, m);
    return {};
  });
  if (st) model.id = m.id;
  return st;
}

util::Status AddModels(FileStore& fs, const std::string& provider_id, const std::vector<AIModel>& models) {
  return fs.UpdateConfig([&](AppConfig& cfg) -> util::Status {
    auto found = getProviderLocked(cfg, provider_id);
    if (!found) return util::Fail(found.error());
    ModelsOf(**found);  // an empty list is still stored as a list
    // Each model is taken by value because appendModel may write an id into it. The target is
    // found once, before the loop: appending models does not move the provider.
    for (AIModel m : models) appendModel(**found, m);
    return {};
  });
}

util::Status UpdateModel(FileStore& fs, const std::string& provider_id, const std::string& model_id,
                         const util::json::Value& updates) {
  return fs.UpdateConfig([&](AppConfig& cfg) -> util::Status {
    auto found = getProviderLocked(cfg, provider_id);
    if (!found) return util::Fail(found.error());
    AIProvider* p = *found;
    AIModel* m = nullptr;
    if (p->models)
      for (auto& candidate : *p->models)
        if (candidate.id == model_id) {
          m = &candidate;
          break;
        }
    if (!m) return util::Fail(ModelNotFound(model_id));
    if (!updates.is_object()) return {};
    if (const auto* v = TextOf(updates, "name")) m->name = *v;
    if (auto it = updates.find("context_window"); it != updates.end()) {
      // The unsigned test must come first, since is_number_integer also holds for unsigned
      // numbers. A value above the int64_t maximum is capped there instead of turning negative; a
      // negative integer takes the next branch. A value that is no number leaves the field alone.
      if (it->is_number_unsigned()) {
        auto u = it->get<uint64_t>();
        m->context_window = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                ? std::numeric_limits<int64_t>::max()
                                : static_cast<int64_t>(u);
      } else if (it->is_number_integer()) {
        m->context_window = it->get<int64_t>();
      } else if (it->is_number_float()) {
        m->context_window = TruncateToInt64(it->get<double>());
      }
    }
    if (BoolOf(updates, "is_default") == true) {
      // The list surely exists here, as m was found in it. Clearing the flags does not move the
      // elements, so m stays valid.
      for (auto& other : *p->models) other.is_default = false;
      m->is_default = true;
    }
    if (auto v = BoolOf(updates, "supports_vision")) m->supports_vision = *v;
    if (const auto* v = TextOf(updates, "type")) m->type = *v;
    return {};
  });
}

util::Status DeleteModel(FileStore& fs, const std::string& provider_id, const std::string& model_id) {
  return fs.UpdateConfig([&](AppConfig& cfg) -> util::Status {
    auto found = getProviderLocked(cfg, provider_id);
    if (!found) return util::Fail(found.error());
    AIProvider* p = *found;
    if (p->models)
      for (auto it = p->models->begin(); it != p->models->end(); ++it)
        if (it->id == model_id) {
          p->models->erase(it);
          return {};
        }
    return util::Fail(ModelNotFound(model_id));
  });
}

util::Status SetGenerationConfig(FileStore& fs, const GenerationConfig& gc) {
  // Replaces the whole record, so a caller that changes one setting has to supply the others as
  // well.
  return fs.UpdateConfig([&](AppConfig& cfg) -> util::Status {
    cfg.generationConfig = gc;
    return {};
  });
}

// The type is matched exactly. Each call generates fresh ids, so two providers of one type do not
// share model ids.
std::vector<AIModel> getDefaultModelsForProvider(const std::string& provider_type) {
  struct Entry {
    const char* name;
    bool vision;
    bool embedding;
  };
  std::vector<Entry> entries;
  if (provider_type == "qiniu") {
    entries = {{"deepseek-ai/DeepSeek-V3.2", false, false},
               {"moonshotai/kimi-k2.5", true, false},
               {"deepseek-ai/DeepSeek-R1", false, false},
               {"z-ai/glm-5", false, false},
               {"embedding-placeholder", false, true}};
  } else if (provider_type == "zhipu") {
    entries = {{"glm-5", false, false},
               {"glm5.1", false, false},
               {"glm-5-turbo", false, false},
               {"glm-5v-turbo", true, false},
               {"embedding-2", false, true}};
  } else if (provider_type == "zhipu_coding") {
    entries = {{"glm-5", false, false},
               {"glm5.1", false, false},
               {"glm-5-turbo", false, false},
               {"glm-4.7", false, false},
               {"embedding-2", false, true}};
  } else if (provider_type == "aliyun" || provider_type == "aliyun_coding") {
    entries = {{"qwen3.6-plus", true, false}, {"text-embedding-v3", false, true}};
  } else if (provider_type == "deepseek") {
    entries = {{"deepseek-chat", false, false}};
  } else if (provider_type == "volcengine" || provider_type == "volcengine_coding") {
    entries = {{"doubao-seed-2.0-pro", true, false},
               {"kimi-k2.5", true, false},
               {"deepseek-v3.2", false, false},
               {"minimax-m2.5", false, false},
               {"doubao-embedding", false, true}};
  } else if (provider_type == "siliconflow") {
    entries = {{"deepseek-ai/DeepSeek-V3.2", false, false},
               {"Qwen/Qwen3.5-397B-A17B", true, false},
               {"Pro/moonshotai/Kimi-K2.5", true, false},
               {"BAAI/bge-large-zh-v1.5", false, true}};
  }
  std::vector<AIModel> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    AIModel m;
    m.id = util::GenerateID();
    m.name = entries[i].name;
    // The first entry becomes the default, so the order of the tables matters: each begins with a
    // chat model, and embedding models stand at the end.
    m.is_default = i == 0;
    m.supports_vision = entries[i].vision;
    m.type = entries[i].embedding ? "embedding" : "chat";
    out.push_back(std::move(m));
  }
  return out;
}

// The result has the same length for each non-empty key, so it tells that a key is set but not how
// long it is.
std::string MaskAPIKey(const std::string& key) { return key.empty() ? std::string() : std::string("****"); }

}  // namespace filestore
