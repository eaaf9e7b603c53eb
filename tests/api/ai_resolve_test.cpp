// The choice of provider and model for a model-driven request.
#include <gtest/gtest.h>

#include "ai/model/chat_model.h"
#include "filestore/config.h"
#include "filestore/store.h"
#include "support/capture.h"
#include "support/test_app.h"

namespace {

// One provider of the table below in short form, which Make expands into the stored type.
struct P {
  const char* id;
  bool is_default;
  bool active;
  std::vector<std::pair<const char*, bool>> models;  // name, is_default
};

// The id doubles as the name, for the provider and for its models, so one letter in a case stands
// for both.
filestore::AIProvider Make(const P& p) {
  filestore::AIProvider out;
  out.id = p.id;
  out.name = p.id;
  out.isDefault = p.is_default;
  out.isActive = p.active;
  std::vector<filestore::AIModel> ms;
  for (auto [name, def] : p.models) {
    filestore::AIModel m;
    m.id = name;
    m.name = name;
    m.is_default = def;
    ms.push_back(m);
  }
  out.models = ms;
  return out;
}

// Puts each case's providers into the config, resolves, and compares the choice. A provider named
// by id wins even when inactive; otherwise the first active default is taken, then the first
// active one, then none.
TEST(ResolveProviderAndModelTest, Table) {
  struct Case {
    const char* name;
    std::vector<P> providers;
    std::string provider_id, model;
    // Also decides whether the "No local provider configured" log line is expected.
    std::string want_provider;  // "" for none
    std::string want_model;
  };
  // In the second case "nope" matches nothing, so "b" is chosen as the active default, but the
  // requested model "X" is kept although "b" does not list it. In the third, "a" is a default but
  // inactive and is passed over for "b".
  const std::vector<Case> cases = {
      {"named inactive provider is used", {{"a", true, true, {{"A", true}}}, {"b", false, false, {{"B", true}}}},
       "b", "", "b", "B"},
      {"unknown id falls back to the default, model kept",
       {{"a", false, true, {{"A", false}}}, {"b", true, true, {{"B", true}}}}, "nope", "X", "b", "X"},
      {"first default that is also active", {{"a", true, false, {}}, {"b", true, true, {{"B", false}}}}, "", "",
       "b", "B"},
      {"no default: first active", {{"a", false, false, {}}, {"b", false, true, {}}, {"c", false, true, {}}}, "",
       "", "b", ""},
      {"no active provider", {{"a", true, false, {{"A", true}}}}, "", "", "", ""},
      {"default model flagged", {{"a", true, true, {{"A", false}, {"B", true}}}}, "", "", "a", "B"},
      {"no model flagged: the first", {{"a", true, true, {{"A", false}, {"B", false}}}}, "", "", "a", "A"},
  };
  const auto& app = testing_support::StartTestApp();
  // Kept as an optional so that a config without a provider list gets that state back, not an
  // empty list.
  std::optional<std::vector<filestore::AIProvider>> saved;
  ASSERT_TRUE(app.store->UpdateConfig([&](filestore::AppConfig& cfg) -> util::Status {
    saved = cfg.providers;
    return {};
  }));
  for (const auto& c : cases) {
    ASSERT_TRUE(app.store->UpdateConfig([&](filestore::AppConfig& cfg) -> util::Status {
      std::vector<filestore::AIProvider> list;
      for (const auto& p : c.providers) list.push_back(Make(p));
      cfg.providers = list;
      return {};
    }));
    // Starts after the config update, so the captured text comes from the resolver call alone.
    testing_support::StderrCapture cap;
    auto [provider, model] = ai::ResolveProviderAndModel(app.store, c.provider_id, c.model);
    std::string log = cap.Text();
    EXPECT_EQ(provider ? provider->id : "", c.want_provider) << c.name;
    EXPECT_EQ(model, c.want_model) << c.name;
    // Compares two booleans: the line must be logged when no provider is found and must be absent
    // otherwise.
    EXPECT_EQ(log.find("[resolveProviderAndModel] No local provider configured") != std::string::npos,
              c.want_provider.empty())
        << c.name;
  }
  ASSERT_TRUE(app.store->UpdateConfig([&](filestore::AppConfig& cfg) -> util::Status {
    cfg.providers = saved;
    return {};
  }));
}

}  // namespace
