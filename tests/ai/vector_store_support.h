/*
 * Gives the semantic-index tests an in-process embedder and a fixture that points the store's
 * configuration at it. A test hands FakeFactory(embed_) to the code under test, and the clients
 * made by that factory hold the same Shared block, so the test sets failures there before a call
 * and reads batch sizes and client settings after it. SetUp starts each test with one active
 * provider that has an embedding model and with semantic search on; tests change either through
 * the same helpers.
 */
#pragma once
// A store with novels and chapters for the semantic index's tests, and an in-process embedding
// client whose vectors count marker characters, so that similarities are known by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ai/vectorstore/embeddings.h"
#include "filestore/chapters.h"
#include "filestore/providers.h"
#include "support/store_fixture.h"

namespace vs_test {

// Vectors of four numbers: how often 甲, 乙 and 丙 occur, and a small constant.
inline ai::vectorstore::Embedding MarkerVector(const std::string& text) {
  // Steps past the whole match, so a character of several bytes is counted once and matches do not
  // overlap.
  auto count = [&](const std::string& ch) {
    double n = 0;
    for (size_t p = text.find(ch); p != std::string::npos; p = text.find(ch, p + ch.size())) ++n;
    return n;
  };
  // "甲甲乙" gives {2, 1, 0, 0.001}. The last number keeps a text without markers from becoming the
  // zero vector, which has no direction.
  return {count("甲"), count("乙"), count("丙"), 0.001};
}

struct FakeEmbedder : ai::vectorstore::Embedder {
  // mu guards batches and made. fail and wrong_count are read without it, so set them while no
  // embedding call is running.
  struct Shared {
    std::mutex mu;
    std::vector<size_t> batches;                           // texts per request
    std::vector<ai::vectorstore::EmbedderSettings> made;   // settings of every client made
    // call starts at 1 and runs on across all clients of this block; an empty function refuses
    // nothing.
    std::function<bool(const std::vector<std::string>&, size_t call)> fail;  // true: this request fails
    int wrong_count = 0;                                   // answers this many vectors fewer
  };
  explicit FakeEmbedder(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  util::Result<std::vector<ai::vectorstore::Embedding>> EmbedStrings(const ai::CallContext&,
                                                                     const std::vector<std::string>& texts) override {
    size_t call;
    {
      // The lock ends before fail runs, so a fail that blocks one request does not hold up
      // requests from other threads.
      std::lock_guard<std::mutex> lk(shared->mu);
      shared->batches.push_back(texts.size());
      call = shared->batches.size();
    }
    if (shared->fail && shared->fail(texts, call)) return util::Fail("fake provider refused");
    std::vector<ai::vectorstore::Embedding> out;
    for (const auto& t : texts) out.push_back(MarkerVector(t));
    // Stops at an empty list, so a wrong_count above the number of texts yields no vectors.
    for (int i = 0; i < shared->wrong_count && !out.empty(); ++i) out.pop_back();
    return out;
  }
  std::shared_ptr<Shared> shared;
};

inline ai::vectorstore::EmbedderFactory FakeFactory(std::shared_ptr<FakeEmbedder::Shared> shared) {
  return [shared](const ai::vectorstore::EmbedderSettings& s) -> util::Result<std::shared_ptr<ai::vectorstore::Embedder>> {
    {
      std::lock_guard<std::mutex> lk(shared->mu);
      shared->made.push_back(s);
    }
    return std::shared_ptr<ai::vectorstore::Embedder>(std::make_shared<FakeEmbedder>(shared));
  };
}

inline filestore::AIProvider Provider(const std::string& id, bool active, const std::string& key,
                                      std::vector<filestore::AIModel> models, const std::string& base = "http://127.0.0.1:9/v1") {
  filestore::AIProvider p;
  p.id = id;
  p.name = id;
  p.type = "openai";
  p.baseUrl = base;
  p.apiKey = key;
  p.isActive = active;
  p.models = std::move(models);
  return p;
}
inline filestore::AIModel Model(const std::string& name, const std::string& type) {
  filestore::AIModel m;
  m.id = name;
  m.name = name;
  m.type = type;
  return m;
}

class IndexFixture : public testing_support::NovelTest {
 protected:
  void SetUp() override {
    NovelTest::SetUp();
    SetProviders({Provider("p1", true, "sk-1", {Model("chat", "chat"), Model("embed-1", "embedding")})});
    SetSemantic(true);
  }
  void SetProviders(std::vector<filestore::AIProvider> ps) {
    // ps replaces the whole provider list. A failed ASSERT leaves just this helper, not the
    // calling test.
    ASSERT_TRUE(fs().UpdateConfig([&](filestore::AppConfig& c) -> util::Status {
      c.providers = ps;
      return {};
    }));
  }
  void SetSemantic(bool on) {
    // Reads the settings first so that the other generation options keep their values.
    auto g = filestore::GetGenerationConfig(fs());
    g.enableSemanticSearch = on;
    ASSERT_TRUE(filestore::SetGenerationConfig(fs(), g));
  }
  std::string AddChapter(const std::string& title, const std::string& content, const std::string& summary = "") {
    filestore::Chapter c;
    c.novel_id = novel_;
    c.title = title;
    c.content = content;
    c.summary = summary;
    // CreateChapter fills in c.id, which is returned below. ASSERT cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(filestore::CreateChapter(fs(), c, ""));
    return c.id;
  }
  void SetContent(const std::string& id, const std::string& content) {
    auto c = filestore::GetChapter(fs(), novel_, id);
    ASSERT_TRUE(c);
    c->content = content;
    ASSERT_TRUE(filestore::UpdateChapter(fs(), *c));
  }
  // A text of n paragraphs of 300 characters, each made of the marker.
  static std::string Paragraphs(int n, const std::string& marker) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      // The blank line goes between paragraphs only, so the text neither starts nor ends with one.
      if (i) s += "\n\n";
      for (int k = 0; k < 300; ++k) s += marker;
    }
    return s;
  }

  std::shared_ptr<FakeEmbedder::Shared> embed_ = std::make_shared<FakeEmbedder::Shared>();
};

}  // namespace vs_test
