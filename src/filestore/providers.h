#pragma once
// The registry of model providers, their models and the stored generation
// defaults, all kept in the store's configuration and saved to "config.json".
// Readers give copies taken under the store's read lock; writers hold the write
// lock through the save, and a change whose save fails is put back, so the
// configuration in memory never holds what "config.json" lacks.
#include <optional>
#include <string>
#include <vector>

#include "filestore/config.h"
#include "filestore/store.h"
#include "util/error.h"
#include "util/json.h"

namespace filestore {

// ---- readers ----
std::vector<AIProvider> ListProviders(const FileStore& fs);
util::Result<AIProvider> GetProvider(const FileStore& fs, const std::string& provider_id);
util::Result<AIModel> GetModel(const FileStore& fs, const std::string& provider_id, const std::string& model_id);
// Empty when no provider has the id.
std::vector<AIModel> GetProviderModels(const FileStore& fs, const std::string& provider_id);
// The first model flagged default, else the first model; none without models or provider.
std::optional<AIModel> GetDefaultModel(const FileStore& fs, const std::string& provider_id);
// The first provider both default and active, else the first active one, else none.
std::optional<AIProvider> GetDefaultProvider(const FileStore& fs);
GenerationConfig GetGenerationConfig(const FileStore& fs);

// The first provider with the id in a configuration the caller holds locked.
util::Result<AIProvider*> getProviderLocked(AppConfig& cfg, const std::string& provider_id);
const AIProvider* findProvider(const AppConfig& cfg, const std::string& provider_id);

// ---- writers ----
// Completes the record in place (id, models, isActive) and appends it.
util::Status CreateProvider(FileStore& fs, AIProvider& provider);
// Update keys: "name", "type", "base_url", "api_key" (texts), "is_default" (true only),
// "is_active" (boolean). Other keys and values of another kind are ignored.
util::Status UpdateProvider(FileStore& fs, const std::string& provider_id, const util::json::Value& updates);
util::Status DeleteProvider(FileStore& fs, const std::string& provider_id);
// The record receives its new id in place.
util::Status AddModel(FileStore& fs, const std::string& provider_id, AIModel& model);
// Appends every model in order with one save; the list passed in is not changed.
util::Status AddModels(FileStore& fs, const std::string& provider_id, const std::vector<AIModel>& models);
// Update keys: "name" (text), "context_window" (integer, or a real truncated toward zero),
// "is_default" (true only), "supports_vision" (boolean), "type" (text).
util::Status UpdateModel(FileStore& fs, const std::string& provider_id, const std::string& model_id,
                         const util::json::Value& updates);
util::Status DeleteModel(FileStore& fs, const std::string& provider_id, const std::string& model_id);
util::Status SetGenerationConfig(FileStore& fs, const GenerationConfig& gc);

// The built-in model list of a provider type, with new ids; empty for a type without one.
std::vector<AIModel> getDefaultModelsForProvider(const std::string& provider_type);

// The form in which a stored API key is shown: "****" for a key, "" for none.
std::string MaskAPIKey(const std::string& key);

}  // namespace filestore
