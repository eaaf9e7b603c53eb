// The provider and model management routes over HTTP, signed in through a fake user service.
#include <gtest/gtest.h>

#include "auth/http_client.h"
#include "auth/session.h"
#include "filestore/providers.h"
#include "filestore/store.h"
#include "support/fake_provider.h"
#include "support/signed_in_app.h"
#include "util/json.h"
#include "util/json_depth.h"
#include "api/app.h"
#include "ws/hub.h"
#include "support/test_app.h"

namespace {

using testing_support::ChatScript;
using util::json::Value;

// Drives the provider and model routes through Call and checks both sides of each change: the HTTP
// answer through Body or DataText, and the saved record through Stored or the filestore functions.
// The store belongs to the test app and may hold providers that a test did not make, so the tests
// look their own up by id. added_ brackets every test: it notes the store in SetUp, and TearDown
// has it remove what was added.
class AIProviderRoutesTest : public testing_support::SignedInAppTest {
 protected:
  AIProviderRoutesTest() : SignedInAppTest("prov") {}
  void SetUp() override {
    // Must come before any test body creates a provider. The store is taken from StartTestApp
    // because the base SetUp has not run yet.
    added_.Note(*testing_support::StartTestApp().store);
    // A fatal failure inside a called function only returns from that function; the wrapper makes
    // this SetUp stop as well.
    ASSERT_NO_FATAL_FAILURE(SignedInAppTest::SetUp());
  }
  void TearDown() override {
    // Goes first because it works on fs_, which belongs to the base fixture that is torn down
    // next.
    added_.Remove(*fs_);
    SignedInAppTest::TearDown();
  }
  // The answer's "data" in the order the server wrote it.
  static std::string DataText(const auth::ServiceResponse& r) {
    // ParseOrdered, unlike the Parse used in Body, keeps the members in the order received, so
    // comparing the dumped text also pins the field order.
    auto v = util::json::ParseOrdered(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? util::json::Dump((*v)["data"]) : "";
  }
  // A body that does not parse fails the test without ending it, and null is returned in its
  // place.
  static Value Body(const auth::ServiceResponse& r) {
    auto v = util::json::Parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v.value_or(nullptr);
  }
  // Creates a provider through the route and gives its answer's data.
  Value Create(const std::string& json) {
    // The status check is an EXPECT because gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    auto r = Call("POST", "/api/ai/providers", json);
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r)["data"];
  }
  // Reads the store directly, past the masking done by the routes, so apiKey is the real key here.
  // value() throws if the lookup gives nothing.
  filestore::AIProvider Stored(const std::string& id) { return filestore::GetProvider(*fs_, id).value(); }

