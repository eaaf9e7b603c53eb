// The vector store of one novel: finding the embedding model, batching, indexing a chapter,
// rebuilding a novel and searching, against an in-process embedding client.
#include "ai/vectorstore/vector_store.h"

#include <gtest/gtest.h>

#include <latch>
#include <regex>
#include <thread>

#include "ai/vector_store_support.h"
#include "filestore/datapath.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace {

using ai::CallContext;
using ai::vectorstore::EmbeddingManager;
using ai::vectorstore::VectorStore;
using namespace vs_test;

class VectorStoreTest : public IndexFixture {
 protected:
  // The store shares embed_, so a failure set there after opening still takes effect on its next
  // embedding call.
  std::shared_ptr<VectorStore> Open() {
    ai::vectorstore::StoreOptions opts;
    opts.embedder_factory = FakeFactory(embed_);
    auto vs = VectorStore::NewVectorStore(&fs(), opts);
    EXPECT_TRUE(vs) << (vs ? "" : vs.error().message);
    return vs ? *vs : nullptr;
  }
  // Titles in rank order, one per matching chunk: a chapter with two matching chunks appears
  // twice. The tests that leave k at 0 expect every stored chunk of the novel back.
  std::vector<std::string> Contents(VectorStore& vs, const std::string& query, int k = 0) {
    auto hits = vs.Search(CallContext::Background(), novel_, query, k);
    EXPECT_TRUE(hits) << (hits ? "" : hits.error().message);
    std::vector<std::string> out;
    // A failed search is reported above and then gives an empty list, so the caller's comparison
    // still runs.
    for (const auto& h : hits.value_or(std::vector<ai::vectorstore::SearchResult>{})) out.push_back(h.ChapterTitle);
    return out;
  }
};

TEST_F(VectorStoreTest, EmbeddingModelChoice) {
  using filestore::AIProvider;
  struct Case {
    const char* name;
    std::vector<AIProvider> providers;
    std::string want_model;  // empty: the lookup fails
  };
  // Order matters within the rows: "a" is listed first, so the lookup has to skip a provider or a
  // chat model to reach the wanted name, and must stop at e1 although e2 and e3 would also do.
  const Case cases[] = {
      {"no providers", {}, ""},
      {"only chat models", {Provider("a", true, "k", {Model("c", "chat")})}, ""},
      {"first active provider with an embedding model wins",
       {Provider("a", true, "k", {Model("c", "chat"), Model("e1", "embedding"), Model("e2", "embedding")}),
        Provider("b", true, "k", {Model("e3", "embedding")})},
       "e1"},
      {"an inactive provider is passed over",
       {Provider("a", false, "k", {Model("e1", "embedding")}), Provider("b", true, "k", {Model("e2", "embedding")})},
       "e2"},
      {"a provider without a key is passed over",
       {Provider("a", true, "", {Model("e1", "embedding")}), Provider("b", true, "k", {Model("e2", "embedding")})},
       "e2"},
  };
  for (const auto& c : cases) {
    SetProviders(c.providers);
    // A fresh block per case, so that made holds just the client created for this case.
    auto shared = std::make_shared<FakeEmbedder::Shared>();
    EmbeddingManager em(&fs(), FakeFactory(shared));
    auto got = em.GetEmbedder(CallContext::Background());
    if (c.want_model.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, "提供商下未找到向量模型") << c.name;
      // Adding context to the error must not hide its kind; callers recognise a missing embedding
      // model under any prefix.
      EXPECT_TRUE(ai::vectorstore::IsNoEmbeddingModel(got.error().Wrap("x"))) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      ASSERT_EQ(shared->made.size(), 1u);
      EXPECT_EQ(shared->made[0].Model, c.want_model) << c.name;
      EXPECT_EQ(shared->made[0].APIKey, "k");
      EXPECT_EQ(shared->made[0].Timeout, std::chrono::seconds(60));
    }
  }
  // Without a store there is no configuration to look in, which gives a different message from a
  // configuration that lacks an embedding model.
  EmbeddingManager none(nullptr, FakeFactory(embed_));
  EXPECT_EQ(none.GetEmbedder(CallContext::Background()).error().message, "未配置可用的向量模型提供商");
}

