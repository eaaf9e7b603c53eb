// The call-log browsing routes over HTTP, signed in through a fake user service.
#include <gtest/gtest.h>

#include <fstream>

#include "auth/http_client.h"
#include "auth/session.h"
#include "filestore/ailog.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "support/signed_in_app.h"
#include "util/id.h"
#include "util/json.h"
#include "api/app.h"
#include "ws/hub.h"
#include "support/test_app.h"

namespace {

// Writes log entries straight into the store with Log and reads them back over HTTP with Get, so
// the routes are tested against the real log files. The store can hold novels and global entries
// from elsewhere, so tests look for their own ids.
class AILogRoutesTest : public testing_support::SignedInAppTest {
 protected:
  AILogRoutesTest() : SignedInAppTest("logs") {}
  auth::ServiceResponse Get(const std::string& path) {
    // Static, so all requests of the fixture share one client.
    static const auth::HttpClient client(auth::ClientOptions{.total_timeout_ms = 30000});
    auth::HttpRequest r;
    r.url = app_->base_url + path;
    auto resp = client.Do(r);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message);
    // If the request itself fails, the failure is recorded and an empty response goes on to the
    // checks.
    auto out = resp.value_or(auth::ServiceResponse{});
    // Placed in the helper so that every answer read by these tests is checked for this text.
    EXPECT_EQ(out.body.find("acc-logs"), std::string::npos);
    return out;
  }
  static util::json::Value Body(const auth::ServiceResponse& r) {
    auto v = util::json::Parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v.value_or(nullptr);
  }
  // Returns the novel after the create, because the tests need its id for paths and log files.
  filestore::Novel NewNovel(const std::string& title) {
    filestore::Novel n;
    n.title = title;
    EXPECT_TRUE(filestore::CreateNovel(*fs_, n));
    return n;
  }
  // An empty novel_id writes to the global log, which the routes address as "__global__".
  void Log(const std::string& novel_id, filestore::AILogEntry e) {
    auto w = filestore::GetAILogger(*fs_, novel_id);
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_TRUE((*w)->Log(e));
  }
  std::vector<std::string> PageIDs(const std::string& path) {
    std::vector<std::string> ids;
    // The parsed body needs a name: looping over a part of a temporary would leave the loop with a
    // dangling reference.
    const auto body = Body(Get(path));
    for (const auto& e : body["data"]["logs"]) ids.push_back(e["id"]);
    return ids;
  }
};

TEST_F(AILogRoutesTest, SignInRequired) {
  testing_support::StartTestApp().app->Session()->Logout();
  // Neither "x" nor "y" exists, so getting 403 and not 404 shows that sign-in is checked before
  // the log is looked up.
  for (const char* path : {"/api/ai-logs/novels", "/api/ai-logs/novels/x/logs", "/api/ai-logs/novels/x/logs/y"}) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, R"({"code":403,"message":"authentication required"})") << path;
  }
}

TEST_F(AILogRoutesTest, PagesNewestFirst) {
  auto n = NewNovel("分页");
  // Written oldest first, so e45 is the newest entry.
  for (int i = 1; i <= 45; ++i) {
    filestore::AILogEntry e;
    e.id = "e" + std::to_string(i);
    Log(n.id, e);
  }
  const std::string base = "/api/ai-logs/novels/" + n.id + "/logs";
  auto b = Body(Get(base + "?page=3&page_size=20"));
  EXPECT_EQ(b["code"], 0);
  EXPECT_EQ(b["message"], "ok");
  EXPECT_EQ(b["data"]["total"], 45);
  EXPECT_EQ(b["data"]["page"], 3);
  EXPECT_EQ(b["data"]["size"], 20);
  // Pages one and two take the 40 newest entries, e45 down to e6, which leaves five for the third.
  EXPECT_EQ(PageIDs(base + "?page=3&page_size=20"), (std::vector<std::string>{"e5", "e4", "e3", "e2", "e1"}));
  EXPECT_EQ(PageIDs(base + "?page_size=2"), (std::vector<std::string>{"e45", "e44"}));

  struct Case {
    std::string query;
    int page;
    int size;
  };
  // A value out of range or not a whole number falls back on its own: page to 1, size to 20. So
  // page=-1 with page_size=100 keeps the 100, while 101 is too large. In a query "%2B2" decodes to
  // "+2" and is read as 2, but a bare "+" decodes to a space, and that value falls back to 1.
  const Case cases[] = {{"", 1, 20},          {"?page_size=0", 1, 20}, {"?page_size=101", 1, 20},
                        {"?page_size=x", 1, 20}, {"?page=0", 1, 20},   {"?page=-1&page_size=100", 1, 100},
                        {"?page=2.5", 1, 20},    {"?page=%2B2&page_size=1", 2, 1}, {"?page=+2", 1, 20}};
  for (const auto& c : cases) {
    auto d = Body(Get(base + c.query))["data"];
    EXPECT_EQ(d["page"], c.page) << c.query;
    EXPECT_EQ(d["size"], c.size) << c.query;
  }
  EXPECT_EQ(PageIDs(base + "?page=%2B2&page_size=1"), (std::vector<std::string>{"e44"}));

  // A novel without a log: no entries, total 0.
  auto none = Body(Get("/api/ai-logs/novels/no-such-novel/logs"));
  EXPECT_EQ(none["data"]["logs"], util::json::Value::array());
  EXPECT_EQ(none["data"]["total"], 0);
}