  testing_support::AddedProviders added_;
};

TEST_F(AIProviderRoutesTest, ChangesNeedSignInAndListsDoNot) {
  auto p = Create(R"({"name":"开放","type":"custom","api_key":"sk-1"})");
  // Creating the provider needs the session, so the logout can only come after it.
  testing_support::StartTestApp().app->Session()->Logout();
  const std::string id = p["id"];
  // The model "m" was never added. A signed-in change to an unknown model answers 500, so a 403
  // here shows that sign-in is checked before the lookup.
  const std::pair<const char*, std::string> closed[] = {
      {"POST", "/api/ai/providers"},
      {"PUT", "/api/ai/providers/" + id},
      {"DELETE", "/api/ai/providers/" + id},
      {"POST", "/api/ai/providers/" + id + "/test"},
      {"GET", "/api/ai/providers/" + id + "/remote-models"},
      {"POST", "/api/ai/providers/" + id + "/models"},
      {"PUT", "/api/ai/providers/" + id + "/models/m"},
      {"DELETE", "/api/ai/providers/" + id + "/models/m"},
      {"POST", "/api/ai/providers/" + id + "/remote-models"},
  };
  for (const auto& [method, path] : closed) {
    auto r = Call(method, path, "{}");
    EXPECT_EQ(r.status, 403) << method << " " << path;
  }
  auto list = Call("GET", "/api/ai/providers");
  ASSERT_EQ(list.status, 200);
  // The list stays open to signed-out callers, which is why the key must not appear anywhere in
  // its text.
  EXPECT_EQ(list.body.find("sk-1"), std::string::npos);
  EXPECT_EQ(Call("GET", "/api/ai/providers/" + id + "/models").status, 200);
}

TEST_F(AIProviderRoutesTest, CreateMasksTheKeyAndForcesActive) {
  // The request asks for "is_active":false, yet the answer and the stored record are both expected
  // to be active.
  auto created =
      Call("POST", "/api/ai/providers",
           R"({"name":"甲","type":"custom","base_url":"http://127.0.0.1:9/v1","api_key":"sk-secret",)"
           R"("is_active":false})");
  const std::string id = Body(created)["data"]["id"];
  EXPECT_FALSE(id.empty());
  // Compares the whole data text, so a field that is added, dropped or moved in the answer fails
  // here.
  EXPECT_EQ(DataText(created),
            R"({"id":")" + id +
                R"(","name":"甲","type":"custom","base_url":"http://127.0.0.1:9/v1","api_key":"****",)"
                R"("is_default":false,"is_active":true,"models":[]})");
  EXPECT_TRUE(Stored(id).isActive);
  // Only the answer is masked; the store keeps the key that was sent.
  EXPECT_EQ(Stored(id).apiKey, "sk-secret");
  // Without a key the field is "" and not "****", so a client can tell an unset key from a hidden
  // one.
  EXPECT_EQ(Create(R"({"name":"乙","type":"custom"})")["api_key"], "");

  auto list = Body(Call("GET", "/api/ai/providers"));
  EXPECT_EQ(list["code"], 0);
  EXPECT_EQ(list["message"], "success");
  bool seen = false;
  for (const auto& p : list["data"]) {
    // Other providers may be listed too, so the new one is searched for and seen proves that it
    // was found.
    if (p["id"] != id) continue;
    seen = true;
    EXPECT_EQ(p["api_key"], "****");
  }
  EXPECT_TRUE(seen);

  // A field of the wrong type is refused on create, and so is an empty body.
  auto bad = Call("POST", "/api/ai/providers", R"({"name":5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Body(bad)["code"], -1);
  EXPECT_EQ(Call("POST", "/api/ai/providers", "").status, 400);
}

TEST_F(AIProviderRoutesTest, UpdateKeepsAMaskedOrEmptyKey) {
  const std::string id = Create(R"({"name":"甲","type":"custom","api_key":"sk-old"})")["id"];
  // The cases run in order against one provider, each starting from the key the last one left. The
  // "sk-new" row has to stay last, since the rows above it expect "sk-old". A number as api_key is
  // ignored and does not fail the request.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"api_key":"****"})", "sk-old"},   {R"({"api_key":""})", "sk-old"},
      {R"({"api_key":5})", "sk-old"},        {R"({"name":"改名"})", "sk-old"},
      {R"({"api_key":"sk-new"})", "sk-new"},
  };
  for (const auto& [body, want] : cases) {
    auto r = Call("PUT", "/api/ai/providers/" + id, body);
    ASSERT_EQ(r.status, 200) << body << r.body;
    // The key is never empty in these cases, so each answer shows the mask, whether or not the key
    // changed.
    EXPECT_EQ(Body(r)["data"]["api_key"], "****") << body;
    EXPECT_EQ(Stored(id).apiKey, want) << body;
  }
  // The rename came one case before the key change, so this also shows that an update leaves
  // unnamed fields alone.
  EXPECT_EQ(Stored(id).name, "改名");

  // An unknown id on update is a 500 with the id in its message, while the connection test route
  // answers 404 for the same mistake.
  auto missing = Call("PUT", "/api/ai/providers/no-such", R"({"name":"x"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"({"code":-1,"message":"provider not found: no-such"})");
  // Valid JSON is not enough: the body must be an object.
  EXPECT_EQ(Call("PUT", "/api/ai/providers/" + id, "[1]").status, 400);
}

