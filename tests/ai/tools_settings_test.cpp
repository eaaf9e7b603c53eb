// The settings and provider tools, and the action tool set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "ai/tools/settings.h"
#include "filestore/ailog.h"
#include "filestore/providers.h"
#include "support/scoped_env.h"
#include "tools_fixture.h"
#include "util/fileio.h"
#include "util/json.h"

namespace ai::tools {
namespace {

namespace fsys = std::filesystem;
using SettingsToolsTest = testing::ToolTest;

using testing::J;

using testing_support::ScopedHome;

// A data folder view that records the move it is asked for instead of moving anything.
class RecordingDataPath : public DataPathManager {
 public:
  // Reports a fixed folder, so the checks for the same path and for a path inside it do not depend
  // on the machine.
  std::string GetDataPath() override { return current; }
  util::Status SetDataPath(const std::string& p) override {
    // Keeps the argument untouched and reports success, so the answer of the tool depends on its
    // own checks alone.
    moved_to = p;
    return {};
  }
  std::string current = "/srv/quillory/data";
  // Empty until a move is asked for, which tells "no call" apart from a call with an empty path.
  std::optional<std::string> moved_to;
};

TEST(ChangeDataPath, RefusedAndAcceptedTargets) {
  // The refused personal folders lie under the home folder, so it is fixed to match the paths in
  // the table.
  ScopedHome home("/home/writer");
  const std::string kSystem = R"({"error":"不允许将数据存储到系统目录"})";
  const std::string kPersonal = R"({"error":"不允许将数据存储到桌面、文档或下载目录"})";
  const std::string kSame = R"({"info": "新路径与当前路径相同，无需迁移"})";
  const std::string kMoved = R"({"success": true, "refresh": "app_config"})";
  // Comparison ignores case, so "/USR" is refused and "/SRV/Quillory/Data" equals the current
  // folder, as does the same path with a trailing slash. It goes by whole path parts: "/usrdata"
  // is not under "/usr", and "Documentsx" is not "Documents". A relative or empty path is refused
  // with a single message.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"data/novels", R"({"error":"必须提供绝对路径"})"},
      {"", R"({"error":"必须提供绝对路径"})"},
      {"/", kSystem},
      {"/usr/local/novels", kSystem},
      {"/USR", kSystem},
      {"/etc/../usr//x/", kSystem},
      {"/System/Library/n", kSystem},
      {"/var", kSystem},
      {"/home/writer/Documents", kPersonal},
      {"/home/writer/documents/novels", kPersonal},
      {"/home/writer/Desktop/x", kPersonal},
      {"/home/writer/Downloads", kPersonal},
      {"/SRV/Quillory/Data", kSame},
      {"/srv/quillory/data/", kSame},
      {"/srv/quillory/data/inner", R"({"error":"新路径不能位于当前数据目录之内"})"},
      {"/usrdata/novels", kMoved},
      {"/home/writer/Documentsx", kMoved},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each row, so a move asked for by an earlier one cannot be counted here.
    RecordingDataPath store;
    ChangeDataPathTool tool(&store);
    auto r = tool.Invoke(CallContext::Background(), util::json::Dump(util::json::Value{{"new_path", c.path}}));
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, c.want) << c.path;
    // Refused rows must not reach the store at all, and neither may a target equal to the current
    // folder, though its answer is an info text and not an error.
    EXPECT_EQ(store.moved_to.has_value(), c.want == kMoved) << c.path;
  }
  // The store gets the path as written, not its cleaned form.
  RecordingDataPath store;
  ChangeDataPathTool tool(&store);
  ASSERT_TRUE(tool.Invoke(CallContext::Background(), R"({"new_path":"/opt/a//b/"})"));
  EXPECT_EQ(store.moved_to, "/opt/a//b/");
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  // The mask keeps the permission bits and drops the file type. A file that cannot be examined
  // gives 0, so a missing file fails a comparison with 0600.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(SettingsToolsTest, ChangeDataPathMovesIntoANewOrEmptyFolderOnly) {
  ScopedHome home(tmp_.Sub("home"));
  Put(Path("auth_session.json"), "{}");
  // Set explicitly, because the mode of a newly written file depends on the process. The check
  // after the move relies on this starting value.
  ASSERT_EQ(::chmod(Path("auth_session.json").c_str(), 0600), 0);
  auto args = [](const std::string& p) { return util::json::Dump(util::json::Value{{"new_path", p}}); };

  // A folder that holds something is not a target: the data would be mixed with it.
  const std::string busy = tmp_.Sub("busy");
  Put(busy + "/notes.txt", "mine");
  EXPECT_EQ(Run<ChangeDataPathTool>(args(busy)), R"({"error":"目标目录已存在且不为空，请选择新的或空的目录"})");
  Put(tmp_.Sub("afile"), "x");
  // A plain file in place of a folder gets the same refusal as a folder with contents.
  EXPECT_EQ(Run<ChangeDataPathTool>(args(tmp_.Sub("afile"))), R"({"error":"目标目录已存在且不为空，请选择新的或空的目录"})");
  // After both refusals the data folder is unchanged, and the foreign file checked next still has
  // its text.
  EXPECT_EQ(fs().GetDataPath(), root_);
  EXPECT_EQ(Read(busy + "/notes.txt"), "mine");

  const std::string target = tmp_.Sub("empty");
  // The target exists but is empty, the one kind of existing target that is accepted.
  ASSERT_TRUE(util::MakeDirs(target));
  EXPECT_EQ(Run<ChangeDataPathTool>(args(target)), R"({"success": true, "refresh": "app_config"})");
  // The same store object answers with the new folder, so the switch takes effect without opening
  // the store again.
  EXPECT_EQ(fs().GetDataPath(), target);
  EXPECT_TRUE(fsys::exists(target + "/novels/" + novel_ + "/meta.md"));
  // The data is moved, not copied: the old folder no longer holds the novels.
  EXPECT_FALSE(fsys::exists(root_ + "/novels"));
  // Both files must remain readable and writable by their owner alone once they are in the new
  // folder.
  EXPECT_EQ(Mode(target + "/auth_session.json"), 0600u);
  EXPECT_EQ(Mode(target + "/config.json"), 0600u);
}

TEST_F(SettingsToolsTest, ChangeDataPathThatCannotMoveLeavesTheDataWhole) {
  ScopedHome home(tmp_.Sub("home"));
  // A target on another file system cannot take the entries by renaming.
  struct stat here {}, shm {};
  // Renaming cannot cross file systems, and the test needs that failure. It is skipped when either
  // place cannot be examined or both lie on the same device, since the move would then succeed.
  if (::stat(root_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system to move to";
  }
  // The generated id keeps runs that share this folder from using the same target.
  const std::string target = "/dev/shm/quillory-tools-" + util::GenerateID();
  std::string out = Run<ChangeDataPathTool>(util::json::Dump(util::json::Value{{"new_path", target}}));
  EXPECT_EQ(out.rfind(R"({"error":"数据迁移失败: failed to move )", 0), 0u) << out;
  // A failed move must leave the store on the old folder, with the novel and the configuration
  // still in it.
  EXPECT_EQ(fs().GetDataPath(), root_);
  EXPECT_TRUE(fsys::exists(root_ + "/novels/" + novel_ + "/meta.md"));
  EXPECT_TRUE(fsys::exists(root_ + "/config.json"));
  std::error_code ec;
  // The target lies outside the temporary folder, so it is removed here. With the error code
  // passed in, a failed removal does not throw.
  fsys::remove_all(target, ec);
}

TEST_F(SettingsToolsTest, GenerationConfigChangesOnlyTheGivenValues) {
  filestore::GenerationConfig gc;
  // The values differ from one another and from zero, so a field that is lost or swapped shows in
  // the answers below.
  gc.temperature = 0.7;
  gc.topP = 0.9;
  gc.maxTokens = 4096;
  gc.presencePenalty = 0.1;
  gc.frequencyPenalty = 0.2;
  gc.enableSemanticSearch = true;
  ASSERT_TRUE(filestore::SetGenerationConfig(fs(), gc));

  // No values given is not an error: nothing changes and the answer is the complete configuration.
  EXPECT_EQ(Run<UpdateGenerationConfigTool>("{}"),
            R"({"temperature":0.7,"topP":0.9,"maxTokens":4096,"presencePenalty":0.1,"frequencyPenalty":0.2,"enableSemanticSearch":true})");
  // Zero is a given value and replaces 0.7, while null counts as not given and leaves 0.9. An
  // unknown key such as novel_id is passed over.
  EXPECT_EQ(Run<UpdateGenerationConfigTool>(R"({"temperature":0,"top_p":null,"novel_id":"x"})"),
            R"({"temperature":0,"topP":0.9,"maxTokens":4096,"presencePenalty":0.1,"frequencyPenalty":0.2,"enableSemanticSearch":true})");
  // The calls build on one another, so the temperature is still 0 here. Keys match without regard
  // to case, and -3 and 5 are stored as they are, with no limiting to a range.
  EXPECT_EQ(Run<UpdateGenerationConfigTool>(R"({"Max_Tokens":100,"frequency_penalty":-3,"presence_penalty":5})"),
            R"({"temperature":0,"topP":0.9,"maxTokens":100,"presencePenalty":5,"frequencyPenalty":-3,"enableSemanticSearch":true})");
  auto stored = filestore::GetGenerationConfig(fs());
  EXPECT_EQ(stored.maxTokens, 100);
  EXPECT_EQ(stored.temperature, 0);
  EXPECT_TRUE(stored.enableSemanticSearch);
  auto tool = Make<UpdateGenerationConfigTool>();
  // Wrong kinds fail the call itself, and the last check confirms that the stored 100 survives
  // both attempts.
  EXPECT_FALSE(tool->Invoke(CallContext::Background(), R"({"temperature":"hot"})"));
  EXPECT_FALSE(tool->Invoke(CallContext::Background(), R"({"max_tokens":1.5})"));
  EXPECT_EQ(filestore::GetGenerationConfig(fs()).maxTokens, 100);
}

TEST_F(SettingsToolsTest, AILogPagesNewestFirst) {
  EXPECT_EQ(Run<QueryAILogsTool>(Args()), R"({"info":"暂无AI请求记录","limit":20,"logs":null,"offset":0,"total":0})");
  auto logger = filestore::GetAILogger(fs(), novel_);
  ASSERT_TRUE(logger);
  for (int i = 0; i < 25; ++i) {
    filestore::AILogEntry e;
    e.novel_id = novel_;
    e.model = "m" + std::to_string(i);
    // One second apart, so time order equals loop order: entry 24 is stamped 14:05:09 plus 24
    // seconds, which is 14:05:33.
    e.timestamp = util::Time::FromUnix(1741413909 + i, 0, 8 * 3600);
    e.metadata.source_type = "chat_agent";
    e.response.total_tokens = i;
    e.response.duration_ms = 10 * i;
    if (i == 24) e.response.error = "boom";
    ASSERT_TRUE((*logger)->Log(e));
  }
  // A limit of 0 becomes the default of 20, and the answer reports the limit used. The total still
  // counts the 25 entries, not the page.
  auto page = J(Run<QueryAILogsTool>(Args(R"("limit":0)")));
  EXPECT_EQ(page["limit"], 20);
  EXPECT_EQ(page["total"], 25);
  ASSERT_EQ(page["logs"].size(), 20u);
  EXPECT_FALSE(page.contains("info"));
  // Parsing and dumping sorts the keys, so this compares values alone. The raw search further down
  // fixes the order in which the tool writes them.
  EXPECT_EQ(util::json::Dump(page["logs"][0]),
            R"({"duration_ms":240,"has_error":true,"model":"m24","source_type":"chat_agent","timestamp":"2025-03-08 14:05:33","total_tokens":24})");
  // The offset counts from the newest entry: skipping one leaves out m24, so the page starts with
  // m23.
  std::string raw = Run<QueryAILogsTool>(Args(R"("limit":2,"offset":1)"));
  EXPECT_NE(raw.find(R"("logs":[{"timestamp":"2025-03-08 14:05:32","model":"m23","source_type":"chat_agent","total_tokens":23,"duration_ms":230,"has_error":false})"),
            std::string::npos)
      << raw;
  // An offset past the end gives the same info text as an empty log; the total of 25 is what tells
  // them apart.
  EXPECT_EQ(Run<QueryAILogsTool>(Args(R"("offset":100)")),
            R"({"info":"暂无AI请求记录","limit":20,"logs":null,"offset":100,"total":25})");
  // A limit far above the number of entries is not refused and returns the 25 there are.
  EXPECT_EQ(J(Run<QueryAILogsTool>(Args(R"("limit":1000)")))["logs"].size(), 25u);
}

TEST_F(SettingsToolsTest, ProvidersAndModels) {
  EXPECT_EQ(Run<ListProvidersTool>(""), R"({"info": "当前未配置任何AI模型供应商"})");
  // The name is checked before the address, so a request that lacks both would be told about the
  // name.
  EXPECT_EQ(Run<CreateProviderTool>(R"({"base_url":"http://x"})"), R"({"error":"供应商名称不能为空"})");
  EXPECT_EQ(Run<CreateProviderTool>(R"({"name":"p"})"), R"({"error":"API地址不能为空"})");

  const std::string kKey = "sk-secret-123";
  std::string first = Run<CreateProviderTool>(R"({"name":"甲","base_url":"http://127.0.0.1:1/v1","api_key":")" + kKey +
                                              R"(","is_default":true})");
  // The key must not show up in the answer, although it is stored in full, as checked below.
  EXPECT_EQ(first.find(kKey), std::string::npos);
  auto r1 = J(first);
  const std::string id1 = r1["provider_id"].get<std::string>();
  EXPECT_EQ(r1["message"], "供应商「甲」创建成功，ID: " + id1);
  EXPECT_EQ(r1["success"], true);
  auto p1 = filestore::GetProvider(fs(), id1);
  ASSERT_TRUE(p1);
  // The type was not given, so this is the default. The provider is also active without having
  // been asked to be.
  EXPECT_EQ(p1->type, "openai_compatible");
  EXPECT_EQ(p1->apiKey, kKey);
  EXPECT_TRUE(p1->isActive);

  auto r2 = J(Run<CreateProviderTool>(R"({"name":"乙","type":"deepseek","base_url":"http://b","is_default":true})"));
  const std::string id2 = r2["provider_id"].get<std::string>();
  // At most one of the two is the default: creating the second with the flag takes it away from
  // the first.
  EXPECT_FALSE(filestore::GetProvider(fs(), id1)->isDefault);
  EXPECT_TRUE(filestore::GetProvider(fs(), id2)->isDefault);

  // The checks run in the order id, name, lookup, so a missing field is reported before an unknown
  // provider is.
  EXPECT_EQ(Run<AddModelTool>(R"({"name":"m"})"), R"({"error":"供应商ID不能为空"})");
  EXPECT_EQ(Run<AddModelTool>(R"({"provider_id":")" + id1 + R"("})"), R"({"error":"模型名称不能为空"})");
  EXPECT_EQ(Run<AddModelTool>(R"({"provider_id":"nope","name":"m"})"), R"({"error":"添加模型失败: provider not found: nope"})");
  EXPECT_EQ(Run<AddModelTool>(R"({"provider_id":")" + id1 + R"(","name":"gpt-x"})"),
            R"({"message":"模型「gpt-x」已添加到供应商 )" + id1 + R"(","success":true})");
  auto models = filestore::GetProviderModels(fs(), id1);
  ASSERT_EQ(models.size(), 1u);
  // Given no size, a model gets a context window of 65536, while its type stays empty instead of
  // being filled in.
  EXPECT_EQ(models[0].context_window, 65536);
  EXPECT_EQ(models[0].type, "");

  std::string list = Run<ListProvidersTool>("");
  EXPECT_EQ(list.find(kKey), std::string::npos);
  // The list leaves out ids as well as keys, so the provider id has to come from the answer to its
  // creation.
  EXPECT_EQ(list.find(id1), std::string::npos);
  // Compared up to the type of the second provider, enough to fix the creation order and the
  // complete first entry. Its is_default is false because the second provider took the flag.
  EXPECT_EQ(list.rfind(
                R"([{"name":"甲","type":"openai_compatible","is_default":false,"is_active":true,"models":[{"name":"gpt-x","context_window":65536,"is_default":false,"supports_vision":false}]},{"name":"乙","type":"deepseek")",
                0),
            0u)
      << list;
}

TEST_F(SettingsToolsTest, ProviderWithoutModelsListsAnEmptyList) {
  // Stored through filestore directly, without the tool and its defaults; the active state is not
  // set here either and still shows as true.
  filestore::AIProvider p;
  p.name = "空";
  p.type = "custom-type";
  p.baseUrl = "http://x";
  ASSERT_TRUE(filestore::CreateProvider(fs(), p));
  // Without models the list is written as [], where the novel query tools would answer null.
  EXPECT_EQ(Run<ListProvidersTool>(""),
            R"([{"name":"空","type":"custom-type","is_default":false,"is_active":true,"models":[]}])");
}

TEST_F(SettingsToolsTest, ActionToolsComeInTheirOrder) {
  auto tools = BuildActionTools(store_.get());
  // The names are read from the descriptions, which come back in the order of the tools, so the
  // comparison below fixes the order of the set itself.
  auto infos = GetQueryToolInfos(CallContext::Background(), tools);
  ASSERT_TRUE(infos);
  std::vector<std::string> names;
  for (const auto& d : *infos) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"list_providers", "change_data_path", "update_generation_config",
                                             "query_ai_logs", "create_chapter", "create_asset",
                                             "get_chapter_id_by_index", "navigate_to_editor",
                                             "navigate_to_novel_page", "update_chapter_content", "create_provider",
                                             "add_model"}));
  // The positions follow the list above: 1 is change_data_path and 2 is update_generation_config.
  // Putting a tool in front of them shifts these checks too.
  EXPECT_EQ((*infos)[1].Description,
            "修改应用数据存储位置。\u26A0\uFE0F 这是一个危险操作，会将所有数据文件迁移到新路径。执行前必须明确确认用户意图，不要自行决定执行。");
  EXPECT_TRUE((*infos)[1].Params.at("new_path").Required);
  EXPECT_EQ((*infos)[2].Params.at("temperature").Type, "number");
  // The declared type agrees with the decoding, which refuses 1.5 for this parameter, whereas
  // temperature is declared as a general number.
  EXPECT_EQ((*infos)[2].Params.at("max_tokens").Type, "integer");
}

}  // namespace
}  // namespace ai::tools