TEST_F(VectorStoreTest, ClientFollowsChangedKeyAndAddress) {
  EmbeddingManager em(&fs(), FakeFactory(embed_));
  auto first = em.GetEmbedder(CallContext::Background());
  auto again = em.GetEmbedder(CallContext::Background());
  ASSERT_TRUE(first && again);
  // An unchanged configuration reuses the client: two lookups, one entry in made.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(embed_->made.size(), 1u);

  SetProviders({Provider("p1", true, "sk-2", {Model("embed-1", "embedding")})});
  auto rekeyed = em.GetEmbedder(CallContext::Background());
  ASSERT_TRUE(rekeyed);
  // first still owns the old client, so its address cannot be reused and the pointer comparison is
  // reliable.
  EXPECT_NE(rekeyed->get(), first->get());
  SetProviders({Provider("p1", true, "sk-2", {Model("embed-1", "embedding")}, "http://127.0.0.1:10/v1")});
  ASSERT_TRUE(em.GetEmbedder(CallContext::Background()));
  // One client for the original settings, one for the new key, one for the new address. The model
  // name stayed the same throughout, so it cannot be the only thing compared.
  ASSERT_EQ(embed_->made.size(), 3u);
  EXPECT_EQ(embed_->made[1].APIKey, "sk-2");
  EXPECT_EQ(embed_->made[2].BaseURL, "http://127.0.0.1:10/v1");
}

TEST_F(VectorStoreTest, BatchesOfTwenty) {
  struct Case {
    size_t texts;
    std::vector<size_t> want;
  };
  // 20 texts fill one request exactly, with no empty request after it; 45 split into 20, 20 and 5.
  for (const Case& c : {Case{1, {1}}, Case{20, {20}}, Case{21, {20, 1}}, Case{45, {20, 20, 5}}}) {
    auto shared = std::make_shared<FakeEmbedder::Shared>();
    EmbeddingManager em(&fs(), FakeFactory(shared));
    std::vector<std::string> texts;
    for (size_t i = 0; i < c.texts; ++i) texts.push_back(std::string(i % 3 + 1, 'x') + "甲");
    auto got = em.Embed(CallContext::Background(), texts);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), c.texts);
    EXPECT_EQ((*got)[c.texts - 1], MarkerVector(texts.back()));
    EXPECT_EQ(shared->batches, c.want) << c.texts;
  }
  // The first 40 texts succeed and the third request, with the last 5, is refused. The whole call
  // then fails instead of returning 40 vectors, and the message counts batches from 1. The cases
  // above used their own blocks, so embed_ has seen no call yet.
  embed_->fail = [](const std::vector<std::string>&, size_t call) { return call == 3; };
  EmbeddingManager em(&fs(), FakeFactory(embed_));
  auto got = em.Embed(CallContext::Background(), std::vector<std::string>(45, "t"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "批量嵌入第3批失败: fake provider refused");
}

TEST_F(VectorStoreTest, IndexChapter) {
  auto vs = Open();
  const std::string id = AddChapter("一", Paragraphs(3, "甲"));
  ASSERT_TRUE(vs->IndexChapter(CallContext::Background(), novel_, id));
  // Each 300-character paragraph becomes a chunk of its own here, which is what lets the tests
  // predict counts from Paragraphs.
  EXPECT_EQ(vs->Index().GetNovelChunkCount(novel_).value_or(-1), 3);
  auto meta = vs->GetMetadata(novel_);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->ChunkCount, 3);
  EXPECT_EQ(meta->Version, "1.0");
  auto hits = vs->Search(CallContext::Background(), novel_, "甲", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].ChapterIndex, 1);
  EXPECT_EQ((*hits)[0].ChapterTitle, "一");

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;  // the failure, "" for success; a regular expression
  };
  // The cases build on each other: the second sets the two-paragraph text that the third embeds as
  // well, hence "want 2". In the first, 乙 takes 3 bytes in UTF-8, so 99 * 3 bytes cut the text
  // after exactly 99 characters, and a text that short is refused as empty.
  const Case cases[] = {
      {"99 characters", [&] { SetContent(id, Paragraphs(1, "乙").substr(0, 99 * 3)); },
       "章节内容为空"},
      {"the embedding call fails",
       [&] {
         SetContent(id, Paragraphs(2, "乙"));
         embed_->fail = [](const std::vector<std::string>&, size_t) { return true; };
       },
       "生成嵌入向量失败: fake provider refused"},
      {"fewer vectors than chunks",
       [&] {
         embed_->fail = nullptr;
         embed_->wrong_count = 1;
       },
       "向量数量与分段数量不匹配: got 1, want 2"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto st = vs->IndexChapter(CallContext::Background(), novel_, id);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message, c.want) << c.name;
    // The old chunks stay searchable.
    EXPECT_EQ(vs->Index().GetNovelChunkCount(novel_).value_or(-1), 3) << c.name;
  }
  // The last case already cleared fail, so with this the embedder works again for the chapter's
  // current text of two 乙 paragraphs.
  embed_->wrong_count = 0;
  auto missing = vs->IndexChapter(CallContext::Background(), novel_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "获取章节失败: chapter not found: nope");

  // A new text replaces the old chunks; ids are the chapter id, 8 hex digits and the position.
  ASSERT_TRUE(vs->IndexChapter(CallContext::Background(), novel_, id));
  // 2 and not 5: the three 甲 chunks went when the new ones came in.
  EXPECT_EQ(vs->Index().GetNovelChunkCount(novel_).value_or(-1), 2);
  // Queries the index with a raw vector, bypassing the embedder. A chunk of 300 乙 is stored as {0,
  // 300, 0, 0.001}, almost the same direction as {0, 1, 0, 0}, whereas a leftover 甲 chunk would be
  // nearly at right angles to it.
  auto rows = vs->Index().Search({0, 1, 0, 0}, novel_, 0);
  ASSERT_TRUE(rows);
  EXPECT_GT((*rows)[0].Similarity, 0.99);
}