// A body nested past the reader's bound is the route's bad body; one level less is read as usual.
TEST_F(AIProviderRoutesTest, BodiesNestedPastTheBoundAreBadBodies) {
  const std::string id = Create(R"({"name":"N","type":"custom"})")["id"];
  auto added = Call("POST", "/api/ai/providers/" + id + "/models", R"({"name":"m-1"})");
  const std::string mid = Body(added)["data"]["id"];
  // {"name":"n","x": <depth - 1 more levels>}: `depth` levels in all.
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 1; i < depth; ++i) {
      open += i % 2 ? "[" : R"({"a":)";
      // Closers go in at the front so that they mirror the openers. For depth 3, open is [{"a":
      // and close is }], giving {"name":"n","x":[{"a":1}]}, which is three levels with the outer
      // object.
      close.insert(0, i % 2 ? "]" : "}");
    }
    return R"({"name":"n","x":)" + open + "1" + close + "}";
  };
  struct Route {
    std::string method, path;
  } routes[] = {{"PUT", "/api/ai/providers/" + id}, {"PUT", "/api/ai/providers/" + id + "/models/" + mid}};
  // Both sides of the bound are tried on each route: kMaxDepth levels pass and one more is
  // refused. Using the constant keeps the test in step if the bound changes.
  for (const auto& route : routes) {
    auto under = Call(route.method, route.path, nested(util::json::kMaxDepth));
    EXPECT_EQ(under.status, 200) << route.path << " " << under.body;
    auto over = Call(route.method, route.path, nested(util::json::kMaxDepth + 1));
    EXPECT_EQ(over.status, 400) << route.path << " " << over.body;
    EXPECT_EQ(Body(over)["code"], -1) << over.body;
  }
  // 100,000 levels in a chat message's extra.
  std::string deep = R"({"messages":[{"role":"user","content":"x","extra":)";
  for (int i = 0; i < 100000; ++i) deep += "[";
  // The tail closes the message, the messages array and the body, so the text is balanced and its
  // nesting is what sets it apart.
  deep += std::string(100000, ']') + "}]}";
  auto chat = Call("POST", "/api/ai/chat", deep);
  EXPECT_EQ(chat.status, 400) << chat.body;
  // A reader that recursed once per level could exhaust the stack and take the process down with
  // it, so a later request has to succeed too.
  EXPECT_EQ(Call("GET", "/api/ai/providers").status, 200) << "the server still answers";
}

// Setting "is_default":false on the default provider is accepted but changes nothing. The mark
// leaves a provider when another one is set to true.
TEST_F(AIProviderRoutesTest, DefaultMarkMovesOnlyWhenSetTrue) {
  const std::string a = Create(R"({"name":"A","type":"custom","is_default":true})")["id"];
  const std::string b = Create(R"({"name":"B","type":"custom"})")["id"];
  ASSERT_TRUE(Stored(a).isDefault);
  ASSERT_EQ(Call("PUT", "/api/ai/providers/" + a, R"({"is_default":false})").status, 200);
  EXPECT_TRUE(Stored(a).isDefault);
  // Both flags go in one request: a provider can become the default while it is being made
  // inactive.
  auto r = Call("PUT", "/api/ai/providers/" + b, R"({"is_default":true,"is_active":false})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Body(r)["data"]["is_default"], true);
  EXPECT_EQ(Body(r)["data"]["is_active"], false);
  // Walks the whole store, not just A and B, so a default mark left on any other provider fails as
  // well.
  for (const auto& p : filestore::ListProviders(*fs_)) EXPECT_EQ(p.isDefault, p.id == b) << p.name;
}

TEST_F(AIProviderRoutesTest, ModelsAddChangeAndDelete) {
  const std::string id = Create(R"({"name":"M","type":"custom"})")["id"];
  const std::string base = "/api/ai/providers/" + id + "/models";
  auto added = Call("POST", base, R"({"name":"m-1","context_window":8000,"supports_vision":true})");
  const std::string mid = Body(added)["data"]["id"];
  // The request gives no type, and "chat" is filled in.
  EXPECT_EQ(DataText(added), R"({"id":")" + mid +
                                 R"(","name":"m-1","context_window":8000,"is_default":false,)"
                                 R"("supports_vision":true,"type":"chat"})");

  auto changed = Call("PUT", base + "/" + mid, R"({"context_window":128000})");
  EXPECT_EQ(Body(changed)["data"]["context_window"], 128000);
  // The context window is a string here, so it is skipped and 128000 stays, while the valid type
  // in the same body is still applied.
  Call("PUT", base + "/" + mid, R"({"context_window":"64000","type":"embedding"})");
  auto m = filestore::GetModel(*fs_, id, mid).value();
  EXPECT_EQ(m.context_window, 128000);
  EXPECT_EQ(m.type, "embedding");

  auto list = Body(Call("GET", base));
  EXPECT_EQ(list["data"].size(), 1u);
  // Listing the models of an unknown provider gives an empty list, whereas adding one to it fails
  // with 500.
  EXPECT_EQ(util::json::Dump(Body(Call("GET", "/api/ai/providers/no-such/models"))["data"]), "[]");

  auto missing = Call("PUT", base + "/no-model", R"({"name":"x"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(Body(missing)["message"], "model not found: no-model");
  EXPECT_EQ(Call("POST", "/api/ai/providers/no-such/models", R"({"name":"x"})").status, 500);
  EXPECT_EQ(Call("POST", base, R"({"name":["x"]})").status, 400);

  EXPECT_EQ(Call("DELETE", base + "/" + mid).body, R"({"code":0,"message":"success"})");
  // Deleting is not idempotent: the second delete of the same model, and later of the same
  // provider, is an error.
  EXPECT_EQ(Call("DELETE", base + "/" + mid).status, 500);
  EXPECT_EQ(Call("DELETE", "/api/ai/providers/" + id).body, R"({"code":0,"message":"success"})");
  EXPECT_EQ(Call("DELETE", "/api/ai/providers/" + id).status, 500);
}

