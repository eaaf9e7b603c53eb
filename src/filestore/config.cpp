/*
 * Converts the application configuration between its structs and JSON text, one ToJson and
 * FromJson pair per struct. Encoding nests the ToJson calls from the configuration down to the
 * models and indents the result; decoding parses the text, insists on an object at the top and
 * hands it down through the FromJson calls. A reader gathers the outcome of each object's fields,
 * and its status is returned at the end, so an error in a nested model reaches the caller of
 * DecodeConfig. Lists that may be absent stay distinct from empty ones in both directions.
 */
#include "filestore/config.h"

namespace filestore {

using util::json::Ordered;
using util::json::Reader;
using util::json::Value;

namespace {

// A list that may be absent: its items in their JSON form, or null.
template <class T>
Ordered ListOrNull(const std::optional<std::vector<T>>& list) {
  // Keeps the two cases apart on disk: no list gives null, a list without items gives [].
  if (!list) return nullptr;
  Ordered out = Ordered::array();
  for (const auto& item : *list) out.push_back(ToJson(item));
  return out;
}

}  // namespace

// Sets every field because a plain GenerationConfig starts with zeros. DecodeConfig does not call
// this, so a caller that wants these values for a missing section must apply them itself.
GenerationConfig DefaultGenerationConfig() {
  GenerationConfig g;
  g.temperature = 0.7;
  g.topP = 1;
  g.maxTokens = 4096;
  g.presencePenalty = 0;
  g.frequencyPenalty = 0;
  g.enableSemanticSearch = false;
  return g;
}

Ordered ToJson(const AIModel& m) {
  Ordered o = Ordered::object();
  o["id"] = m.id;
  o["name"] = m.name;
  o["context_window"] = m.context_window;
  o["is_default"] = m.is_default;
  o["supports_vision"] = m.supports_vision;
  o["type"] = m.type;
  return o;
}

Ordered ToJson(const AIProvider& p) {
  // Keys come out in the order they are assigned, so moving a line changes the bytes of the file.
  Ordered o = Ordered::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["type"] = p.type;
  o["baseUrl"] = p.baseUrl;
  o["apiKey"] = p.apiKey;
  o["isDefault"] = p.isDefault;
  o["isActive"] = p.isActive;
  o["models"] = ListOrNull(p.models);
  return o;
}

Ordered ToJson(const GenerationConfig& g) {
  Ordered o = Ordered::object();
  o["temperature"] = g.temperature;
  o["topP"] = g.topP;
  o["maxTokens"] = g.maxTokens;
  o["presencePenalty"] = g.presencePenalty;
  o["frequencyPenalty"] = g.frequencyPenalty;
  o["enableSemanticSearch"] = g.enableSemanticSearch;
  return o;
}

Ordered ToJson(const AppConfig& c) {
  Ordered o = Ordered::object();
  o["version"] = c.version;
  o["dataPath"] = c.dataPath;
  o["providers"] = ListOrNull(c.providers);
  o["generationConfig"] = ToJson(c.generationConfig);
  o["autoUpdateAssets"] = c.autoUpdateAssets;
  return o;
}

util::Status FromJson(const Value& v, AIModel& out) {
  Reader r(v, "AIModel");
  r.Str("id", out.id)
      .Str("name", out.name)
      .Int("context_window", out.context_window)
      .Bool("is_default", out.is_default)
      .Bool("supports_vision", out.supports_vision)
      .Str("type", out.type);
  return r.status();
}

util::Status FromJson(const Value& v, AIProvider& out) {
  Reader r(v, "AIProvider");
  r.Str("id", out.id)
      .Str("name", out.name)
      .Str("type", out.type)
      .Str("baseUrl", out.baseUrl)
      .Str("apiKey", out.apiKey)
      .Bool("isDefault", out.isDefault)
      .Bool("isActive", out.isActive);
  // An absent or null list is skipped, leaving out.models as it was: without a value in a fresh
  // record. An empty array enters the branch and sets an empty list.
  if (r.ok() && r.HasValue("models")) {
    std::vector<AIModel> models;
    r.List<AIModel>("models", models, [](const Value& e, AIModel& m) { return FromJson(e, m); });
    // Read into a local list first, so a bad model leaves out.models untouched instead of half
    // filled.
    if (r.ok()) out.models = std::move(models);
  }
  return r.status();
}

util::Status FromJson(const Value& v, GenerationConfig& out) {
  Reader r(v, "GenerationConfig");
  r.Num("temperature", out.temperature)
      .Num("topP", out.topP)
      .Int("maxTokens", out.maxTokens)
      .Num("presencePenalty", out.presencePenalty)
      .Num("frequencyPenalty", out.frequencyPenalty)
      .Bool("enableSemanticSearch", out.enableSemanticSearch);
  return r.status();
}

util::Status FromJson(const Value& v, AppConfig& out) {
  Reader r(v, "AppConfig");
  r.Str("version", out.version).Str("dataPath", out.dataPath);
  // Same rule as for a provider's models: absent or null leaves no value, and the list is stored
  // only when all its providers decode.
  if (r.ok() && r.HasValue("providers")) {
    std::vector<AIProvider> providers;
    r.List<AIProvider>("providers", providers, [](const Value& e, AIProvider& p) { return FromJson(e, p); });
    if (r.ok()) out.providers = std::move(providers);
  }
  // The nested status is returned to the reader, so a bad generation setting fails the whole
  // configuration.
  r.Obj("generationConfig", [&](const Value& g) { return FromJson(g, out.generationConfig); });
  r.Bool("autoUpdateAssets", out.autoUpdateAssets);
  return r.status();
}

std::string EncodeConfig(const AppConfig& c) { return util::json::DumpIndent(ToJson(c), "  "); }

util::Result<AppConfig> DecodeConfig(std::string_view text) {
  auto v = util::json::Parse(text);
  if (!v) return util::Fail(v.error());
  // Valid JSON of another kind, such as [] or 5, is refused here with its kind named in the
  // message.
  if (!v->is_object()) {
    return util::Fail("json: cannot unmarshal " + util::json::KindName(*v) + " into value of type AppConfig");
  }
  // Starts from a fresh record and returns it only on success, so callers never see a partly
  // decoded configuration.
  AppConfig c;
  auto st = FromJson(*v, c);
  if (!st) return util::Fail(st.error());
  return c;
}

}  // namespace filestore