TEST_F(VectorStoreTest, ChunkIdsAndTimes) {
  auto vs = Open();
  const std::string id = AddChapter("一", Paragraphs(2, "甲"));
  ASSERT_TRUE(vs->IndexChapter(CallContext::Background(), novel_, id));
  // Reads the rows through a separate connection to the same database file, since ids and times
  // are not part of a search result.
  auto db = ai::vectorstore::sql::Database::Open(fs().GetDataPath() + "/vectorstore/index.db", 5000);
  ASSERT_TRUE(db);
  auto st = db->Prepare("SELECT id, chunk_index, created_at, updated_at FROM chunks ORDER BY chunk_index");
  ASSERT_TRUE(st);
  int n = 0;
  // n is both the row number and the position expected at the end of the id; ORDER BY chunk_index
  // keeps the two in step.
  while (*st->Step()) {
    EXPECT_TRUE(std::regex_match(st->ColumnText(0), std::regex(id + "-[0-9a-f]{8}-" + std::to_string(n))))
        << st->ColumnText(0);
    // A chunk written for the first time has equal creation and update times.
    EXPECT_EQ(st->ColumnText(2), st->ColumnText(3));
    ++n;
  }
  EXPECT_EQ(n, 2);
}

TEST_F(VectorStoreTest, SearchFillsSummaries) {
  auto vs = Open();
  const std::string a = AddChapter("甲章", Paragraphs(1, "甲"), "甲的摘要");
  const std::string b = AddChapter("乙章", Paragraphs(1, "乙"));
  const std::string c = AddChapter("丙章", Paragraphs(1, "丙"), "丙的摘要");
  ASSERT_TRUE(vs->IndexAllChapters(CallContext::Background(), novel_));
  // Deletes the chapter from the store but leaves its chunk in the index, so the search still
  // finds it and has no chapter to take a summary from.
  ASSERT_TRUE(filestore::DeleteChapter(fs(), novel_, c));
  // The query becomes {2, 1, 1, 0.001}, so 甲章 ranks first. 乙章 and 丙章 tie, which is why the checks
  // on the second and third hit expect the same empty summary and hold in either order.
  auto hits = vs->Search(CallContext::Background(), novel_, "甲甲乙丙", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].ChapterID, a);
  EXPECT_EQ((*hits)[0].Summary, "甲的摘要");
  EXPECT_EQ((*hits)[1].Summary, "");  // no summary
  EXPECT_EQ((*hits)[2].Summary, "");  // the chapter has been deleted
  (void)b;

  // The store embedded successfully before, yet the earlier client is not used once the
  // configuration has no provider.
  SetProviders({});
  auto none = vs->Search(CallContext::Background(), novel_, "甲", 5);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "生成查询向量失败: 提供商下未找到向量模型");
  EXPECT_TRUE(ai::vectorstore::IsNoEmbeddingModel(none.error()));
}

