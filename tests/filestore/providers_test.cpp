/*
 * Checks the AI providers and their models, which the store keeps in its configuration, together
 * with the generation settings. Changes go in through the store's functions, with updates given as
 * JSON keys. Results are read back from memory through the getters and, in several tests, from
 * "config.json" through OnDisk, so that the two cannot drift apart unseen. A provider's model list
 * is optional, which makes "no list given" differ from "an empty list" at creation.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "filestore/providers.h"
#include "support/store_fixture.h"
#include "util/fileio.h"
#include "util/id.h"

namespace filestore {
namespace {

namespace fsys = std::filesystem;

class ProvidersTest : public testing_support::StoreTest {
 protected:
  // The type serves as the name too. No models are given, so CreateProvider fills in the list for
  // the type, and the returned record carries that list and the new id.
  AIProvider Add(const std::string& type, bool is_default = false) {
    AIProvider p;
    p.name = type;
    p.type = type;
    p.isDefault = is_default;
    EXPECT_TRUE(CreateProvider(*fs_, p));
    return p;
  }
  // The configuration as a fresh store reads it from "config.json".
  AppConfig OnDisk() {
    // Decodes the file itself and asks nothing of the open store, so a change that reached memory
    // alone shows up as a difference.
    auto text = util::ReadFile((Root() / "config.json").string());
    EXPECT_TRUE(text);
    auto cfg = DecodeConfig(*text);
    EXPECT_TRUE(cfg);
    return *cfg;
  }
};

TEST(DefaultModels, ListsPerProviderType) {
  // Holds just what differs between the entries; ids are random, and the other fields follow one
  // rule checked in the loop.
  struct Want {
    std::string name;
    bool vision;
    std::string type;
  };
  struct Case {
    std::string provider_type;
    std::vector<Want> models;
  };
  // The order within each list matters, since the first entry becomes the default model.
  const std::vector<Case> cases = {
      {"qiniu",
       {{"deepseek-ai/DeepSeek-V3.2", false, "chat"},
        {"moonshotai/kimi-k2.5", true, "chat"},
        {"deepseek-ai/DeepSeek-R1", false, "chat"},
        {"z-ai/glm-5", false, "chat"},
        {"embedding-placeholder", false, "embedding"}}},
      {"zhipu",
       {{"glm-5", false, "chat"},
        {"glm5.1", false, "chat"},
        {"glm-5-turbo", false, "chat"},
        {"glm-5v-turbo", true, "chat"},
        {"embedding-2", false, "embedding"}}},
      {"zhipu_coding",
       {{"glm-5", false, "chat"},
        {"glm5.1", false, "chat"},
        {"glm-5-turbo", false, "chat"},
        {"glm-4.7", false, "chat"},
        {"embedding-2", false, "embedding"}}},
      {"aliyun", {{"qwen3.6-plus", true, "chat"}, {"text-embedding-v3", false, "embedding"}}},
      {"aliyun_coding", {{"qwen3.6-plus", true, "chat"}, {"text-embedding-v3", false, "embedding"}}},
      {"deepseek", {{"deepseek-chat", false, "chat"}}},
      {"volcengine",
       {{"doubao-seed-2.0-pro", true, "chat"},
        {"kimi-k2.5", true, "chat"},
        {"deepseek-v3.2", false, "chat"},
        {"minimax-m2.5", false, "chat"},
        {"doubao-embedding", false, "embedding"}}},
      {"volcengine_coding",
       {{"doubao-seed-2.0-pro", true, "chat"},
        {"kimi-k2.5", true, "chat"},
        {"deepseek-v3.2", false, "chat"},
        {"minimax-m2.5", false, "chat"},
        {"doubao-embedding", false, "embedding"}}},
      {"siliconflow",
       {{"deepseek-ai/DeepSeek-V3.2", false, "chat"},
        {"Qwen/Qwen3.5-397B-A17B", true, "chat"},
        {"Pro/moonshotai/Kimi-K2.5", true, "chat"},
        {"BAAI/bge-large-zh-v1.5", false, "embedding"}}},
      {"openai_compatible", {}},
      {"DeepSeek", {}},  // matched exactly
  };
  for (const auto& c : cases) {
    auto got = getDefaultModelsForProvider(c.provider_type);
    // Fatal on purpose: the loop below indexes both lists by the length of one.
    ASSERT_EQ(got.size(), c.models.size()) << c.provider_type;
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(c.provider_type + " #" + std::to_string(i));
      EXPECT_EQ(got[i].name, c.models[i].name);
      EXPECT_EQ(got[i].supports_vision, c.models[i].vision);
      EXPECT_EQ(got[i].type, c.models[i].type);
      EXPECT_EQ(got[i].is_default, i == 0);
      EXPECT_EQ(got[i].context_window, 0);
      EXPECT_TRUE(util::LooksLikeUUID(got[i].id));
    }
  }
  // Ids are made anew at each call, so two providers of one type do not share model ids.
  EXPECT_NE(getDefaultModelsForProvider("deepseek")[0].id, getDefaultModelsForProvider("deepseek")[0].id);
}

TEST_F(ProvidersTest, CreateCompletesTheRecordAndSaves) {
  AIProvider p;
  p.type = "deepseek";
  // Set to false to show that creation overrides it: a new provider starts active whatever the
  // caller passed.
  p.isActive = false;
  ASSERT_TRUE(CreateProvider(*fs_, p));
  EXPECT_EQ(p.id.size(), 36u);
  EXPECT_TRUE(p.isActive);
  ASSERT_TRUE(p.models);
  ASSERT_EQ(p.models->size(), 1u);

  auto disk = OnDisk();
  ASSERT_TRUE(disk.providers);
  ASSERT_EQ(disk.providers->size(), 1u);
  // The whole record is compared, so the caller's copy must already hold everything that was
  // saved, the id and the models included.
  EXPECT_EQ(disk.providers->front(), p);

  // A type without a list stores an empty array, not null.
  Add("openai_compatible");
  // Looks at the raw text, because the point is how the empty list is spelled in the file.
  auto text = util::ReadFile((Root() / "config.json").string());
  EXPECT_NE(text->find("\"models\": []"), std::string::npos);

  // Models the caller brings are kept as they are.
  AIProvider own;
  own.type = "deepseek";
  own.models = std::vector<AIModel>{{"m1", "mine", 8, false, false, "chat"}};
  ASSERT_TRUE(CreateProvider(*fs_, own));
  // A list made from the type would carry a random id, so finding "m1" shows that the caller's
  // list was neither replaced nor given new ids.
  EXPECT_EQ(GetProvider(*fs_, own.id)->models->front().id, "m1");
}

TEST_F(ProvidersTest, DefaultProviderFlagMovesAndIsNeverClearedByFalse) {
  auto a = Add("deepseek", true);
  // The second creation takes the flag away from the first, which keeps a single default.
  auto b = Add("deepseek", true);
  EXPECT_FALSE(GetProvider(*fs_, a.id)->isDefault);
  EXPECT_TRUE(GetProvider(*fs_, b.id)->isDefault);

  // Setting false succeeds but changes nothing. The flag moves by setting it true on another
  // provider, as the next update does.
  ASSERT_TRUE(UpdateProvider(*fs_, b.id, {{"is_default", false}}));
  EXPECT_TRUE(GetProvider(*fs_, b.id)->isDefault);

  ASSERT_TRUE(UpdateProvider(*fs_, a.id, {{"is_default", true}}));
  EXPECT_TRUE(GetProvider(*fs_, a.id)->isDefault);
  EXPECT_FALSE(GetProvider(*fs_, b.id)->isDefault);
  EXPECT_EQ(GetDefaultProvider(*fs_)->id, a.id);

  // An inactive default is passed over for the first active provider.
  ASSERT_TRUE(UpdateProvider(*fs_, a.id, {{"is_active", false}}));
  // The first provider still has the flag but is inactive, so the active second one is given.
  EXPECT_EQ(GetDefaultProvider(*fs_)->id, b.id);
  ASSERT_TRUE(DeleteProvider(*fs_, b.id));
  // Just the inactive default is left now, and it is not used as a last resort: the answer is
  // empty.
  EXPECT_FALSE(GetDefaultProvider(*fs_).has_value());
}

TEST_F(ProvidersTest, UpdateProviderKeys) {
  auto p = Add("deepseek");
  // A value of the wrong type does not fail the call or hold back the other keys: the two texts
  // are stored and the name stays.
  ASSERT_TRUE(UpdateProvider(*fs_, p.id, {{"api_key", "sk-1"}, {"base_url", "http://x"}, {"name", 5}}));
  auto got = GetProvider(*fs_, p.id);
  EXPECT_EQ(got->apiKey, "sk-1");
  EXPECT_EQ(got->baseUrl, "http://x");
  EXPECT_EQ(got->name, "deepseek");  // a number under "name" is ignored
  // An empty text is a value and clears the key, unlike a key that is left out.
  ASSERT_TRUE(UpdateProvider(*fs_, p.id, {{"api_key", ""}, {"type", "zhipu"}}));
  got = GetProvider(*fs_, p.id);
  EXPECT_EQ(got->apiKey, "");
  EXPECT_EQ(got->type, "zhipu");
  // The list for "zhipu" has five entries, so a size of one shows that a new type does not rebuild
  // the models.
  EXPECT_EQ(got->models->size(), 1u);  // the models stay
  EXPECT_EQ(OnDisk().providers->front(), *got);
}

TEST_F(ProvidersTest, UpdateModelKeys) {
  auto p = Add("siliconflow");
  // The second model is taken because it starts without the default flag and with vision, so both
  // changes further down can be seen.
  std::string mid = (*p.models)[1].id;
  // Numbers are cut toward zero: 8192.9 gives 8192, and -3.7 below gives -3 where rounding down
  // would give -4. A text such as "16000" is passed over and the old value stays. There is no
  // check of the range, and the type takes any text.
  ASSERT_TRUE(UpdateModel(*fs_, p.id, mid, {{"context_window", 8192.9}}));
  EXPECT_EQ(GetModel(*fs_, p.id, mid)->context_window, 8192);
  ASSERT_TRUE(UpdateModel(*fs_, p.id, mid, {{"context_window", "16000"}}));
  EXPECT_EQ(GetModel(*fs_, p.id, mid)->context_window, 8192);
  ASSERT_TRUE(UpdateModel(*fs_, p.id, mid, {{"context_window", -3.7}, {"type", "whatever"}}));
  EXPECT_EQ(GetModel(*fs_, p.id, mid)->context_window, -3);
  EXPECT_EQ(GetModel(*fs_, p.id, mid)->type, "whatever");

  ASSERT_TRUE(UpdateModel(*fs_, p.id, mid, {{"is_default", true}, {"supports_vision", false}}));
  auto models = GetProviderModels(*fs_, p.id);
  // The flag must sit on the chosen model and on no other, so the first model has lost it.
  for (const auto& m : models) EXPECT_EQ(m.is_default, m.id == mid) << m.name;
  EXPECT_FALSE(GetModel(*fs_, p.id, mid)->supports_vision);
  EXPECT_EQ(GetDefaultModel(*fs_, p.id)->id, mid);
  EXPECT_EQ(OnDisk().providers->front().models, models);
}

TEST_F(ProvidersTest, AddModels) {
  auto p = Add("openai_compatible");
  // Two entries claim to be the default. The last claim wins, so "a" loses the flag and "b" keeps
  // it.
  std::vector<AIModel> list = {{"", "a", 0, true, false, "chat"}, {"", "b", 0, true, false, "chat"},
                               {"", "c", 0, false, false, "chat"}};
  ASSERT_TRUE(AddModels(*fs_, p.id, list));
  for (const auto& m : list) EXPECT_EQ(m.id, "");  // the caller's list is not changed
  auto models = GetProviderModels(*fs_, p.id);
  ASSERT_EQ(models.size(), 3u);
  EXPECT_FALSE(models[0].is_default);
  EXPECT_TRUE(models[1].is_default);
  EXPECT_FALSE(models[2].is_default);
  for (const auto& m : models) EXPECT_EQ(m.id.size(), 36u);
  EXPECT_EQ(GetDefaultModel(*fs_, p.id)->name, "b");

  // Unlike AddModels, adding a single model writes the new id into the caller's record.
  AIModel one{"", "d", 0, false, true, "chat"};
  ASSERT_TRUE(AddModel(*fs_, p.id, one));
  EXPECT_EQ(one.id.size(), 36u);
  EXPECT_EQ(GetProviderModels(*fs_, p.id).back().id, one.id);
}

TEST_F(ProvidersTest, DefaultModelFallsBackToTheFirst) {
  auto p = Add("openai_compatible");
  EXPECT_FALSE(GetDefaultModel(*fs_, p.id).has_value());
  // No entry is marked, so the first is given, even though "x" is an embedding model: the fallback
  // does not look at the type.
  ASSERT_TRUE(AddModels(*fs_, p.id, {{"", "x", 0, false, false, "embedding"}, {"", "y", 0, false, false, "chat"}}));
  EXPECT_EQ(GetDefaultModel(*fs_, p.id)->name, "x");
  // These two readers return no error; an unknown provider looks the same as one without models.
  EXPECT_FALSE(GetDefaultModel(*fs_, "nope").has_value());
  EXPECT_TRUE(GetProviderModels(*fs_, "nope").empty());
}

TEST_F(ProvidersTest, NotFoundErrors) {
  auto p = Add("deepseek");
  // The same id in capitals must not be found, as ids are compared exactly. The cast to unsigned
  // char is needed because toupper is undefined for negative values.
  std::string upper = p.id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    util::Status st;
    std::string want;
  };
  // Drops the value of a getter's result and keeps its error, so that getters and changes fit in
  // one table.
  auto status = [](const auto& r) -> util::Status {
    if (r) return {};
    return util::Fail(r.error());
  };
  AIModel m;
  const std::string mid = p.models->front().id;
  std::vector<Case> cases;
  // Each call runs while the table is being filled, not in the loop, so the provider and its model
  // must still be there until the last entry is added.
  cases.push_back({"get", status(GetProvider(*fs_, upper)), "provider not found: " + upper});
  cases.push_back({"update", UpdateProvider(*fs_, "x", {}), "provider not found: x"});
  cases.push_back({"delete", DeleteProvider(*fs_, "x"), "provider not found: x"});
  cases.push_back({"add", AddModel(*fs_, "x", m), "provider not found: x"});
  // An empty list would add nothing, yet the provider is looked up first and its absence reported.
  cases.push_back({"add list", AddModels(*fs_, "x", {}), "provider not found: x"});
  cases.push_back({"get model", status(GetModel(*fs_, p.id, "m")), "model not found: m"});
  cases.push_back({"update model", UpdateModel(*fs_, p.id, "m", {}), "model not found: m"});
  // The model exists, but under another provider. The provider is checked first, so the error
  // names it and not the model.
  cases.push_back({"delete model", DeleteModel(*fs_, "x", mid), "provider not found: x"});
  cases.push_back({"delete model 2", DeleteModel(*fs_, p.id, "m"), "model not found: m"});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st) << c.name;
    EXPECT_EQ(c.st.error().message, c.want) << c.name;
  }
  // The last model may be deleted too; the provider then stays with an empty list and no default
  // model.
  ASSERT_TRUE(DeleteModel(*fs_, p.id, mid));
  EXPECT_TRUE(GetProviderModels(*fs_, p.id).empty());
  EXPECT_FALSE(GetDefaultModel(*fs_, p.id).has_value());
}

TEST_F(ProvidersTest, ReadersGiveCopies) {
  auto p = Add("deepseek");
  auto list = ListProviders(*fs_);
  // Changes both the provider and a model inside its list, since a copy that shared the list would
  // pass the first check and fail the second.
  list[0].name = "changed";
  (*list[0].models)[0].name = "changed";
  EXPECT_EQ(GetProvider(*fs_, p.id)->name, "deepseek");
  EXPECT_EQ(GetProviderModels(*fs_, p.id)[0].name, "deepseek-chat");
}

TEST_F(ProvidersTest, FailedSaveLeavesNothingInMemory) {
  auto p = Add("deepseek");
  GenerationConfig before = GetGenerationConfig(*fs_);
  // A folder in the place of "config.json" makes every save fail, also for root.
  const fsys::path cfg = Root() / "config.json";
  // Kept so that the file can be put back below and the store saved again.
  const std::string saved = *util::ReadFile(cfg.string());
  fsys::remove(cfg);
  // The folder inside makes "config.json" a folder that is not empty, which a file cannot be
  // renamed over.
  fsys::create_directories(cfg / "blocker");
  AIProvider q;
  q.type = "zhipu";
  EXPECT_FALSE(CreateProvider(*fs_, q));
  EXPECT_FALSE(UpdateProvider(*fs_, p.id, {{"name", "new"}}));
  EXPECT_FALSE(DeleteModel(*fs_, p.id, p.models->front().id));
  AIModel m{"", "extra", 0, true, false, "chat"};
  EXPECT_FALSE(AddModel(*fs_, p.id, m));
  // The id reaches the caller's record after a successful save, so a failed call leaves it empty
  // and the same record can be added again.
  EXPECT_EQ(m.id, "");
  GenerationConfig gc;
  gc.temperature = 0.1;
  EXPECT_FALSE(SetGenerationConfig(*fs_, gc));
  fsys::remove_all(cfg);
  ASSERT_TRUE(util::WriteFileAtomic(cfg.string(), saved, 0600));

  // Each failed change is looked for in memory: no second provider, the old name, the model still
  // there and the old generation settings.
  EXPECT_EQ(ListProviders(*fs_).size(), 1u);
  EXPECT_EQ(GetProvider(*fs_, p.id)->name, "deepseek");
  EXPECT_EQ(GetProviderModels(*fs_, p.id).size(), 1u);
  EXPECT_EQ(GetGenerationConfig(*fs_), before);
  // The next save carries nothing of the failed changes.
  ASSERT_TRUE(fs_->SaveConfig());
  // This save writes out what memory holds, so a provider left over from the failed creation would
  // make the count two.
  EXPECT_EQ(OnDisk().providers->size(), 1u);
}

// The settings are replaced as a whole, not merged by key: a field the caller leaves alone is
// stored with its default.
TEST_F(ProvidersTest, GenerationConfigReplacesAllValues) {
  GenerationConfig gc;
  gc.temperature = 0.9;
  gc.maxTokens = 100;
  gc.enableSemanticSearch = true;
  ASSERT_TRUE(SetGenerationConfig(*fs_, gc));
  EXPECT_EQ(GetGenerationConfig(*fs_), gc);
  EXPECT_EQ(OnDisk().generationConfig, gc);
}

// The mask has a fixed length and gives away nothing of the key, not even its size. An empty key
// stays empty, so a reader can still tell that none is set.
TEST(MaskAPIKey, HidesStoredKeys) {
  EXPECT_EQ(MaskAPIKey("sk-secret"), "****");
  EXPECT_EQ(MaskAPIKey(""), "");
}

}  // namespace
}  // namespace filestore
