/*
 * Gives editing tests a client for the running test server, with helpers that send JSON and hand
 * back parsed replies. Tests normally go through HTTP, while Store and SignIn reach into the
 * application's own store and session for what a request cannot set up.
 */
#pragma once
// HTTP tests of the editing API against the real server of the test process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/hooks.h"
#include "auth/session.h"
#include "filestore/store.h"
#include "support/http_client.h"
#include "support/test_app.h"
#include "util/fileio.h"
#include "util/json.h"
#include "api/app.h"
#include "ws/hub.h"

namespace editing_test {

using util::json::Value;

struct Reply {
  long status = 0;
  Value json;
  std::string body;
};

class EditingAPITest : public ::testing::Test {
 protected:
  EditingAPITest() : app_(testing_support::StartTestApp()), client_(app_.base_url) {}

  // A body that is not JSON leaves json null, with the raw text still in body for failure
  // messages.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = client_.Request(method, path, body, {{"Content-Type", "application/json"}});
    Reply out;
    out.status = r.status;
    out.body = r.body;
    auto v = util::json::Parse(r.body);
    if (v) out.json = *v;
    return out;
  }
  std::string NewNovel(const std::string& body = "{}") {
    auto r = Call("POST", "/api/novels", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json["data"]["id"].get<std::string>();
  }
  Value NewChapter(const std::string& novel, const std::string& body) {
    auto r = Call("POST", "/api/novels/" + novel + "/chapters", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json["data"];
  }
  // Signs the writer in with a session file that stays valid for hours.
  void SignIn() {
    auto exp = util::Time::Now().AddSeconds(6 * 3600);
    std::string file = std::string("{\"access_token\":\"acc\",\"refresh_token\":\"ref\",\"expires_at\":\"") +
                       exp.FormatNano() +
                       "\",\"user\":{\"id\":\"u-1\",\"username\":\"writer\",\"nickname\":\"w\",\"email\":\"w@x\","
                       "\"avatar_url\":\"\",\"is_active\":true,\"created_at\":\"2024-01-02T03:04:05Z\"}}";
    // The file has to be in place before Load reads it. A failed ASSERT leaves just this method,
    // so the calling test runs on.
    ASSERT_TRUE(util::WriteFileAtomic(app_.data_dir + "/auth_session.json", file, 0600));
    auto s = testing_support::StartTestApp().app->Session();
    ASSERT_TRUE(s);
    s->Load();
    ASSERT_TRUE(s->IsLoggedIn());
  }
  filestore::FileStore& Store() { return *app_.store; }

  // Declared before client_ because members are initialised in this order and client_ needs its
  // base_url.
  const testing_support::TestApp& app_;
  testing_support::HttpClient client_;
};

}  // namespace editing_test