TEST_F(AIProviderRoutesTest, AddRemoteModelsSkipsKnownNamesOnly) {
  const std::string id = Create(R"({"name":"R","type":"custom"})")["id"];
  ASSERT_EQ(Call("POST", "/api/ai/providers/" + id + "/models", R"({"name":"known"})").status, 200);
  const std::string path = "/api/ai/providers/" + id + "/remote-models";

  // Names are compared with the models stored before the request, not with each other. Of the four
  // names "known" is dropped and both copies of "new-a" stay, so three are added.
  auto r = Call("POST", path, R"({"models":["known","new-a","new-a","new-b"]})");
  EXPECT_EQ(r.body, R"({"code":0,"data":{"added":3},"message":"success"})");
  std::vector<std::string> names;
  for (const auto& m : filestore::GetProviderModels(*fs_, id)) {
    names.push_back(m.name);
    EXPECT_EQ(m.type, "chat");
    EXPECT_FALSE(m.id.empty());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"known", "new-a", "new-a", "new-b"}));

  // With nothing left to add the answer is still code 0, but with its own message.
  EXPECT_EQ(Call("POST", path, R"({"models":["known"]})").body,
            R"({"code":0,"data":{"added":0},"message":"所有模型已存在"})");
  // An empty list ends the same way even for a provider that does not exist. The missing provider
  // only shows once there is a name to add, as the next request does.
  EXPECT_EQ(Call("POST", "/api/ai/providers/ghost/remote-models", R"({"models":[]})").body,
            R"({"code":0,"data":{"added":0},"message":"所有模型已存在"})");
  auto ghost = Call("POST", "/api/ai/providers/ghost/remote-models", R"({"models":["x"]})");
  EXPECT_EQ(ghost.status, 500);
  EXPECT_EQ(ghost.body, R"({"code":-1,"message":"provider not found: ghost"})");
  EXPECT_EQ(Call("POST", path, R"({"models":"x"})").status, 400);
}