// A rebuild stages each chapter as soon as it is embedded, so it holds no more than one
// chapter's vectors; searches answer from the old index, without waiting, until the one swap at
// the end.
TEST_F(VectorStoreTest, RebuildStagesChapterByChapterAndSwapsAtTheEnd) {
  auto vs = Open();
  const std::string a = AddChapter("A", Paragraphs(1, "甲"));
  const std::string b = AddChapter("B", Paragraphs(1, "乙"));
  const std::string c = AddChapter("C", Paragraphs(1, "丙"));
  ASSERT_TRUE(vs->IndexAllChapters(CallContext::Background(), novel_));
  const auto before = vs->GetMetadata(novel_).value();
  // Every marker moves to another chapter: 甲 from A to B, 乙 from B to C, 丙 from C to A. The top
  // title for a marker therefore tells whether the old or the new index answered.
  SetContent(a, Paragraphs(1, "丙"));
  SetContent(b, Paragraphs(1, "甲"));
  SetContent(c, Paragraphs(1, "乙"));

  // The embedding of C's new text waits until the test has looked.
  std::latch at_c(1), go_on(1);
  // Runs on the rebuild thread and matches C's full new text only, so the one-character queries
  // below are never held up. The latches are captured by reference and must outlive the rebuild;
  // at_c may be counted down just once, so this text must be embedded once.
  embed_->fail = [&](const std::vector<std::string>& texts, size_t) {
    if (texts.size() == 1 && texts[0] == Paragraphs(1, "乙")) {
      at_c.count_down();
      go_on.wait();
    }
    return false;
  };
  // Written by the rebuild thread and read only after join.
  util::Status rebuilt;
  std::thread rebuild([&] { rebuilt = vs->IndexAllChapters(CallContext::Background(), novel_); });
  // From here to join only EXPECT is used: an ASSERT would return while the thread is still
  // joinable, and destroying such a thread ends the program.
  at_c.wait();
  EXPECT_EQ(vs->Index().StagedChunks(), 2);  // A and B, off the heap
  EXPECT_EQ(Contents(*vs, "甲", 1), (std::vector<std::string>{"A"}));  // the old index answers
  // The metadata changes with the swap too, not as chapters are staged.
  EXPECT_EQ(vs->GetMetadata(novel_).value().LastIndexedAt, before.LastIndexedAt);
  // Must come before join, or the rebuild would wait on the latch forever.
  go_on.count_down();
  rebuild.join();
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  EXPECT_EQ(vs->Index().StagedChunks(), 0);
  EXPECT_EQ(Contents(*vs, "甲", 1), (std::vector<std::string>{"B"}));
  EXPECT_EQ(Contents(*vs, "乙", 1), (std::vector<std::string>{"C"}));
  EXPECT_EQ(vs->GetMetadata(novel_).value().ChunkCount, 3);
}

