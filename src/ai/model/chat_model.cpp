/*
 * Turns a provider record and a model name into a call-logged client, keeps it for reuse, and
 * makes simple chat calls through it. ModelCache::Get is the path that StreamChat, SyncChat and
 * TestProviderConnection take: it settles the model name, derives a key, and on a miss builds the
 * client, wraps it for logging and stores it. mu_ guards the map, its insertion order and the time
 * cap together. StreamChat delivers its pieces from a runtime task through a queue, while the
 * other calls finish on the caller's thread. GetAvailableModels bypasses the cached models and
 * asks the provider directly.
 */
#include "ai/model/chat_model.h"

#include "ai/base/provider_error.h"

#include <fmt/format.h>

#include "ai/transport/provider_transport.h"
#include "ai/model/logging_model.h"
#include "ai/model/openai_client.h"
#include "ai/tokenizer/tokenizer.h"
#include "filestore/providers.h"
#include "filestore/tokens.h"
#include "util/log.h"

namespace ai {

// ---- ProviderChatModel -----------------------------------------------------------------------

namespace {

std::vector<ModelCallOption> Options(const GenerationOptions* opts, const std::vector<ModelCallOption>& extra) {
  auto out = generationOptionsToModelOptions(opts);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace

util::Result<ModelMessage> ProviderChatModel::Generate(const CallContext& ctx, const std::vector<ModelMessage>& msgs,
                                                       const GenerationOptions* opts,
                                                       const std::vector<ModelCallOption>& extra) {
  return chat_model_->Generate(ctx, msgs, Options(opts, extra));
}

util::Result<std::unique_ptr<ModelStream>> ProviderChatModel::Stream(const CallContext& ctx,
                                                                     const std::vector<ModelMessage>& msgs,
                                                                     const GenerationOptions* opts,
                                                                     const std::vector<ModelCallOption>& extra) {
  return chat_model_->Stream(ctx, msgs, Options(opts, extra));
}

util::Result<std::shared_ptr<ChatModel>> ProviderChatModel::WithTools(const std::vector<ToolDescription>& tools) {
  if (!chat_model_) return util::Fail("chat model does not support tool calling");
  // The result is a logged model of its own (see LoggingChatModel::WithTools); the cache does not
  // keep it.
  return chat_model_->WithTools(tools);
}

util::json::Ordered ToJSON(const StreamChunk& c) {
  util::json::Ordered o = util::json::Ordered::object();
  o["content"] = c.Content;
  o["done"] = c.Done;
  // Zero counts and an empty error are left out, so a plain middle piece is
  // {"content":"Hi","done":false} and readers must cope with absent fields.
  if (!c.Error.empty()) o["error"] = c.Error;
  if (c.PromptTokens) o["prompt_tokens"] = c.PromptTokens;
  if (c.CompletionTokens) o["completion_tokens"] = c.CompletionTokens;
  if (c.TotalTokens) o["total_tokens"] = c.TotalTokens;
  if (c.PromptTokensCached) o["prompt_tokens_cached"] = c.PromptTokensCached;
  return o;
}

std::string FormatDuration(std::chrono::seconds d) {
  int64_t s = d.count();
  if (s == 0) return "0s";
  std::string sign = s < 0 ? "-" : "";
  // The sign is taken off first so that the divisions below work on a positive number: -90 becomes
  // 90, then 1 minute and 30 seconds, printed as "-1m30s".
  if (s < 0) s = -s;
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  // Once a larger unit is printed the smaller ones follow even at zero: 3600 gives "1h0m0s".
  if (h) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

// ---- the cache -------------------------------------------------------------------------------

namespace {

// A digest of the API key for the cache key (64-bit FNV-1a, twice with different seeds).
std::string KeyDigest(const std::string& key) {
  auto fnv = [&](uint64_t h) {
    for (unsigned char c : key) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    return h;
  };
  // Each half is padded to 16 hex digits, so the digest has 32 characters for a key of any length,
  // and the key itself never appears in the cache key.
  return fmt::format("{:016x}{:016x}", fnv(14695981039346656037ULL), fnv(0x84222325cbf29ce4ULL ^ key.size()));
}

}  // namespace

// Provider "p1", model "m" and 90 seconds give "p1:m:1m30s|<base URL>|<digest>". A time-out of 120
// s passed explicitly adds ":2m0s" and so makes an entry separate from the one without a time-out,
// although both have the same limit.
std::string ModelCache::Key(const filestore::AIProvider& provider, const std::string& model,
                            std::optional<std::chrono::seconds> timeout) {
  std::string key = provider.id + ":" + model;
  if (timeout) key += ":" + FormatDuration(*timeout);
  key += "|" + provider.baseUrl + "|" + KeyDigest(provider.apiKey);
  return key;
}

util::Result<std::shared_ptr<ProviderChatModel>> ModelCache::Get(const CallContext& /*ctx*/,
                                                                 const filestore::AIProvider& provider,
                                                                 const std::string& model_in,
                                                                 filestore::FileStore* store,
                                                                 std::optional<std::chrono::seconds> timeout) {
  std::string model = model_in;
  int64_t context_window = 0;
  std::optional<filestore::AIModel> def;
  // Looked up even when the caller names a model, because the default's record also supplies the
  // context window if the names match. Another named model gets 0 here; ModelContextWindow does
  // the fuller lookup.
  if (store) def = filestore::GetDefaultModel(*store, provider.id);
  if (!model.empty()) {
    if (def && def->name == model) context_window = def->context_window;
  } else if (def) {
    model = def->name;
    context_window = def->context_window;
  }
  // Only a provider of type "proxy" may go on without a model name.
  if (model.empty() && provider.type != "proxy") return util::Fail("model name is required");

  // Made after defaulting, so a request with an empty name and one naming the default model share
  // an entry.
  std::string key = Key(provider, model, timeout);
  {
    util::ReaderLock lk(mu_);
    if (auto it = models_.find(key); it != models_.end()) return it->second;
  }
  util::WriterLock lk(mu_);
  // Looked up again because another thread may have added the entry between the release of the
  // reader lock and this lock. The writer lock is then held until the model is stored, so one key
  // is not built twice at the same time.
  if (auto it = models_.find(key); it != models_.end()) return it->second;
  OpenAIConfig cfg;
  cfg.BaseURL = provider.baseUrl.empty() ? endpoint_ : provider.baseUrl;
  cfg.APIKey = provider.apiKey;
  cfg.Model = model;
  cfg.Timeout = timeout.value_or(kDefaultModelTimeout);
  // The cap can only shorten the limit: with a cap of 2 s the default 120 s becomes 2 s, while a
  // cap of 300 s leaves it at 120 s.
  if (cap_ && *cap_ < cfg.Timeout) cfg.Timeout = *cap_;
  auto client = NewOpenAIChatModel(std::move(cfg), rt_);
  // Returns before anything is stored, so a failure is not cached and the next call tries again.
  if (!client) return util::Fail(client.error().Wrap("failed to create chat model"));
  auto logged = NewLoggingChatModel(*client, provider.id, model, store, rt_);
  auto pm = std::make_shared<ProviderChatModel>(logged, provider, model, context_window);
  models_[key] = pm;
  // The key is known to be absent at this point, so order_ gets no duplicate and stays in step
  // with models_.
  order_.push_back(key);
  // The 33rd model pushes out the one made first. A cache hit does not move its key, so age counts
  // here and not recent use.
  while (models_.size() > kMaxModels && !order_.empty()) {
    models_.erase(order_.front());
    order_.pop_front();
  }
  return pm;
}

void ModelCache::CapTimeLimits(std::optional<std::chrono::milliseconds> cap) {
  util::WriterLock lk(mu_);
  cap_ = cap;
  // The limit is fixed in a client when it is built, so models made under the earlier cap have to
  // go. Both containers are emptied under the same lock to keep them matched.
  models_.clear();
  order_.clear();
}

std::chrono::milliseconds ModelCache::TimeLimit(std::chrono::milliseconds limit) const {
  util::ReaderLock lk(mu_);
  return cap_ && *cap_ < limit ? *cap_ : limit;
}

size_t ModelCache::Size() const {
  util::ReaderLock lk(mu_);
  return models_.size();
}

int64_t ModelContextWindow(const filestore::AIProvider& provider, const std::string& model, int64_t fallback) {
  if (provider.models) {
    // A matching entry with a window of 0 does not end the search: with windows 0 and 8192 under
    // the same name, 8192 is returned.
    for (const auto& m : *provider.models)
      if (m.name == model && m.context_window > 0) return m.context_window;
  }
  if (auto row = tokenizer::FindModelInfo(model)) return row->ContextSize;
  return fallback;
}

// ---- the ready-made calls --------------------------------------------------------------------

namespace {

GenerationOptions DefaultOptions() {
  GenerationOptions o;
  o.Temperature = 0.7;
  o.MaxTokens = 4096;
  return o;
}

// The defaults apply only as a whole, for a null record. A field left unset in a given record is
// not filled in from them.
GenerationOptions Settings(const GenerationOptions* opts) {
  if (!opts) return DefaultOptions();
  GenerationOptions o;
  o.Temperature = opts->Temperature;
  o.TopP = opts->TopP;
  o.MaxTokens = opts->MaxTokens;
  o.PresencePenalty = opts->PresencePenalty;
  o.FrequencyPenalty = opts->FrequencyPenalty;
  return o;
}

}  // namespace

// Failures before the first piece (no model, stream refused) come back as the result; later ones
// arrive in the queue as a last piece with Error set.
util::Result<std::shared_ptr<ChunkQueue>> ModelCache::StreamChat(const CallContext& ctx,
                                                               const filestore::AIProvider& provider,
                                                               const std::string& model,
                                                               std::vector<ModelMessage> messages,
                                                               const GenerationOptions* opts) {
  GenerationOptions o = Settings(opts);
  auto m = Get(ctx, provider, model, store_);
  if (!m) return util::Fail(m.error());
  auto s = (*m)->Stream(ctx, messages, &o);
  if (!s) return util::Fail(s.error());
  auto q = std::make_shared<ChunkQueue>();
  // std::function needs a copyable closure, so the sole ownership of the stream is turned into
  // shared ownership that the task can capture.
  std::shared_ptr<ModelStream> stream(std::move(*s));
  // Copied so that the task captures neither the cache nor the runtime and still sees the runtime
  // stop.
  const CallContext stop = rt_->Context();
  bool spawned = rt_->Spawn([q, stream, ctx, stop] {
    auto give_up = [&] { return ctx.Done() || stop.Done(); };
    for (;;) {
      auto p = stream->Recv();
      StreamChunk c;
      // An error and the normal end both become a piece with Done set, so a reader can treat Done
      // as the end and then look at Error.
      if (!p) {
        c.Error = p.error().message;
        c.Done = true;
      } else if (!*p) {
        c.Done = true;
      } else {
        const ModelMessage& msg = **p;
        if (msg.Content.empty()) continue;
        c.Content = msg.Content;
        if (msg.Meta && msg.Meta->Usage) {
          c.PromptTokens = msg.Meta->Usage->PromptTokens;
          c.CompletionTokens = msg.Meta->Usage->CompletionTokens;
          c.TotalTokens = msg.Meta->Usage->TotalTokens;
          c.PromptTokensCached = msg.Meta->Usage->CachedPromptTokens;
        }
      }
      // Read before the push, since c is moved from there.
      bool last = c.Done;
      // A caller that stopped reading and whose call has ended is not waited for.
      if (!q->Push(std::move(c), give_up) || last) break;
    }
    // Reached from each way out of the loop. Closing the queue is what lets a reader's Pop()
    // return nullopt once the remaining pieces are taken.
    stream->Close();
    q->Close();
  });
  // The runtime has stopped and the task will not run, so the stream is closed here and the caller
  // sees a cancelled call.
  if (!spawned) {
    stream->Close();
    return util::Fail(kContextCanceled);
  }
  return q;
}

util::Result<ChatSyncResult> ModelCache::SyncChat(const CallContext& ctx, const filestore::AIProvider& provider,
                                                const std::string& model, std::vector<ModelMessage> messages,
                                                const GenerationOptions* opts) {
  GenerationOptions o = Settings(opts);
  auto m = Get(ctx, provider, model, store_);
  if (!m) return util::Fail(m.error());
  auto reply = (*m)->Generate(ctx, messages, &o);
  if (!reply) return util::Fail(reply.error());
  ChatSyncResult r;
  r.Content = reply->Content;
  if (reply->Meta && reply->Meta->Usage) {
    const auto& u = *reply->Meta->Usage;
    r.PromptTokens = u.PromptTokens;
    r.CompletionTokens = u.CompletionTokens;
    r.TotalTokens = u.TotalTokens;
    r.PromptTokensCached = u.CachedPromptTokens;
  }
  // Estimates stand in only when both counts are 0, as when the reply carries no usage. If either
  // is above 0 the reported numbers stay. Estimates of 12 and 30 give a total of 42.
  if (r.PromptTokens == 0 && r.CompletionTokens == 0) {
    r.PromptTokens = filestore::estimateTokens(buildPromptText(messages));
    r.CompletionTokens = filestore::estimateTokens(r.Content);
    r.TotalTokens = r.PromptTokens + r.CompletionTokens;
  }
  return r;
}

// Makes a real, short chat call through the same cached model as ordinary requests; success alone
// counts and the reply text is ignored. No time-out is passed to Get, so a deadline shorter than
// the model's own has to come with ctx.
util::Status ModelCache::TestProviderConnection(const CallContext& ctx, const filestore::AIProvider& provider,
                                              const std::string& model) {
  auto m = Get(ctx, provider, model, store_);
  if (!m) return util::Fail(m.error());
  std::vector<ModelMessage> msgs(2);
  msgs[0].Role = "system";
  msgs[0].Content = "You are a helpful assistant.";
  msgs[1].Role = "user";
  msgs[1].Content = "Hi";
  auto r = (*m)->Generate(ctx, msgs, nullptr);
  if (!r) return util::Fail(r.error());
  return {};
}

util::Result<std::vector<std::string>> ModelCache::GetAvailableModels(const std::string& base_url,
                                                                   const std::string& api_key) {
  std::string base = base_url.empty() ? endpoint_ : base_url;
  // A base ending in "/v1/" gives "/v1/models" and not "/v1//models"; only one slash is removed.
  if (!base.empty() && base.back() == '/') base.pop_back();
  auto transport = ProviderTransport::Make(api_key);
  if (!transport) return util::Fail(transport.error());
  ProviderCall call;
  call.method = "GET";
  call.url = base + "/models";
  call.timeout = TimeLimit(kModelListTimeout);
  // This method takes no caller context, so a background one is passed, together with the
  // runtime's so that stopping the engine is seen.
  auto answer = (*transport)->Fetch(call, CallContext::Background(), rt_->Context());
  if (!answer) return util::Fail(answer.error());
  if (answer->status != 200)
    return util::Fail(fmt::format("failed to get models: status {}", answer->status) +
                      (*transport)->ErrorDetail(answer->body));
  auto v = (*transport)->ReadJSON(*answer);
  if (!v) return util::Fail(v.error());
  std::vector<std::string> ids;
  if (!v->is_object()) return util::Fail("json: cannot read the model list: not an object");
  auto data = v->find("data");
  // A missing or null list counts as success with no models, while a value of another type is an
  // error.
  if (data == v->end() || data->is_null()) return ids;
  if (!data->is_array()) return util::Fail("json: cannot read the model list: data is not a list");
  for (const auto& e : *data) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    // An object without a string id still adds an empty name, whereas a non-object is skipped:
    // [{"id":"a"}, 5, {}] gives "a" and "".
    if (id != e.end() && id->is_string()) ids.push_back(id->get<std::string>());
    else ids.emplace_back();
  }
  return ids;
}

util::Result<std::shared_ptr<ProviderChatModel>> GetChatModel(ModelCache* models, const CallContext& ctx,
                                                              const filestore::AIProvider& provider,
                                                              const std::string& model, filestore::FileStore* store,
                                                              std::optional<std::chrono::seconds> timeout) {
  if (!models) return util::Fail("no model access");
  return models->Get(ctx, provider, model, store, timeout);
}

std::pair<std::optional<filestore::AIProvider>, std::string> ResolveProviderAndModel(filestore::FileStore* store,
                                                                                     const std::string& provider_id,
                                                                                     const std::string& model) {
  std::optional<filestore::AIProvider> provider;
  if (store && !provider_id.empty()) {
    // An id that is not found is no error: provider stays empty and the default provider is tried
    // next.
    if (auto p = filestore::GetProvider(*store, provider_id)) provider = std::move(*p);
  }
  if (!provider && store) provider = filestore::GetDefaultProvider(*store);
  if (!provider) {
    util::LogLine("[resolveProviderAndModel] No local provider configured");
    return {std::nullopt, ""};
  }
  // A given name is returned unchecked, even when the provider is the default one standing in for
  // an unknown id.
  if (!model.empty()) return {std::move(provider), model};
  std::string name;
  // store cannot be null here, since a provider is only ever found through it. Without a default
  // model the name stays empty, and ModelCache::Get decides whether that is acceptable.
  if (auto m = filestore::GetDefaultModel(*store, provider->id)) name = m->name;
  return {std::move(provider), name};
}

}  // namespace ai