TEST_F(AIProviderRoutesTest, ConnectionTestUsesTheCurrentKey) {
  testing_support::FakeProvider model;
  // Any chat request that no queued script accepts gets this 401, which is how "sk-bad" is turned
  // down.
  model.SetDefault(ChatScript().Status(401, R"({"error":{"message":"invalid api key"}})"));
  auto accepts_good_key = [](const testing_support::ProviderRequest& r) {
    return r.Header("Authorization").value_or("") == "Bearer sk-good";
  };
  // Queued before the first test, yet the bad key must not use it up: the condition holds it back
  // until a request carries "sk-good".
  model.EnqueueIf(accepts_good_key, ChatScript().Text("hello"));
  const std::string id = Create(R"({"name":"T","type":"custom","base_url":")" + model.BaseURL() +
                                R"(","api_key":"sk-bad"})")["id"];
  const std::string path = "/api/ai/providers/" + id + "/test";

  // A failed connection is reported in the body: the HTTP status stays 200 and code is -1.
  auto failed = Call("POST", path);
  EXPECT_EQ(failed.status, 200);
  auto fb = Body(failed);
  EXPECT_EQ(fb["code"], -1);
  EXPECT_TRUE(fb["message"].get<std::string>().starts_with("连接失败: ")) << failed.body;
  // The failure message must not repeat the key that was tried.
  EXPECT_EQ(failed.body.find("sk-bad"), std::string::npos);
  // Without models the test names "gpt-3.5-turbo".
  ASSERT_FALSE(model.ChatRequests().empty());
  EXPECT_EQ(model.ChatRequests().back().json["model"], "gpt-3.5-turbo");

  // A fixed key is used at once, for the same model.
  ASSERT_EQ(Call("PUT", "/api/ai/providers/" + id, R"({"api_key":"sk-good"})").status, 200);
  EXPECT_EQ(Call("POST", path).body, R"({"code":0,"message":"连接成功"})");
  EXPECT_EQ(model.ChatRequests().back().json["model"], "gpt-3.5-turbo");

  // With models, the default one is tested.
  model.EnqueueIf(accepts_good_key, ChatScript().Text("hello"));
  // The default model is added second, so picking "m-b" shows that the mark decides and not the
  // position.
  ASSERT_EQ(Call("POST", "/api/ai/providers/" + id + "/models", R"({"name":"m-a"})").status, 200);
  ASSERT_EQ(Call("POST", "/api/ai/providers/" + id + "/models", R"({"name":"m-b","is_default":true})").status,
            200);
  EXPECT_EQ(Call("POST", path).body, R"({"code":0,"message":"连接成功"})");
  EXPECT_EQ(model.ChatRequests().back().json["model"], "m-b");

  auto missing = Call("POST", "/api/ai/providers/no-such/test");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":-1,"message":"AI供应商不存在"})");
}

TEST_F(AIProviderRoutesTest, RemoteModelsSplitNewFromKnown) {
  testing_support::FakeProvider model;
  model.SetModels({"gpt-x", "known", "gpt-y"});
  // A slash is put after the base URL, and the listing must still arrive at "/models": at(0)
  // further down throws if no such request was recorded.
  const std::string id = Create(R"({"name":"L","type":"custom","base_url":")" + model.BaseURL() +
                                R"(/","api_key":"sk-list"})")["id"];
  ASSERT_EQ(Call("POST", "/api/ai/providers/" + id + "/models", R"({"name":"known"})").status, 200);
  const std::string path = "/api/ai/providers/" + id + "/remote-models";

  auto r = Call("GET", path);
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = Body(r);
  EXPECT_EQ(b["code"], 0);
  // The remote names keep the provider's order, and "new" is the same list without the stored
  // names. "new" holds plain names, while "existing" holds model objects.
  EXPECT_EQ(util::json::Dump(b["data"]["remote"]), R"(["gpt-x","known","gpt-y"])");
  EXPECT_EQ(util::json::Dump(b["data"]["new"]), R"(["gpt-x","gpt-y"])");
  ASSERT_EQ(b["data"]["existing"].size(), 1u);
  EXPECT_EQ(b["data"]["existing"][0]["name"], "known");
  EXPECT_EQ(model.Requests("/models").at(0).Header("Authorization"), "Bearer sk-list");

  // Every remote id known: "new" is null, not an empty list.
  model.SetModels({"known"});
  EXPECT_TRUE(Body(Call("GET", path))["data"]["new"].is_null());
  // With no remote models the two lists differ: "remote" is an empty array but "new" is null.
  model.SetModels({});
  auto none = Body(Call("GET", path))["data"];
  EXPECT_EQ(util::json::Dump(none["remote"]), "[]");
  EXPECT_TRUE(none["new"].is_null());

  // An error from the provider is passed on as status 200 with code -1, as in the connection test.
  // A provider id that is not stored is a real 404.
  model.SetModelsReply(401, R"({"error":{"message":"bad key"}})");
  auto failed = Call("GET", path);
  EXPECT_EQ(failed.status, 200);
  EXPECT_TRUE(Body(failed)["message"].get<std::string>().starts_with("获取模型列表失败: ")) << failed.body;
  EXPECT_EQ(Body(failed)["code"], -1);

  EXPECT_EQ(Call("GET", "/api/ai/providers/no-such/remote-models").status, 404);
}

}  // namespace
