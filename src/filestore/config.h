#pragma once
// The application configuration held in "config.json".
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace filestore {

struct AIModel {
  std::string id;
  std::string name;
  int64_t context_window = 0;
  bool is_default = false;
  bool supports_vision = false;
  std::string type;  // "chat" or "embedding"
  bool operator==(const AIModel&) const = default;
};

struct AIProvider {
  std::string id;
  std::string name;
  std::string type;
  std::string baseUrl;
  std::string apiKey;
  bool isDefault = false;
  bool isActive = false;
  // No value: the list was absent (or null) in the file and is written back as null.
  std::optional<std::vector<AIModel>> models;
  bool operator==(const AIProvider&) const = default;
};

struct GenerationConfig {
  double temperature = 0;
  double topP = 0;
  int64_t maxTokens = 0;
  double presencePenalty = 0;
  double frequencyPenalty = 0;
  bool enableSemanticSearch = false;
  bool operator==(const GenerationConfig&) const = default;
};

GenerationConfig DefaultGenerationConfig();

struct AppConfig {
  std::string version;
  std::string dataPath;
  std::optional<std::vector<AIProvider>> providers;  // no value: absent in the file, written as null
  GenerationConfig generationConfig;
  bool autoUpdateAssets = false;
  bool operator==(const AppConfig&) const = default;
};

// JSON forms (keys in the order of the file).
util::json::Ordered ToJson(const AIModel& m);
util::json::Ordered ToJson(const AIProvider& p);
util::json::Ordered ToJson(const GenerationConfig& g);
util::json::Ordered ToJson(const AppConfig& c);
util::Status FromJson(const util::json::Value& v, AIModel& out);
util::Status FromJson(const util::json::Value& v, AIProvider& out);
util::Status FromJson(const util::json::Value& v, GenerationConfig& out);
util::Status FromJson(const util::json::Value& v, AppConfig& out);

// The bytes of "config.json": two-space indentation, no final line feed.
std::string EncodeConfig(const AppConfig& c);
util::Result<AppConfig> DecodeConfig(std::string_view text);

}  // namespace filestore
