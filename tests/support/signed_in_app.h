#pragma once
// Fixtures of the API tests that talk to the test application over HTTP as a signed-in writer,
// and of those whose model calls go to a fake provider registered in the app's store. Header
// only: the API test program links the whole back end.
//
//   class MyTest : public testing_support::FakeProviderAppTest {
//    protected:
//     MyTest() : FakeProviderAppTest("my", {.api_key = "sk-my"}) {}
//   };
//   TEST_F(MyTest, X) { model_.Enqueue(...); Call("POST", "/api/...", body); ... }
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/app.h"
#include "auth/session.h"
#include "filestore/providers.h"
#include "filestore/store.h"
#include "support/app_call.h"
#include "support/fake_provider.h"
#include "support/fake_user_service.h"
#include "support/test_app.h"
#include "util/json.h"

namespace testing_support {

// The providers in a store when Note() ran; Remove() deletes every provider added since (and
// nothing when Note() never ran).
class AddedProviders {
 public:
  void Note(filestore::FileStore& fs) {
    before_.clear();
    for (const auto& p : filestore::ListProviders(fs)) before_.insert(p.id);
    noted_ = true;
  }
  void Remove(filestore::FileStore& fs) const {
    if (!noted_) return;
    for (const auto& p : filestore::ListProviders(fs)) {
      if (!before_.count(p.id)) {
        EXPECT_TRUE(filestore::DeleteProvider(fs, p.id));
      }
    }
  }

 private:
  std::set<std::string> before_;
  bool noted_ = false;
};

// The provider "fake" (of type "custom") that a test registers for its fake provider, with one
// chat model.
struct FakeProviderSetup {
  std::string api_key;
  bool is_default = false;
  bool is_active = false;
  std::string model = "fake-model";
  bool model_is_default = false;
};

// Registers the provider at `fake` and gives its id in `*id` (use under ASSERT_NO_FATAL_FAILURE).
inline void AddFakeProvider(filestore::FileStore& fs, const FakeProvider& fake, const FakeProviderSetup& setup,
                            std::string* id) {
  filestore::AIProvider p;
  p.name = "fake";
  p.type = "custom";
  p.baseUrl = fake.BaseURL();
  p.apiKey = setup.api_key;
  p.isDefault = setup.is_default;
  p.isActive = setup.is_active;
  ASSERT_TRUE(filestore::CreateProvider(fs, p));
  *id = p.id;
  filestore::AIModel m;
  m.name = setup.model;
  m.type = "chat";
  m.is_default = setup.model_is_default;
  ASSERT_TRUE(filestore::AddModel(fs, p.id, m));
}

// The test application with the writer signed in through a fake user service for each test
// (tokens "acc-<tag>" and "ref-<tag>"), signed out afterwards, the session then pointing at a
// port where nothing listens.
class SignedInAppTest : public ::testing::Test {
 protected:
  explicit SignedInAppTest(std::string tag) : tag_(std::move(tag)) {}

  void SetUp() override {
    app_ = &StartTestApp();
    fs_ = app_->store;
    app_->app->ReplaceSession(svc_.BaseURL());
    FakeReply login;
    login.body = FakeUserService::TokenAnswer("acc-" + tag_, "ref-" + tag_, 3600);
    svc_.Reply("POST", "/api/v1/auth/login", login);
    FakeReply ok;
    ok.body = R"({"code":0})";
    svc_.Reply("POST", "/api/v1/auth/logout", ok);
    ASSERT_TRUE(app_->app->Session()->Login("writer", "pw"));
  }
  void TearDown() override {
    if (auto s = app_->app->Session()) s->Logout();
    app_->app->ReplaceSession("http://127.0.0.1:" + std::to_string(UnusedPort()));
  }

  // One request to the app, with the body as JSON (none for GET); a failed transfer fails the test.
  auth::ServiceResponse Call(const std::string& method, const std::string& path, std::string body = {}) {
    return CallApp(*app_, method, path, std::move(body));
  }
  // The JSON of each "data: " frame of an event-stream answer.
  static std::vector<util::json::Value> Events(const std::string& body) {
    std::vector<util::json::Value> out;
    size_t pos = 0;
    while ((pos = body.find("data: ", pos)) != std::string::npos) {
      size_t end = body.find("\n\n", pos);
      auto v = util::json::Parse(body.substr(pos + 6, end - pos - 6));
      EXPECT_TRUE(v.has_value());
      if (v) out.push_back(*v);
      pos = end;
    }
    return out;
  }

  const TestApp* app_ = nullptr;
  filestore::FileStore* fs_ = nullptr;
  FakeUserService svc_;

 private:
  std::string tag_;
};

// The same with a fake provider (model_) registered as provider_id_ for each test; every
// provider the test adds is removed afterwards.
class FakeProviderAppTest : public SignedInAppTest {
 protected:
  FakeProviderAppTest(std::string tag, FakeProviderSetup setup)
      : SignedInAppTest(std::move(tag)), setup_(std::move(setup)) {}

  void SetUp() override {
    added_.Note(*StartTestApp().store);
    ASSERT_NO_FATAL_FAILURE(SignedInAppTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(AddFakeProvider(*fs_, model_, setup_, &provider_id_));
  }
  void TearDown() override {
    added_.Remove(*fs_);
    SignedInAppTest::TearDown();
  }

  FakeProvider model_;
  std::string provider_id_;

 private:
  FakeProviderSetup setup_;
  AddedProviders added_;
};

}  // namespace testing_support