TEST_F(AILogRoutesTest, EntryAnswerForm) {
  auto n = NewNovel("条目");
  filestore::AILogEntry e;
  e.id = "entry-" + util::GenerateID();
  e.novel_id = n.id;
  // 1700000045 is 22:14:05 UTC on 14 November 2023. Eight hours east that is 06:14:05 on the 15th,
  // and the answer drops the fraction of a second.
  e.timestamp = util::Time::FromUnix(1700000000 + 45, 678000000, 8 * 3600);
  e.provider_id = "p";
  e.model = "m";
  e.request.options.temperature = 0.7;
  e.response.content = "<ok>";
  e.response.done = true;
  e.response.prompt_tokens = 10;
  e.response.prompt_tokens_cached = 4;
  // Set here but expected to be absent from the answer.
  e.response.cache_hit_rate = 40;
  e.metadata.source_type = "chat_agent";
  Log(n.id, e);

  auto r = Get("/api/ai-logs/novels/" + n.id + "/logs/" + e.id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"code":0,"message":"ok","data":{"id":")" + e.id + R"(","novel_id":")" + n.id +
                        R"(","timestamp":"2023-11-15T06:14:05+08:00","provider_id":"p","model":"m",)"
                        R"("request":{"messages":[],"options":{"temperature":0.7}},)"
                        R"("response":{"content":"\u003cok\u003e","done":true,"prompt_tokens":10,)"
                        R"("prompt_tokens_cached":4},"metadata":{"source_type":"chat_agent"}}})");

  auto missing = Get("/api/ai-logs/novels/" + n.id + "/logs/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":-1,"message":"log entry not found"})");
  // A missing entry and a missing log are both 404, but their messages differ.
  auto no_log = Get("/api/ai-logs/novels/no-such-novel/logs/x");
  EXPECT_EQ(no_log.status, 404);
  EXPECT_EQ(no_log.body, R"({"code":-1,"message":"log file not found"})");
}

TEST_F(AILogRoutesTest, GlobalLogAndTheListOfLogs) {
  auto with = NewNovel("有日志");
  auto empty = NewNovel("空日志");
  filestore::AILogEntry e;
  e.id = "g-" + util::GenerateID();
  Log("", e);
  Log(with.id, {});
  // The temporary stream creates the file and closes it at the end of the statement, leaving a log
  // with no entries.
  std::ofstream(filestore::GetAILogsPath(*fs_, empty.id));  // an empty log

  // A page of one holds the newest entry, so this works even if the global log already had others.
  auto page = Body(Get("/api/ai-logs/novels/__global__/logs?page_size=1"));
  ASSERT_EQ(page["data"]["logs"].size(), 1u);
  EXPECT_EQ(page["data"]["logs"][0]["id"], e.id);
  // The entry was logged without a novel, and the field is left out, not sent empty.
  EXPECT_FALSE(page["data"]["logs"][0].contains("novel_id"));
  EXPECT_EQ(Get("/api/ai-logs/novels/__global__/logs/" + e.id).status, 200);

  auto list = Body(Get("/api/ai-logs/novels"));
  EXPECT_EQ(list["code"], 0);
  EXPECT_EQ(list["message"], "ok");
  const auto& rows = list["data"];
  ASSERT_FALSE(rows.empty());
  // The global log is listed last, after the novels.
  EXPECT_EQ(rows.back()["id"], "__global__");
  EXPECT_EQ(rows.back()["title"], "通用对话");
  bool saw_with = false;
  for (const auto& row : rows) {
    // A novel whose log file is empty must not be listed.
    EXPECT_NE(row["id"], empty.id);
    if (row["id"] == with.id) {
      saw_with = true;
      EXPECT_EQ(row["title"], "有日志");
      EXPECT_EQ(row["log_count"], 1);
      EXPECT_GT(row["file_size"].get<int64_t>(), 0);
      // The time must parse and carry no fraction of a second.
      EXPECT_TRUE(util::Time::Parse(row["last_call_time"].get<std::string>()).has_value());
      EXPECT_EQ(row["last_call_time"].get<std::string>().find('.'), std::string::npos);
    }
  }
  EXPECT_TRUE(saw_with);
}

}  // namespace
