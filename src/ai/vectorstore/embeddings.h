#pragma once
// Embeddings: the OpenAI-compatible embeddings client, and the manager that finds the writer's
// embedding model among the configured providers and keeps one client for it.
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ai/base/call_context.h"
#include "util/error.h"
#include "util/mutex.h"

namespace filestore {
class FileStore;
}

namespace ai {
class ProviderTransport;
}

namespace ai::vectorstore {

using Embedding = std::vector<double>;

// What an embeddings client is made from.
struct EmbedderSettings {
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  std::chrono::milliseconds Timeout{60000};
  bool operator==(const EmbedderSettings&) const = default;
};

// Embeds a list of texts in one request: one vector per text, in input order.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual util::Result<std::vector<Embedding>> EmbedStrings(const CallContext& ctx,
                                                            const std::vector<std::string>& texts) = 0;
};

// POST <base URL>/embeddings {"input": [...], "model": ...} through the provider transport (the
// key as a bearer token and out of every text that comes back), within the settings' time-out.
// The call context ends the request (cancel or deadline) within a fraction of a second.
class OpenAIEmbedder : public Embedder {
 public:
  explicit OpenAIEmbedder(EmbedderSettings s);
  util::Result<std::vector<Embedding>> EmbedStrings(const CallContext& ctx, const std::vector<std::string>& texts) override;
  const EmbedderSettings& Settings() const { return settings_; }

 private:
  EmbedderSettings settings_;
  std::shared_ptr<ProviderTransport> transport_;  // null when it could not be made
  util::Error transport_error_;
};

// Makes a client for the settings (tests put in a client of their own).
using EmbedderFactory = std::function<util::Result<std::shared_ptr<Embedder>>(const EmbedderSettings&)>;
EmbedderFactory DefaultEmbedderFactory();

inline constexpr const char* kErrNoEmbeddingProvider = "未配置可用的向量模型提供商";
inline constexpr const char* kErrNoEmbeddingModel = "提供商下未找到向量模型";
// Both are not-found failures; a wrapped one keeps its text at the end.
// At most this many texts go in one request.
inline constexpr size_t kEmbedBatchSize = 20;

class EmbeddingManager {
 public:
  explicit EmbeddingManager(filestore::FileStore* store, EmbedderFactory factory = DefaultEmbedderFactory())
      : store_(store), factory_(std::move(factory)) {}

  // The client for the embedding model the configuration names now: the first active provider
  // with an API key that has a model of type "embedding" (its first such model). A client made
  // earlier is reused while key, base URL and model stay the same, and replaced when one changes.
  util::Result<std::shared_ptr<Embedder>> GetEmbedder(const CallContext& ctx);
  // One vector per text, in input order; requests of at most 20 texts, one after the other.
  util::Result<std::vector<Embedding>> Embed(const CallContext& ctx, const std::vector<std::string>& texts);
  // Drops the cached client.
  void Reset();

 private:
  util::Result<EmbedderSettings> currentSettings() const;

  filestore::FileStore* store_;
  EmbedderFactory factory_;
  util::SharedMutex mu_;
  std::shared_ptr<Embedder> embedder_ GUARDED_BY(mu_);
  EmbedderSettings settings_ GUARDED_BY(mu_);  // those embedder_ was made with
};

// True when the failure is, or wraps, one of the two failures that say no embedding model can be used.
bool IsNoEmbeddingModel(const util::Error& e);

}  // namespace ai::vectorstore