TEST_F(VectorStoreTest, RebuildSwapsAndKeepsWhatFailed) {
  auto vs = Open();
  const std::string a = AddChapter("A", Paragraphs(2, "甲"));
  const std::string b = AddChapter("B", Paragraphs(1, "乙"));
  AddChapter("short", "只有几个字");
  ASSERT_TRUE(vs->IndexAllChapters(CallContext::Background(), novel_));
  // Two chunks from A and one from B. The short chapter is skipped without making the rebuild
  // fail.
  EXPECT_EQ(vs->GetMetadata(novel_).value().ChunkCount, 3);
  EXPECT_EQ(Contents(*vs, "甲"), (std::vector<std::string>{"A", "A", "B"}));

  // B changes and its embedding fails half-way through the rebuild: A is rebuilt, B keeps its
  // old chunks and stays searchable.
  SetContent(a, Paragraphs(1, "丙"));
  SetContent(b, Paragraphs(2, "丙") + "乙");
  // Picks out B's request alone: it has two texts and starts with 丙丙. A's new text is a single
  // chunk, and a search query is a single text.
  embed_->fail = [](const std::vector<std::string>& texts, size_t) { return texts[0].find("丙丙") == 0 && texts.size() == 2; };
  // One failed chapter does not fail the rebuild as long as another succeeds.
  ASSERT_TRUE(vs->IndexAllChapters(CallContext::Background(), novel_));
  // B comes last through its old 乙 chunk. Had its new text been stored, B would appear twice.
  EXPECT_EQ(Contents(*vs, "丙"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Contents(*vs, "乙", 1), (std::vector<std::string>{"B"}));
  // A's one new chunk plus B's one old chunk.
  EXPECT_EQ(vs->GetMetadata(novel_).value().ChunkCount, 2);

  // Every chapter fails: the rebuild fails and the index is as it was.
  const auto before = vs->GetMetadata(novel_).value();
  embed_->fail = [](const std::vector<std::string>&, size_t) { return true; };
  auto st = vs->IndexAllChapters(CallContext::Background(), novel_);
  ASSERT_FALSE(st);
  // The 2 are A and B; the short chapter is not counted, as it was never embedded.
  EXPECT_EQ(st.error().message, "全部2个章节索引失败: fake provider refused");
  embed_->fail = nullptr;
  EXPECT_EQ(Contents(*vs, "丙"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(vs->GetMetadata(novel_).value().LastIndexedAt, before.LastIndexedAt);

  // A novel without chapters that have text clears its index.
  ASSERT_TRUE(filestore::DeleteChapter(fs(), novel_, a));
  ASSERT_TRUE(filestore::DeleteChapter(fs(), novel_, b));
  // Only the short chapter is left. Nothing was tried, so nothing failed, and the rebuild succeeds
  // with an empty index, unlike the case above where every attempt failed.
  ASSERT_TRUE(vs->IndexAllChapters(CallContext::Background(), novel_));
  EXPECT_EQ(vs->GetMetadata(novel_).value().ChunkCount, 0);
  EXPECT_TRUE(Contents(*vs, "丙").empty());

  // A novel that does not exist is an error and is not treated as one without text.
  auto missing = vs->IndexAllChapters(CallContext::Background(), "no-such-novel");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("获取章节列表失败: ")) << missing.error().message;
}

// The index follows the store's data folder: once the folder is moved or copied elsewhere, the
// chunks written afterwards go to the index there, and the folder the store left is not written.
TEST_F(VectorStoreTest, WritesGoToTheIndexOfTheDataFolderInUse) {
  struct Case {
    const char* name;
    // Both ways of changing the folder have this signature, so one loop body runs the same steps
    // for each.
    util::Status (*change)(filestore::FileStore&, const std::string&);
    bool old_index_stays;  // a copy leaves the old folder whole
  };
  const Case cases[] = {
      {"moved", &filestore::SetDataPath, false},
      {"copied", &filestore::SetDataPathWithMigration, true},
  };
  // A data-folder change writes the last-data-path file of the home.
  const char* home = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv; afterwards home only tells
  // whether the variable was set.
  const std::string saved_home = home ? home : "";
  // Keeps the last-data-path file out of the real home folder while the test runs.
  testing_support::TempDir fake_home("quillory-home");
  ::setenv("HOME", fake_home.path().c_str(), 1);
  for (const auto& c : cases) {
    // Removed at the end of each pass, so the store has to leave it before then.
    testing_support::TempDir elsewhere("quillory-moved-index");
    const std::string before = fs().GetDataPath();
    const std::string after = elsewhere.Sub("data");
    // Built before the change, because GetDataPath returns the new folder afterwards.
    const std::string old_db = before + "/vectorstore/index.db";
    auto vs = Open();
    ASSERT_TRUE(vs->DeleteNovelIndex(novel_)) << c.name;  // what the case before left
    const std::string first = AddChapter("一", Paragraphs(3, "甲"));
    ASSERT_TRUE(vs->IndexChapter(CallContext::Background(), novel_, first)) << c.name;

    // The folder changes under an open store; the same vs goes on being used, so it has to notice
    // the new path by itself.
    ASSERT_TRUE(c.change(fs(), after)) << c.name;
    const std::string second = AddChapter("二", Paragraphs(2, "乙"));
    ASSERT_TRUE(vs->IndexChapter(CallContext::Background(), novel_, second)) << c.name;
    // 3 chunks from before the change and 2 from after it: the earlier ones came along in both
    // cases.
    EXPECT_EQ(vs->GetMetadata(novel_).value().ChunkCount, 5) << c.name;
    EXPECT_EQ(Contents(*vs, "乙", 1), (std::vector<std::string>{"二"})) << c.name;
    // A deletion must follow the folder as well. It takes the first chapter's 3 chunks out of the
    // new index and leaves 2.
    ASSERT_TRUE(vs->DeleteChapterIndex(first)) << c.name;
    // The store lets go of its database before the checks open the files directly.
    vs->Close();
    vs.reset();

    auto moved = ai::vectorstore::VectorIndex::NewVectorIndex(after + "/vectorstore/index.db");
    ASSERT_TRUE(moved) << c.name;
    EXPECT_EQ((*moved)->GetNovelChunkCount(novel_).value_or(-1), 2) << c.name;
    if (c.old_index_stays) {
      auto old = ai::vectorstore::VectorIndex::NewVectorIndex(old_db);
      ASSERT_TRUE(old) << c.name;
      // The old copy still has the first chapter's 3 chunks: it saw neither the 2 later ones nor
      // the deletion.
      EXPECT_EQ((*old)->GetNovelChunkCount(novel_).value_or(-1), 3) << c.name;
      EXPECT_EQ((*old)->GetMetadata(novel_).value().ChunkCount, 3) << c.name;
    } else {
      // The later writes must not create the index folder again at the place the store left.
      EXPECT_FALSE(util::PathExists(before + "/vectorstore")) << c.name;
    }
    // Moves the store out of elsewhere before that folder is removed. After a copy the folder at
    // before still exists, so the store goes to a new name beside it.
    ASSERT_TRUE(filestore::SetDataPath(fs(), before + (c.old_index_stays ? "-back" : ""))) << c.name;
  }
  if (home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
