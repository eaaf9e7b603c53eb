/*
 * Turns texts into vectors through a provider's embeddings endpoint. EmbeddingManager reads the
 * provider and model from the stored configuration at each call, keeps one embedder for as long as
 * those settings stay equal, and sends long lists through it in batches. OpenAIEmbedder makes one
 * request per call and accepts the answer only when it holds exactly one vector for each text. The
 * cached embedder and its settings are shared between threads and guarded by one lock.
 */
#include "ai/vectorstore/embeddings.h"

#include <algorithm>
#include <mutex>

#include "ai/transport/provider_transport.h"
#include "filestore/store.h"
#include "util/json.h"

namespace ai::vectorstore {
namespace {

// The base URL of a provider that names none.
constexpr const char* kDefaultBaseURL = "https://api.openai.com/v1";

std::string EmbeddingsURL(std::string base) {
  if (base.empty()) base = kDefaultBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/embeddings";
}

}  // namespace

util::Result<std::vector<Embedding>> OpenAIEmbedder::EmbedStrings(const CallContext& ctx,
                                                                  const std::vector<std::string>& texts) {
  if (ctx.Done()) return util::Fail(ctx.Err());
  util::json::Ordered req = util::json::Ordered::object();
  req["input"] = texts;
  req["model"] = settings_.Model;
  const std::string payload = util::json::Dump(req);
  const std::string url = EmbeddingsURL(settings_.BaseURL);

  // The constructor cannot return an error, so a transport that could not be made is reported
  // here, at each call.
  if (!transport_) return util::Fail(transport_error_);
  ProviderCall call;
  call.url = url;
  call.body = payload;
  call.timeout = settings_.Timeout;
  auto answer = transport_->Fetch(call, ctx, CallContext::Background());
  if (!answer) return util::Fail(answer.error());
  if (answer->status < 200 || answer->status >= 300)
    return util::Fail(transport_->StatusError(answer->status, answer->body));
  auto v = transport_->ReadJSON(*answer);
  if (!v) return util::Fail(v.error());
  const auto* data = v->is_object() && v->contains("data") ? &(*v)["data"] : nullptr;
  if (!data || !data->is_array()) return util::Fail("embeddings answer: no data list");
  std::vector<Embedding> out(texts.size());
  std::vector<bool> seen(texts.size(), false);
  size_t pos = 0;
  for (const auto& item : *data) {
    if (!item.is_object() || !item.contains("embedding") || !item["embedding"].is_array()) {
      return util::Fail("embeddings answer: an item without an embedding");
    }
    // Counts every item, also one that names its own index, so that pos ends as the number of
    // vectors received. An item without an index takes its position in the list.
    size_t index = pos++;
    if (item.contains("index") && item["index"].is_number_integer()) {
      auto i = item["index"].get<int64_t>();
      if (i < 0) return util::Fail("embeddings answer: index out of range");
      index = static_cast<size_t>(i);
    }
    // Items may come in any order: indexes 1, 0 fill both slots of two texts, while 0, 0 fails at
    // the second.
    if (index >= texts.size() || seen[index]) return util::Fail("embeddings answer: index out of range");
    seen[index] = true;
    Embedding e;
    e.reserve(item["embedding"].size());
    for (const auto& x : item["embedding"]) {
      if (!x.is_number()) return util::Fail("embeddings answer: an embedding that is not a list of numbers");
      e.push_back(x.get<double>());
    }
    out[index] = std::move(e);
  }
  // Indexes are in range and distinct by now, so an equal count proves that no slot of out was
  // left empty. Two items for three texts fail here; a surplus item has already failed above.
  if (pos != texts.size()) {
    return util::Fail("embeddings answer: " + std::to_string(pos) + " vectors for " + std::to_string(texts.size()) +
                      " texts");
  }
  return out;
}

OpenAIEmbedder::OpenAIEmbedder(EmbedderSettings s) : settings_(std::move(s)) {
  // Reads the key from settings_, since s has been moved from.
  auto made = ProviderTransport::Make(settings_.APIKey);
  if (made) transport_ = std::move(*made);
  else transport_error_ = made.error();
}

EmbedderFactory DefaultEmbedderFactory() {
  return [](const EmbedderSettings& s) -> util::Result<std::shared_ptr<Embedder>> {
    return std::shared_ptr<Embedder>(std::make_shared<OpenAIEmbedder>(s));
  };
}

// Both the kind and the ending must match: words put ahead of the message do not hide it, and an
// error of another kind with the same text does not count.
bool IsNoEmbeddingModel(const util::Error& e) {
  return e.kind == util::ErrorKind::kNotFound &&
         (e.message.ends_with(kErrNoEmbeddingProvider) || e.message.ends_with(kErrNoEmbeddingModel));
}

util::Result<EmbedderSettings> EmbeddingManager::currentSettings() const {
  if (!store_) return util::Fail(kErrNoEmbeddingProvider, util::ErrorKind::kNotFound);
  std::optional<EmbedderSettings> found;
  // The first embedding model of the first usable provider wins, in list order; a provider that is
  // inactive, has no key or lists no models is passed over.
  store_->ReadConfig([&](const filestore::AppConfig& cfg) {
    if (!cfg.providers) return;
    for (const auto& p : *cfg.providers) {
      if (!p.isActive || p.apiKey.empty() || !p.models) continue;
      for (const auto& m : *p.models) {
        if (m.type != "embedding") continue;
        found = EmbedderSettings{.APIKey = p.apiKey, .BaseURL = p.baseUrl, .Model = m.name, .Timeout = std::chrono::seconds(60)};
        return;
      }
    }
  });
  if (!found) return util::Fail(kErrNoEmbeddingModel, util::ErrorKind::kNotFound);
  return *found;
}

// Compares settings on every call, so a changed configuration takes effect at the next one without
// a Reset. Callers that still hold the former embedder keep it alive through their shared_ptr.
util::Result<std::shared_ptr<Embedder>> EmbeddingManager::GetEmbedder(const CallContext& /*ctx*/) {
  auto want = currentSettings();
  if (!want) return util::Fail(want.error());
  {
    util::ReaderLock lk(mu_);
    if (embedder_ && settings_ == *want) return embedder_;
  }
  util::WriterLock lk(mu_);
  // Tested again because another thread may have built the embedder between the two locks. The
  // build runs under the writer lock, and if it fails the former embedder and settings stay as a
  // pair.
  if (embedder_ && settings_ == *want) return embedder_;
  auto made = factory_(*want);
  if (!made) return util::Fail(made.error().Wrap("创建嵌入模型失败"));
  embedder_ = *made;
  settings_ = *want;
  return embedder_;
}

// The client is fetched once, so all batches use the same model even if the configuration changes
// meanwhile. Vectors come back in the order of the texts. A failing batch, numbered from 1 in the
// error, discards the results of those before it.
util::Result<std::vector<Embedding>> EmbeddingManager::Embed(const CallContext& ctx,
                                                             const std::vector<std::string>& texts) {
  auto client = GetEmbedder(ctx);
  if (!client) return util::Fail(client.error());
  if (texts.size() <= kEmbedBatchSize) return (*client)->EmbedStrings(ctx, texts);
  std::vector<Embedding> all;
  all.reserve(texts.size());
  for (size_t start = 0, batch = 1; start < texts.size(); start += kEmbedBatchSize, ++batch) {
    const size_t end = std::min(texts.size(), start + kEmbedBatchSize);
    std::vector<std::string> part(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                  texts.begin() + static_cast<std::ptrdiff_t>(end));
    auto got = (*client)->EmbedStrings(ctx, part);
    if (!got) return util::Fail(got.error().Wrap("批量嵌入第" + std::to_string(batch) + "批失败"));
    for (auto& e : *got) all.push_back(std::move(e));
  }
  return all;
}

// Forces a new build at the next GetEmbedder, even with equal settings; calls already running
// finish on the embedder they hold.
void EmbeddingManager::Reset() {
  util::WriterLock lk(mu_);
  embedder_.reset();
  settings_ = {};
}

}  // namespace ai::vectorstore
