// The embeddings client over HTTP against the fake provider: the request it sends, batches of
// twenty, the answer's order, failures, a changed address, and a cancelled call.
#include <gtest/gtest.h>

#include "ai/vector_store_support.h"
#include "ai/vectorstore/embeddings.h"
#include "ai/vectorstore/vector_store.h"
#include "support/fake_provider.h"

namespace {

using ai::CallContext;
using ai::vectorstore::EmbedderSettings;
using ai::vectorstore::OpenAIEmbedder;
using testing_support::FakeProvider;
using namespace vs_test;

// Narrows the first four components of MarkerVector to the floats the fake provider answers with,
// so MarkerVector has to supply at least four. The tests rely on each marker character having its
// own component: "甲甲" gives 2 in component 0, "丙丙丙" gives 3 in component 2.
std::vector<float> Marker(const std::string& text) {
  auto v = MarkerVector(text);
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]), static_cast<float>(v[3])};
}

TEST(OpenAIEmbedderTest, RequestAndAnswer) {
  FakeProvider p;
  p.SetEmbedding(Marker);
  // The extra slash on the base address is deliberate: the path expected below is
  // "/v1/embeddings", with no doubled slash.
  OpenAIEmbedder client(EmbedderSettings{.APIKey = "sk-test", .BaseURL = p.BaseURL() + "/", .Model = "embed-x"});
  auto got = client.EmbedStrings(CallContext::Background(), {"甲甲", "乙", "丙丙丙"});
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 3u);
  // Each text scores in a different component, so vectors handed back in the wrong order would
  // fail here.
  EXPECT_EQ((*got)[0][0], 2);
  EXPECT_EQ((*got)[1][1], 1);
  EXPECT_EQ((*got)[2][2], 3);
  auto reqs = p.Requests("/embeddings");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/embeddings");
  EXPECT_EQ(reqs[0].Header("Authorization").value_or(""), "Bearer sk-test");
  EXPECT_EQ(reqs[0].json["model"], "embed-x");
  EXPECT_EQ(reqs[0].json["input"], (nlohmann::json{"甲甲", "乙", "丙丙丙"}));
  EXPECT_FALSE(reqs[0].json.contains("dimensions"));
  EXPECT_FALSE(reqs[0].json.contains("encoding_format"));

  // An empty `want` means the call must fail but its wording is left open.
  struct Case {
    int status;
    std::string body, want;
  };
  const Case cases[] = {
      {401, R"({"error":{"message":"bad key","type":"invalid_request_error"}})",
       "error, status code: 401, message: bad key"},
      {500, "oops", "error, status code: 500, body: oops"},
      {413, R"({"error":"PayloadTooLargeError","message":"request entity too large"})",
       "error, status code: 413, message: PayloadTooLargeError: request entity too large"},
      {429, R"({"error":{"message":"slow down \ud83d"}})", "error, status code: 429, message: slow down \xEF\xBF\xBD"},
      {200, R"({"data":[{"index":0,"embedding":[1,2]}]})", "embeddings answer: 1 vectors for 3 texts"},
      {200, R"({"data":[{"index":0,"embedding":"x"}]})", "embeddings answer: an item without an embedding"},
      {200, "not json", ""},
  };
  for (const auto& c : cases) {
    p.SetEmbeddingsReply(c.status, c.body);
    auto r = client.EmbedStrings(CallContext::Background(), {"a", "b", "c"});
    ASSERT_FALSE(r) << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message, c.want);
    }
    // Checked for every case, including the one whose message isn't pinned.
    EXPECT_EQ(r.error().message.find("sk-test"), std::string::npos);
  }

  // The "not json" reply of the last case is still set, so this exact message shows that the
  // cancel was reported and not a parse failure.
  auto ctx = CallContext::Background().WithCancel();
  ctx.Cancel();
  auto cancelled = client.EmbedStrings(ctx, {"a"});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "context canceled");
}

class EmbeddingsOverHTTPTest : public IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    p_.SetEmbedding(Marker);
    // The chat model is listed first, so the index has to choose by kind to send "embed-1".
    SetProviders({Provider("p1", true, "sk-1", {Model("chat", "chat"), Model("embed-1", "embedding")}, p_.BaseURL())});
  }
  FakeProvider p_;
};

TEST_F(EmbeddingsOverHTTPTest, TwentyOneChunksTakeTwoRequests) {
  auto vs = ai::vectorstore::VectorStore::NewVectorStore(&fs());
  ASSERT_TRUE(vs);
  // Twenty-one paragraphs become chunks 0 to 20, one more than a batch holds.
  AddChapter("二十一段", Paragraphs(20, "甲") + "\n\n" + Paragraphs(1, "乙"));
  ASSERT_TRUE((*vs)->IndexAllChapters(CallContext::Background(), novel_));
  // Read before the search below, which needs an embedding of its own query.
  auto reqs = p_.Requests("/embeddings");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].json["input"].size(), 20u);
  EXPECT_EQ(reqs[1].json["input"].size(), 1u);
  EXPECT_EQ(reqs[0].json["model"], "embed-1");

  // The last chunk's vector came back in its place: the search for 乙 finds it first.
  auto hits = (*vs)->Search(CallContext::Background(), novel_, "乙", 1);
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  // The second batch's only vector is item 0 of its answer but belongs to chunk 20.
  EXPECT_EQ((*hits)[0].ChunkIndex, 20);
}

TEST_F(EmbeddingsOverHTTPTest, AChangedAddressIsUsed) {
  auto vs = ai::vectorstore::VectorStore::NewVectorStore(&fs());
  ASSERT_TRUE(vs);
  ASSERT_TRUE((*vs)->Search(CallContext::Background(), novel_, "甲", 1));
  FakeProvider other;
  other.SetEmbedding(Marker);
  // Provider id and embedding model stay the same while key and address change, so a client reused
  // on id and model alone would still call the old server.
  SetProviders({Provider("p1", true, "sk-2", {Model("embed-1", "embedding")}, other.BaseURL())});
  ASSERT_TRUE((*vs)->Search(CallContext::Background(), novel_, "甲", 1));
  // Still one: the second search sent nothing to the first server.
  EXPECT_EQ(p_.Requests("/embeddings").size(), 1u);
  auto reqs = other.Requests("/embeddings");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization").value_or(""), "Bearer sk-2");
}

}  // namespace
