#include "ai/vectorstore/embeddings.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "ai/base/provider_error.h"
#include "filestore/store.h"
#include "util/json.h"

namespace ai::vectorstore {
namespace {

// The base URL of a provider that names none.
constexpr const char* kDefaultBaseURL = "https://api.openai.com/v1";

struct Transfer {
  const CallContext* ctx;
  std::string body;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

std::string EmbeddingsURL(std::string base) {
  if (base.empty()) base = kDefaultBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/embeddings";
}

// The provider's own error text from an error answer, or the body itself when it has none.
std::string ErrorText(int status, const std::string& body) {
  std::string msg;
  if (auto v = util::json::Parse(body, util::json::LoneSurrogates::kReplace); v && v->is_object()) {
    msg = ProviderErrorMessage(*v);
  }
  if (msg.empty()) msg = body.size() > 200 ? body.substr(0, 200) : body;
  return "error, status code: " + std::to_string(status) + ", message: " + msg;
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

  CURL* h = curl_easy_init();
  if (!h) return util::Fail("embeddings request: cannot make a transfer");
  Transfer t{&ctx, {}};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  const std::string auth = "Authorization: Bearer " + settings_.APIKey;
  headers = curl_slist_append(headers, auth.c_str());
  // The client's own time-out, or what is left of the context's deadline when that is sooner.
  long timeout_ms = static_cast<long>(settings_.Timeout.count());
  if (auto dl = ctx.Deadline()) {
    const long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now()).count());
    if (timeout_ms <= 0 || left < timeout_ms) timeout_ms = std::max(1L, left);
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);

  if (rc != CURLE_OK) {
    if (ctx.Done()) return util::Fail("Post \"" + url + "\": " + ctx.Err());
    return util::Fail("Post \"" + url + "\": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
  }
  if (status < 200 || status >= 300) return util::Fail(ErrorText(static_cast<int>(status), t.body));

  auto v = util::json::Parse(t.body, util::json::LoneSurrogates::kReplace);
  if (!v) return util::Fail("embeddings answer: " + v.error().message);
  const auto* data = v->is_object() && v->contains("data") ? &(*v)["data"] : nullptr;
  if (!data || !data->is_array()) return util::Fail("embeddings answer: no data list");
  std::vector<Embedding> out(texts.size());
  std::vector<bool> seen(texts.size(), false);
  size_t pos = 0;
  for (const auto& item : *data) {
    if (!item.is_object() || !item.contains("embedding") || !item["embedding"].is_array()) {
      return util::Fail("embeddings answer: an item without an embedding");
    }
    size_t index = pos++;
    if (item.contains("index") && item["index"].is_number_integer()) {
      auto i = item["index"].get<int64_t>();
      if (i < 0) return util::Fail("embeddings answer: index out of range");
      index = static_cast<size_t>(i);
    }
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
  if (pos != texts.size()) {
    return util::Fail("embeddings answer: " + std::to_string(pos) + " vectors for " + std::to_string(texts.size()) +
                      " texts");
  }
  return out;
}

EmbedderFactory DefaultEmbedderFactory() {
  return [](const EmbedderSettings& s) -> util::Result<std::shared_ptr<Embedder>> {
    return std::shared_ptr<Embedder>(std::make_shared<OpenAIEmbedder>(s));
  };
}

bool IsNoEmbeddingModel(const util::Error& e) {
  return e.kind == util::ErrorKind::kNotFound &&
         (e.message.ends_with(kErrNoEmbeddingProvider) || e.message.ends_with(kErrNoEmbeddingModel));
}

util::Result<EmbedderSettings> EmbeddingManager::currentSettings() const {
  if (!store_) return util::Fail(kErrNoEmbeddingProvider, util::ErrorKind::kNotFound);
  std::optional<EmbedderSettings> found;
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

util::Result<std::shared_ptr<Embedder>> EmbeddingManager::GetEmbedder(const CallContext& /*ctx*/) {
  auto want = currentSettings();
  if (!want) return util::Fail(want.error());
  {
    util::ReaderLock lk(mu_);
    if (embedder_ && settings_ == *want) return embedder_;
  }
  util::WriterLock lk(mu_);
  if (embedder_ && settings_ == *want) return embedder_;
  auto made = factory_(*want);
  if (!made) return util::Fail(made.error().Wrap("创建嵌入模型失败"));
  embedder_ = *made;
  settings_ = *want;
  return embedder_;
}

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

void EmbeddingManager::Reset() {
  util::WriterLock lk(mu_);
  embedder_.reset();
  settings_ = {};
}

}  // namespace ai::vectorstore
