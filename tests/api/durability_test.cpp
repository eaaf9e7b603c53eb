// Every write the editing API answers has reached the disk by the time of its answer: each file it
// renamed into place was synced before its rename, and each folder it renamed into, removed from
// or made a folder in was synced after. The steps run in order over one novel, each with the ids
// the steps before it made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/file_calls.h"
#include "support/http_client.h"
#include "support/test_app.h"
#include "util/json.h"

namespace {

using testing_support::FileCall;
using testing_support::FileCallRecorder;
using ::testing::IsEmpty;

struct Step {
  const char* name;
  const char* method;
  std::string path;  // "{novel}" and the like stand for the ids taken before
  std::string body;
  const char* take = nullptr;  // the name under which data.id of the answer is kept
};

std::string Fill(std::string text, const std::map<std::string, std::string>& ids) {
  for (const auto& [name, id] : ids) {
    const std::string key = "{" + name + "}";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + id.size())) {
      text.replace(at, key.size(), id);
    }
  }
  return text;
}

TEST(Durability, EveryAnsweredEditIsOnDiskAtItsAnswer) {
  const auto& app = testing_support::StartTestApp();
  testing_support::HttpClient client(app.base_url);
  const std::string n = "/api/novels/{novel}";
  const std::vector<Step> steps = {
      {"novel created", "POST", "/api/novels", R"({"title":"长路"})", "novel"},
      {"novel renamed", "PUT", n, R"({"title":"长路二"})"},
      {"volume created", "POST", n + "/volumes", R"({"title":"第二卷"})", "volume"},
      {"volume renamed", "PUT", n + "/volumes/{volume}", R"({"title":"卷二"})"},
      {"chapter created", "POST", n + "/chapters", R"({"title":"第一章","volume_id":"{volume}"})", "chapter"},
      {"chapter saved", "PUT", n + "/chapters/{chapter}", R"({"content":"渡口的雾。"})"},
      {"chapter saved again", "PUT", n + "/chapters/{chapter}", R"({"content":"渡口的雾散了。"})"},
      {"draft saved", "PUT", n + "/chapters/{chapter}/draft", R"({"content":"草稿"})"},
      {"draft removed", "DELETE", n + "/chapters/{chapter}/draft", ""},
      {"second chapter", "POST", n + "/chapters", R"({"title":"第二章","volume_id":"{volume}"})", "chapter2"},
      {"chapter moved", "PUT", n + "/chapters/{chapter2}/move-position", R"({"target_index":0})"},
      {"asset created", "POST", n + "/assets", R"({"type":"character","name":"林"})", "asset"},
      {"asset renamed", "PUT", n + "/assets/{asset}", R"({"name":"林舟"})"},
      {"asset's type changed", "PUT", n + "/assets/{asset}", R"({"type":"faction","name":"林舟"})"},
      {"asset deleted", "DELETE", n + "/assets/{asset}", ""},
      {"scene created", "POST", n + "/scenes", R"({"title":"渡口"})", "scene"},
      {"scene renamed", "PUT", n + "/scenes/{scene}", R"({"title":"雾中渡口"})"},
      {"scene deleted", "DELETE", n + "/scenes/{scene}", ""},
      {"text imported", "POST", n + "/chapters/import",
       R"({"content":"第一章 起\n山路。\n第二章 承\n水路。\n第三章 转\n夜路。"})"},
      {"conversation created", "POST", n + "/chat-sessions", R"({"title":"问路"})", "session"},
      {"conversation renamed", "PUT", n + "/chat-sessions/{session}", R"({"title":"再问路"})"},
      {"conversation deleted", "DELETE", n + "/chat-sessions/{session}", ""},
      {"chapter deleted", "DELETE", n + "/chapters/{chapter}", ""},
      {"volume deleted", "DELETE", n + "/volumes/{volume}", ""},
      {"generation settings saved", "PUT", "/api/settings/generation-config", R"({"temperature":0.5})"},
      {"novel deleted", "DELETE", n, ""},
  };
  std::map<std::string, std::string> ids;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    FileCallRecorder rec;
    auto r = client.Request(step.method, Fill(step.path, ids), Fill(step.body, ids),
                            {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // What the record shows at the answer: the change itself, and nothing a power cut could undo.
    size_t changes = 0;
    for (auto kind : {FileCall::Kind::kRename, FileCall::Kind::kUnlink, FileCall::Kind::kRmdir,
                      FileCall::Kind::kMkdir}) {
      changes += rec.Count(kind, app.data_dir);
    }
    EXPECT_GT(changes, 0u);
    EXPECT_THAT(rec.Unsynced(app.data_dir), IsEmpty());
    if (step.take) {
      auto v = util::json::Parse(r.body);
      ASSERT_TRUE(v) << r.body;
      ids[step.take] = (*v)["data"]["id"].get<std::string>();
    }
  }
}

}  // namespace
