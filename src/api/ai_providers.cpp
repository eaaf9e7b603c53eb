// The routes under /api/ai: provider and model management, the asset generation streams (and the
// free chat stream, registered from api/ai_chat.cpp). API keys never leave in the clear: every
// answer shows "****" for a stored key and "" for none, and a masked key sent back keeps the stored one.
#include <chrono>
#include <set>

#include "ai/model/chat_model.h"
#include "api/ai_chat.h"
#include "api/app.h"
#include "api/ai_common.h"
#include "api/asset_generation.h"
#include "api/chapter_response.h"
#include "api/routes.h"
#include "filestore/novels.h"
#include "filestore/providers.h"
#include "filestore/store.h"
#include "middleware/errors.h"
#include "util/json.h"
#include "ai/services.h"

namespace api {
namespace {

using util::json::Ordered;
using util::json::Value;


// Insertion order is the order of the keys in the answer, so moving these lines changes the
// output.
Ordered modelToResponse(const filestore::AIModel& m) {
  Ordered o = Ordered::object();
  o["id"] = m.id;
  o["name"] = m.name;
  o["context_window"] = m.context_window;
  o["is_default"] = m.is_default;
  o["supports_vision"] = m.supports_vision;
  o["type"] = m.type;
  return o;
}

Ordered modelsToResponse(const std::vector<filestore::AIModel>& models) {
  Ordered list = Ordered::array();
  for (const auto& m : models) list.push_back(modelToResponse(m));
  return list;
}

// Each answer that shows a provider is built here, which makes this the one place where the key is
// masked. Code that writes a provider out by another way has to mask it too.
Ordered providerToResponse(const filestore::AIProvider& p) {
  Ordered o = Ordered::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["type"] = p.type;
  o["base_url"] = p.baseUrl;
  o["api_key"] = filestore::MaskAPIKey(p.apiKey);
  o["is_default"] = p.isDefault;
  o["is_active"] = p.isActive;
  // A provider without a model list is shown with an empty array, not null.
  o["models"] = modelsToResponse(p.models.value_or(std::vector<filestore::AIModel>{}));
  return o;
}

// Copies the keys present in `body` into `out`, exactly as sent.
void CopyKeys(const Value& body, std::initializer_list<const char*> keys, Value& out) {
  // A body that is not an object copies nothing, so the update then runs with an empty change.
  if (!body.is_object()) return;
  for (const char* k : keys) {
    // A key that is absent stays out of the change, while one sent as null is copied as null. No
    // types are checked here: the values reach the file store as they came.
    if (auto it = body.find(k); it != body.end()) out[k] = *it;
  }
}

// ---- public ----

void listProviders(http::Context& c) {
  Ordered list = Ordered::array();
  for (const auto& p : filestore::ListProviders(Store(c))) list.push_back(providerToResponse(p));
  WriteData(c, list, true);
}

void listModels(http::Context& c) {
  WriteData(c, modelsToResponse(filestore::GetProviderModels(Store(c), c.Param("id"))), true);
}

// ---- login required ----

void createProvider(http::Context& c) {
  auto body = DecodeBody(c);
  if (!body) return middleware::WriteShortError(c, 400, body.error().message);
  filestore::AIProvider p;
  util::json::Reader r(*body, "ProviderRequest");
  r.Str("name", p.name)
      .Str("type", p.type)
      .Str("base_url", p.baseUrl)
      .Str("api_key", p.apiKey)
      .Bool("is_default", p.isDefault)
      .Bool("is_active", p.isActive);
  if (!r.ok()) return middleware::WriteShortError(c, 400, r.error()->message);
  if (auto st = filestore::CreateProvider(Store(c), p); !st) {
    return middleware::WriteShortError(c, 500, st.error().message);
  }
  // Built from p after CreateProvider has run on it, not from a fresh read of the store.
  WriteData(c, providerToResponse(p), true);
}

void updateProvider(http::Context& c) {
  auto body = DecodeBody(c);
  if (!body) return middleware::WriteShortError(c, 400, body.error().message);
  Value change = Value::object();
  // The api_key is left out of this list because it must not be copied as sent: it has its own
  // rule below.
  CopyKeys(*body, {"name", "type", "base_url", "is_default", "is_active"}, change);
  if (body->is_object()) {
    // An empty key or the masked one sent back keeps the stored key.
    if (auto it = body->find("api_key"); it != body->end() && it->is_string()) {
      const auto& key = it->get_ref<const std::string&>();
      // "" and "****" leave the change without a key, while "abc" replaces the stored one. A
      // stored key can therefore be replaced through this route but not emptied, and a value that
      // is not a string is ignored.
      if (!key.empty() && key != "****") change["api_key"] = key;
    }
  }
  const std::string id = c.Param("id");
  if (auto st = filestore::UpdateProvider(Store(c), id, change); !st) {
    return middleware::WriteShortError(c, 500, st.error().message);
  }
  // Read back because the change holds only the fields that were sent, while the answer shows the
  // whole provider.
  auto p = filestore::GetProvider(Store(c), id);
  if (!p) return middleware::WriteShortError(c, 500, p.error().message);
  WriteData(c, providerToResponse(*p), true);
}

void deleteProvider(http::Context& c) {
  if (auto st = filestore::DeleteProvider(Store(c), c.Param("id")); !st) {
    return middleware::WriteShortError(c, 500, st.error().message);
  }
  WriteMessage(c, "success");
}

void addModel(http::Context& c) {
  auto body = DecodeBody(c);
  if (!body) return middleware::WriteShortError(c, 400, body.error().message);
  filestore::AIModel m;
  util::json::Reader r(*body, "ModelRequest");
  r.Str("name", m.name)
      .Int("context_window", m.context_window)
      .Bool("is_default", m.is_default)
      .Bool("supports_vision", m.supports_vision)
      .Str("type", m.type);
  if (!r.ok()) return middleware::WriteShortError(c, 400, r.error()->message);
  // Applied after reading, so a type sent as "" becomes "chat" just like one that was left out.
  if (m.type.empty()) m.type = "chat";
  if (auto st = filestore::AddModel(Store(c), c.Param("id"), m); !st) {
    return middleware::WriteShortError(c, 500, st.error().message);
  }
  WriteData(c, modelToResponse(m), true);
}

void updateModel(http::Context& c) {
  auto body = DecodeBody(c);
  if (!body) return middleware::WriteShortError(c, 400, body.error().message);
  Value change = Value::object();
  CopyKeys(*body, {"name", "context_window", "is_default", "supports_vision", "type"}, change);
  const std::string provider_id = c.Param("id");
  const std::string model_id = c.Param("modelId");
  if (auto st = filestore::UpdateModel(Store(c), provider_id, model_id, change); !st) {
    return middleware::WriteShortError(c, 500, st.error().message);
  }
  auto m = filestore::GetModel(Store(c), provider_id, model_id);
  // The update has already succeeded at this point, so a model that cannot be read back is
  // answered with a plain success without data. updateProvider answers 500 in the same situation.
  if (!m) return WriteMessage(c, "success");
  WriteData(c, modelToResponse(*m), true);
}

void deleteModel(http::Context& c) {
  if (auto st = filestore::DeleteModel(Store(c), c.Param("id"), c.Param("modelId")); !st) {
    return middleware::WriteShortError(c, 500, st.error().message);
  }
  WriteMessage(c, "success");
}

void addRemoteModels(http::Context& c) {
  auto body = DecodeBody(c);
  if (!body) return middleware::WriteShortError(c, 400, body.error().message);
  std::vector<std::string> names;
  util::json::Reader r(*body, "AddRemoteModelsRequest");
  r.StrList("models", names);
  if (!r.ok()) return middleware::WriteShortError(c, 400, r.error()->message);
  const std::string id = c.Param("id");
  std::set<std::string> known;
  // Models are matched by name, not by id, because the names sent here become the names of the new
  // models.
  for (const auto& m : filestore::GetProviderModels(Store(c), id)) known.insert(m.name);
  // The known set is not extended while going: a name listed twice is added twice.
  std::vector<filestore::AIModel> added;
  // With "a" stored and "a", "b", "b" sent, "a" is skipped and both entries of "b" are added, so
  // the answer reports 2.
  for (const auto& n : names) {
    if (known.count(n)) continue;
    filestore::AIModel m;
    m.name = n;
    m.type = "chat";
    added.push_back(std::move(m));
  }
  Ordered data = Ordered::object();
  // Nothing new is still a success: code 0 with a count of 0 and its own message. Returning here
  // also spares the store a write with an empty list.
  if (added.empty()) {
    data["added"] = 0;
    Ordered o = Ordered::object();
    o["code"] = 0;
    o["data"] = data;
    o["message"] = "所有模型已存在";
    return c.JSON(200, util::json::Dump(o));
  }
  // The new models go to the store in one call, so there is one result to answer for the whole
  // list.
  if (auto st = filestore::AddModels(Store(c), id, added); !st) {
    return middleware::WriteShortError(c, 500, st.error().message);
  }
  data["added"] = added.size();
  WriteData(c, data, true);
}

void testProvider(http::Context& c) {
  auto p = filestore::GetProvider(Store(c), c.Param("id"));
  if (!p) return middleware::WriteShortError(c, 404, "AI供应商不存在");
  auto m = filestore::GetDefaultModel(Store(c), p->id);
  // A provider without a default model is tested with this fixed name, so a service that does not
  // offer it can fail the test even though its address and key are right.
  const std::string model = m ? m->name : "gpt-3.5-turbo";
  ai::ModelCache& models = AppOf(c).Services().Models();
  // Not bound to the request: the test runs its course (at most 15 seconds).
  const ai::CallContext ctx =
      ai::CallContext::Background().WithTimeout(models.TimeLimit(ai::kConnectionTestTimeout));
  if (auto st = models.TestProviderConnection(ctx, *p, model); !st) {
    // A failed test is sent with HTTP status 200, since the request itself was carried out.
    // Clients have to look at the body to tell it from a success.
    return middleware::WriteShortError(c, 200, "连接失败: " + st.error().message);
  }
  WriteMessage(c, "连接成功");
}

void getRemoteModels(http::Context& c) {
  auto p = filestore::GetProvider(Store(c), c.Param("id"));
  if (!p) return middleware::WriteShortError(c, 404, "AI供应商不存在");
  // The address and key come from the stored provider, so the client never has to send the key for
  // this lookup.
  auto ids = AppOf(c).Services().Models().GetAvailableModels(p->baseUrl, p->apiKey);
  // As in testProvider, a failure at the provider's side is reported in the body with HTTP status
  // 200.
  if (!ids) return middleware::WriteShortError(c, 200, "获取模型列表失败: " + ids.error().message);
  const auto models = p->models.value_or(std::vector<filestore::AIModel>{});
  // Remote ids are compared with the stored names, which fits addRemoteModels, where the strings
  // sent are saved as names.
  std::set<std::string> known;
  for (const auto& m : models) known.insert(m.name);
  Ordered remote = Ordered::array();
  Ordered fresh = Ordered::array();
  // With "a" stored and "a" and "b" offered, "remote" lists both and "new" only "b". Stored models
  // the service no longer offers still appear under "existing", which is not filtered.
  for (const auto& id : *ids) {
    remote.push_back(id);
    if (!known.count(id)) fresh.push_back(id);
  }
  Ordered data = Ordered::object();
  data["existing"] = modelsToResponse(models);
  // null, not [], when every remote id is known
  data["new"] = fresh.empty() ? Ordered(nullptr) : std::move(fresh);
  data["remote"] = std::move(remote);
  WriteData(c, data, true);
}

// ---- the two streams ----

void Stream(http::Context& c, const filestore::AIProvider& provider, const std::string& model,
            std::vector<ai::ModelMessage> msgs, const ai::GenerationOptions& options,
            std::shared_ptr<ai::LogContext> log) {
  // The context is bound to the connection before the model call starts, so a client that leaves
  // early cancels it as well.
  ai::CallContext call = RequestCallContext(c).WithLogContext(std::move(log));
  // The options are passed by address, so the caller's object must live until this function
  // returns. Both callers pass a field of their own local request.
  auto queue = AppOf(c).Services().Models().StreamChat(call, provider, model, std::move(msgs), &options);
  if (!queue) {
    // Without a queue there is no relay to cancel the call, so it is given up here, before the
    // error is answered.
    call.Cancel();
    return middleware::WriteShortError(c, 500, queue.error().message);
  }
  streamSSE(c, *queue, call);
}

}  // namespace

void generateAsset(http::Context& c) {
  auto req = ReadGenerateAssetRequest(c.Body());
  if (!req) return middleware::WriteShortError(c, 400, req.error().message);
  auto [provider, model] = resolveProviderAndModel(c, req->provider_id, req->model);
  if (!provider) return middleware::WriteShortError(c, 400, "未配置可用的AI供应商");
  // An empty id is turned into a failure without asking the store, so it ends in the same 404 as
  // an unknown novel.
  auto novel = req->novel_id.empty() ? util::Result<filestore::Novel>(util::Fail("novel id is empty"))
                                     : filestore::GetNovel(*getStore(c), req->novel_id);
  if (!novel) return middleware::WriteShortError(c, 404, "小说不存在");
  // Exactly two messages, in this order: the system prompt for the asset type, then the user
  // prompt made from the novel and the given context.
  std::vector<ai::ModelMessage> msgs(2);
  msgs[0].Role = "system";
  msgs[0].Content = getSystemPromptForAsset(req->asset_type, *novel);
  msgs[1].Role = "user";
  msgs[1].Content = buildAssetPrompt(*novel, req->asset_type, req->context);
  // The log context travels with the call and ties it to the novel and the asset type. Its source
  // type is the same in generateAssetForNovel, so the two routes cannot be told apart by it.
  auto log = std::make_shared<ai::LogContext>();
  log->NovelID = req->novel_id;
  log->SourceType = "asset_generation";
  log->AssetType = req->asset_type;
  Stream(c, *provider, model, std::move(msgs), req->options, std::move(log));
}

// Differs from generateAsset in that the novel comes from the path, not the body, and that the
// message builder also receives the store, a custom prompt and the existing data.
void generateAssetForNovel(http::Context& c) {
  const std::string novel_id = c.Param("id");
  auto req = ReadGenerateNovelAssetRequest(c.Body());
  if (!req) return middleware::WriteShortError(c, 400, req.error().message);
  auto [provider, model] = resolveProviderAndModel(c, req->provider_id, req->model);
  if (!provider) return middleware::WriteShortError(c, 400, "未配置可用的AI供应商");
  auto novel = filestore::GetNovel(*getStore(c), novel_id);
  if (!novel) return middleware::WriteShortError(c, 404, "小说不存在");
  // Built only after the provider and the novel are known to exist, because the builder needs the
  // loaded novel.
  auto msgs = buildNovelAssetMessages(*getStore(c), *novel, req->type, req->context, req->custom_prompt,
                                      req->existing_data);
  auto log = std::make_shared<ai::LogContext>();
  log->NovelID = novel_id;
  log->SourceType = "asset_generation";
  log->AssetType = req->type;
  Stream(c, *provider, model, std::move(msgs), req->options, std::move(log));
}

// Only the two listing routes belong here, as they are served without a login. Anything that
// changes the store or calls a model goes into the group below.
void SetupPublicAIRoutes(http::RouterGroup& group) {
  http::RouterGroup ai = group.Group("/ai");
  ai.GET("/providers", listProviders);
  ai.GET("/providers/:id/models", listModels);
}

// No login check is added here: the group passed in must already carry it, or these routes would
// be open to everyone.
void SetupAuthRequiredAIRoutes(http::RouterGroup& group) {
  http::RouterGroup ai = group.Group("/ai");
  RegisterAIChatRoutes(ai);
  ai.POST("/generate/asset", generateAsset);
  ai.POST("/providers", createProvider);
  ai.PUT("/providers/:id", updateProvider);
  ai.DELETE("/providers/:id", deleteProvider);
  ai.POST("/providers/:id/test", testProvider);
  ai.POST("/providers/:id/models", addModel);
  ai.PUT("/providers/:id/models/:modelId", updateModel);
  ai.DELETE("/providers/:id/models/:modelId", deleteModel);
  ai.GET("/providers/:id/remote-models", getRemoteModels);
  ai.POST("/providers/:id/remote-models", addRemoteModels);
}

}  // namespace api
