// The SQLite vector index: its schema, upserts, deletions, metadata, and the order and scores
// of its searches on small hand-made vectors.
#include "ai/vectorstore/index.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <map>
#include <bit>
#include <random>

#include <fmt/format.h>

#include "ai/vectorstore/sqlite.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace {

using ai::vectorstore::Candidate;
using ai::vectorstore::IndexMetadata;
using ai::vectorstore::SearchResult;
using ai::vectorstore::VectorChunk;
using ai::vectorstore::VectorIndex;

class VectorIndexTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.Sub("data/vectorstore/index.db");
    auto idx = VectorIndex::NewVectorIndex(path_);
    ASSERT_TRUE(idx) << idx.error().message;
    idx_ = std::move(*idx);
  }

  static VectorChunk Chunk(const std::string& id, const std::string& novel, const std::string& chapter, int64_t n,
                           std::vector<double> v) {
    VectorChunk c;
    c.ID = id;
    c.NovelID = novel;
    c.ChapterID = chapter;
    c.ChapterTitle = "title " + chapter;
    c.ChapterIndex = 1;
    c.ChunkIndex = n;
    c.Content = "text " + id;
    c.Vector = std::move(v);
    c.CreatedAt = util::Time::FromUnix(1700000000, 0, 8 * 3600);
    c.UpdatedAt = c.CreatedAt;
    return c;
  }
  // Rows of one column set, read straight from the file.
  std::vector<std::vector<std::string>> Rows(const std::string& q, int cols) {
    auto db = ai::vectorstore::sql::Database::Open(path_, 5000);
    EXPECT_TRUE(db);
    auto st = db->Prepare(q);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    std::vector<std::vector<std::string>> out;
    while (st && *st->Step()) {
      std::vector<std::string> row;
      for (int i = 0; i < cols; ++i) row.push_back(st->ColumnText(i));
      out.push_back(row);
    }
    return out;
  }
  void Exec(const std::string& q) {
    auto db = ai::vectorstore::sql::Database::Open(path_, 5000);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(q));
  }
  static std::vector<std::string> Ids(const std::vector<SearchResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Content.substr(5));
    return out;
  }

  testing_support::TempDir tmp_{"vector-index"};
  std::string path_;
  std::unique_ptr<VectorIndex> idx_;
};

TEST_F(VectorIndexTest, SchemaAsCreated) {
  using Row = std::vector<std::string>;
  EXPECT_EQ(Rows("SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY rowid", 3),
            (std::vector<Row>{{"table", "chunks", "chunks"},
                              {"index", "idx_chunks_novel_id", "chunks"},
                              {"index", "idx_chunks_chapter_id", "chunks"},
                              {"index", "idx_chunks_chapter_chunk", "chunks"},
                              {"table", "index_metadata", "index_metadata"}}));
  // name, type, not null, default, primary key
  EXPECT_EQ(Rows("SELECT name, type, \"notnull\", ifnull(dflt_value, ''), pk FROM pragma_table_info('chunks')", 5),
            (std::vector<Row>{{"id", "TEXT", "0", "", "1"},
                              {"novel_id", "TEXT", "1", "", "0"},
                              {"chapter_id", "TEXT", "1", "", "0"},
                              {"chapter_title", "TEXT", "1", "''", "0"},
                              {"chapter_index", "INTEGER", "1", "0", "0"},
                              {"chunk_index", "INTEGER", "1", "0", "0"},
                              {"content", "TEXT", "1", "", "0"},
                              {"vector", "BLOB", "1", "", "0"},
                              {"created_at", "DATETIME", "1", "CURRENT_TIMESTAMP", "0"},
                              {"updated_at", "DATETIME", "1", "CURRENT_TIMESTAMP", "0"}}));
  EXPECT_EQ(Rows("SELECT name, type, \"notnull\", ifnull(dflt_value, ''), pk FROM pragma_table_info('index_metadata')", 5),
            (std::vector<Row>{{"novel_id", "TEXT", "0", "", "1"},
                              {"last_indexed_at", "DATETIME", "1", "CURRENT_TIMESTAMP", "0"},
                              {"chunk_count", "INTEGER", "1", "0", "0"},
                              {"version", "TEXT", "1", "'1.0'", "0"}}));
  EXPECT_EQ(Rows("SELECT name, \"unique\" FROM pragma_index_list('chunks') WHERE origin = 'c' ORDER BY name", 2),
            (std::vector<Row>{{"idx_chunks_chapter_chunk", "1"}, {"idx_chunks_chapter_id", "0"}, {"idx_chunks_novel_id", "0"}}));
  EXPECT_EQ(Rows("SELECT name FROM pragma_index_info('idx_chunks_chapter_chunk')", 1),
            (std::vector<Row>{{"chapter_id"}, {"chunk_index"}}));
  EXPECT_EQ(Rows("PRAGMA journal_mode", 1), (std::vector<Row>{{"wal"}}));

  // Opening again runs the script again and keeps what is stored.
  ASSERT_TRUE(idx_->UpsertChunks({Chunk("a", "n", "c", 0, {1, 0})}));
  auto again = VectorIndex::NewVectorIndex(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->GetNovelChunkCount("n").value_or(-1), 1);
}

TEST_F(VectorIndexTest, OpenFailures) {
  ASSERT_TRUE(util::WriteFileAtomic(tmp_.Sub("file"), "x"));
  auto r = VectorIndex::NewVectorIndex(tmp_.Sub("file/vectorstore/index.db"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("创建索引目录失败: ")) << r.error().message;

  // A file that is no database fails on the first statement of the schema script.
  ASSERT_TRUE(util::WriteFileAtomic(tmp_.Sub("junk.db"), std::string(4096, 'x')));
  r = VectorIndex::NewVectorIndex(tmp_.Sub("junk.db"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("创建索引表失败: ")) << r.error().message;
}

TEST_F(VectorIndexTest, SearchOrderAndScores) {
  const double s = std::sqrt(0.5);
  ASSERT_TRUE(idx_->UpsertChunks({
      Chunk("x", "n1", "c1", 0, {1, 0}),         // 1
      Chunk("diag", "n1", "c1", 1, {1, 1}),      // sqrt(0.5)
      Chunk("y", "n1", "c2", 0, {0, 2}),         // 0
      Chunk("neg", "n1", "c2", 1, {-3, 0}),      // -1
      Chunk("short", "n1", "c3", 0, {1}),        // another length: 0
      Chunk("zero", "n1", "c3", 1, {0, 0}),      // zero vector: 0
      Chunk("other", "n2", "d1", 0, {2, 0.5}),   // another novel
  }));
  struct Case {
    std::string novel;
    int top_k;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"n1", 2, {"x", "diag"}},
      {"n1", 0, {"x", "diag", "y", "short", "zero", "neg"}},
      {"n1", -1, {"x", "diag", "y", "short", "zero", "neg"}},
      {"n1", 99, {"x", "diag", "y", "short", "zero", "neg"}},
      {"", 3, {"x", "other", "diag"}},
      {"nobody", 5, {}},
  };
  for (const auto& c : cases) {
    auto got = idx_->Search({1, 0}, c.novel, c.top_k);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(Ids(*got), c.want) << c.novel << " " << c.top_k;
  }
  auto got = idx_->Search({1, 0}, "n1", 0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 6u);
  EXPECT_DOUBLE_EQ((*got)[0].Similarity, 1);
  EXPECT_DOUBLE_EQ((*got)[1].Similarity, s);
  EXPECT_EQ((*got)[2].Similarity, 0);
  EXPECT_DOUBLE_EQ((*got)[5].Similarity, -1);
  EXPECT_EQ((*got)[1].ChapterID, "c1");
  EXPECT_EQ((*got)[1].ChapterTitle, "title c1");
  EXPECT_EQ((*got)[1].ChunkIndex, 1);
  EXPECT_TRUE((*got)[1].Summary.empty());
}

TEST_F(VectorIndexTest, ScoresEqualThePlainCosine) {
  // Rows scored side by side in blocks give, bit for bit, the sums of the plain loop: row counts
  // around the block size, and rows of two lengths mixed.
  std::mt19937_64 rng(11);
  std::normal_distribution<double> dist;
  std::map<std::string, std::vector<double>> vectors;
  std::vector<VectorChunk> chunks;
  for (int i = 0; i < 37; ++i) {
    std::vector<double> v(i % 5 == 4 ? 7 : 13);
    for (auto& x : v) x = dist(rng);
    chunks.push_back(Chunk(std::to_string(i), "n", "c", i, v));
    vectors[std::to_string(i)] = v;
  }
  ASSERT_TRUE(idx_->UpsertChunks(chunks));
  std::vector<double> q(13);
  for (auto& x : q) x = dist(rng);
  auto got = idx_->Search(q, "n", 0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 37u);
  for (const auto& r : *got) {
    const std::string id = r.Content.substr(5);
    EXPECT_EQ(r.Similarity, ai::vectorstore::cosineSimilarity(q, vectors[id])) << id;
  }
  for (size_t k = 1; k < got->size(); ++k) EXPECT_GE((*got)[k - 1].Similarity, (*got)[k].Similarity);
}

TEST_F(VectorIndexTest, EqualScoresFollowTheExchangeOrder) {
  // Similarities 0.5, 0.5 and 0.9 in row order come out as the third, the second, the first.
  const double a = 0.5, b = std::sqrt(1 - a * a), c = 0.9, d = std::sqrt(1 - c * c);
  ASSERT_TRUE(idx_->UpsertChunks({Chunk("first", "n", "c", 0, {a, b}), Chunk("second", "n", "c", 1, {a, b}),
                                  Chunk("third", "n", "c", 2, {c, d})}));
  auto got = idx_->Search({1, 0}, "n", 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"third", "second", "first"}));
}

TEST(ExchangeOrderTest, MatchesThePlainProcedure) {
  // The settled places equal those of the quadratic procedure, ties included.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const size_t n = 1 + rng() % 40;
    const int spread = 1 + static_cast<int>(rng() % 6);  // few distinct values: many ties
    std::vector<Candidate> c;
    for (uint32_t i = 0; i < n; ++i) c.push_back({static_cast<double>(static_cast<int>(rng() % spread)) / 4, i});
    if (round % 3 == 0) {
      for (uint32_t i = 0; i < n; ++i) c[i].similarity = static_cast<double>(rng()) / rng.max();  // distinct
    }
    std::vector<Candidate> want = c;
    for (size_t i = 0; i + 1 < n; ++i)
      for (size_t j = i + 1; j < n; ++j)
        if (want[j].similarity > want[i].similarity) std::swap(want[i], want[j]);
    for (size_t positions : {size_t{1}, size_t{3}, n}) {
      std::vector<Candidate> got = c;
      ai::vectorstore::ExchangeOrder(got, positions);
      const size_t settled = std::min(positions, n);
      for (size_t k = 0; k < settled; ++k) {
        ASSERT_EQ(got[k].row, want[k].row) << "round " << round << " positions " << positions << " place " << k;
      }
    }
  }
}

TEST_F(VectorIndexTest, UnreadableVectorsTakeNoPart) {
  ASSERT_TRUE(idx_->UpsertChunks({Chunk("good", "n", "c", 0, {1, 0})}));
  const char* bad[] = {"'not json'", "'{\"a\":1}'", "'[1,\"x\"]'", "'[1,null]'", "'[1,2'", "x''"};
  int k = 1;
  for (const char* v : bad) {
    Exec("INSERT INTO chunks (id, novel_id, chapter_id, chunk_index, content, vector) VALUES ('b" + std::to_string(k) +
         "', 'n', 'c', " + std::to_string(k) + ", 'text bad', " + v + ")");
    ++k;
  }
  auto got = idx_->Search({1, 0}, "n", 0);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"good"}));
}

TEST_F(VectorIndexTest, UpsertKeepsCreationAndFailsWhole) {
  VectorChunk c = Chunk("a", "n", "c", 0, {1, 0});
  ASSERT_TRUE(idx_->UpsertChunks({c}));
  VectorChunk again = Chunk("a", "other-novel", "other-chapter", 5, {0, 1});
  again.Content = "text new";
  again.CreatedAt = util::Time::FromUnix(1800000000);
  again.UpdatedAt = util::Time::FromUnix(1800000001);
  ASSERT_TRUE(idx_->UpsertChunks({again}));
  using Row = std::vector<std::string>;
  EXPECT_EQ(Rows("SELECT novel_id, chapter_id, chunk_index, content, CAST(vector AS TEXT), created_at, updated_at FROM chunks", 7),
            (std::vector<Row>{{"n", "c", "0", "text new", "[0,1]", c.CreatedAt.FormatNano(),
                               again.UpdatedAt.FormatNano()}}));

  // A second row for the same chapter and position under another id: nothing of the batch stays.
  auto st = idx_->UpsertChunks({Chunk("b", "n", "d", 0, {1, 1}), Chunk("dup", "n", "c", 0, {1, 1})});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("插入chunk失败: ")) << st.error().message;
  st = idx_->UpsertChunks({Chunk("b", "n", "d", 0, {1, 1}), Chunk("nan", "n", "d", 1, {NAN, 1})});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("序列化向量失败: ")) << st.error().message;
  EXPECT_EQ(idx_->GetNovelChunkCount("n").value_or(-1), 1);
}

TEST_F(VectorIndexTest, DeletionsAndMetadata) {
  ASSERT_TRUE(idx_->UpsertChunks({Chunk("a", "n", "c1", 0, {1, 0}), Chunk("b", "n", "c2", 0, {1, 0}),
                                  Chunk("c", "m", "c2x", 0, {1, 0})}));
  auto missing = idx_->GetMetadata("n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "索引不存在");

  const util::Time when = util::Time::FromUnix(1700000123, 456000000, 8 * 3600);
  ASSERT_TRUE(idx_->UpdateMetadata({"n", util::Time::FromUnix(1), 1, "0.9"}));
  ASSERT_TRUE(idx_->UpdateMetadata({"n", when, 2, "1.0"}));
  auto meta = idx_->GetMetadata("n");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->LastIndexedAt, when);
  EXPECT_EQ(meta->ChunkCount, 2);
  EXPECT_EQ(meta->Version, "1.0");

  ASSERT_TRUE(idx_->DeleteChapterChunks("c1"));
  EXPECT_EQ(idx_->GetNovelChunkCount("n").value_or(-1), 1);
  ASSERT_TRUE(idx_->DeleteNovelChunks("n"));
  EXPECT_EQ(idx_->GetNovelChunkCount("n").value_or(-1), 0);
  EXPECT_EQ(idx_->GetNovelChunkCount("m").value_or(-1), 1);
  EXPECT_EQ(idx_->GetMetadata("n").error().message, "索引不存在");
}

TEST_F(VectorIndexTest, ReplaceSwapsInOneStepAndKeepsNamedChapters) {
  ASSERT_TRUE(idx_->UpsertChunks({Chunk("old1", "n", "c1", 0, {1, 0}), Chunk("old2", "n", "c2", 0, {0, 1}),
                                  Chunk("gone", "n", "c3", 0, {1, 1}), Chunk("m1", "m", "d1", 0, {1, 0})}));
  ASSERT_TRUE(idx_->Search({1, 0}, "n", 0));  // the decoded copy exists before the swap
  ASSERT_TRUE(idx_->ReplaceNovelChunks("n", {Chunk("new1", "n", "c1", 0, {1, 0})}, {"c2"},
                                       IndexMetadata{"n", util::Time::FromUnix(5), 0, "1.0"}));
  auto got = idx_->Search({1, 0}, "n", 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"new1", "old2"}));
  EXPECT_EQ(idx_->GetMetadata("n").value().ChunkCount, 2);
  EXPECT_EQ(idx_->GetNovelChunkCount("m").value_or(-1), 1);

  // A batch that cannot be written leaves the novel as it was.
  auto st = idx_->ReplaceNovelChunks("n", {Chunk("x", "n", "c1", 0, {1, 0}), Chunk("y", "n", "c1", 0, {1, 0})}, {},
                                     IndexMetadata{"n", util::Time::FromUnix(6), 0, "1.0"});
  ASSERT_FALSE(st);
  got = idx_->Search({1, 0}, "n", 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"new1", "old2"}));
  EXPECT_EQ(idx_->GetMetadata("n").value().LastIndexedAt, util::Time::FromUnix(5));
}

TEST_F(VectorIndexTest, ChangedChaptersSearchAsAFreshRead) {
  // Chapters re-indexed and deleted through this index change its decoded copy in place; every
  // search must answer as one over a copy read afresh, ties and all novels included.
  auto fresh_search = [&](const std::vector<double>& q, const std::string& novel) {
    auto other = VectorIndex::NewVectorIndex(path_);
    EXPECT_TRUE(other);
    return (*other)->Search(q, novel, 0).value();
  };
  auto same = [](const std::vector<SearchResult>& a, const std::vector<SearchResult>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].Content != b[i].Content || a[i].Similarity != b[i].Similarity) return false;
    }
    return true;
  };
  std::mt19937 rng(5);
  auto vec = [&] { return std::vector<double>{static_cast<double>(rng() % 3), static_cast<double>(rng() % 3)}; };
  std::vector<VectorChunk> initial;
  for (int ch = 0; ch < 6; ++ch) {
    for (int k = 0; k < 3; ++k) {
      initial.push_back(Chunk("c" + std::to_string(ch) + "-" + std::to_string(k), ch % 2 ? "n" : "m",
                              "c" + std::to_string(ch), k, vec()));
    }
  }
  ASSERT_TRUE(idx_->UpsertChunks(initial));
  const std::vector<double> q = {1, 1};
  for (int step = 0; step < 12; ++step) {
    ASSERT_TRUE(idx_->Search(q, "n", 0));  // the copies exist before the change
    ASSERT_TRUE(idx_->Search(q, "", 0));
    const int ch = static_cast<int>(rng() % 6);
    const std::string chapter = "c" + std::to_string(ch);
    if (step % 4 == 3) {
      ASSERT_TRUE(idx_->DeleteChapterChunks(chapter));
    } else {
      std::vector<VectorChunk> chunks;
      for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
        chunks.push_back(Chunk(chapter + "-s" + std::to_string(step) + "-" + std::to_string(k), ch % 2 ? "n" : "m",
                               chapter, k, vec()));
      }
      ASSERT_TRUE(idx_->ReplaceChapterChunks(chapter, chunks));
    }
    for (const std::string novel : {"n", "m", ""}) {
      auto got = idx_->Search(q, novel, 0);
      ASSERT_TRUE(got);
      EXPECT_TRUE(same(*got, fresh_search(q, novel))) << "step " << step << " novel " << novel;
    }
  }
}

TEST_F(VectorIndexTest, SearchSeesWritesOfOtherHandles) {
  ASSERT_TRUE(idx_->UpsertChunks({Chunk("a", "n", "c1", 0, {0, 1})}));
  ASSERT_EQ(Ids(*idx_->Search({1, 0}, "n", 0)), (std::vector<std::string>{"a"}));
  auto other = VectorIndex::NewVectorIndex(path_);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->UpsertChunks({Chunk("b", "n", "c2", 0, {1, 0})}));
  EXPECT_EQ(Ids(*idx_->Search({1, 0}, "n", 0)), (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE((*other)->DeleteChapterChunks("c1"));
  EXPECT_EQ(Ids(*idx_->Search({1, 0}, "n", 0)), (std::vector<std::string>{"b"}));
}

// A connection that fetches the database file ahead reads what a plain one reads, and each of
// its transactions sees the file as it is then: rows with values of many overflow pages are read,
// rewritten by another connection and checkpointed into the file, and read again.
TEST(ReadAheadTest, EachTransactionReadsTheFileAsItIs) {
  testing_support::TempDir tmp("read-ahead");
  const std::string path = tmp.Sub("rows.db");
  auto writer = ai::vectorstore::sql::Database::Open(path, 5000);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Exec("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(writer->Exec("CREATE TABLE t (v BLOB NOT NULL)"));
  auto value = [](int row, int version) {
    std::string v(30000 + row, ' ');
    for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<char>('a' + (k * 7 + row + version * 3) % 26);
    return v;
  };
  constexpr int kRows = 40;  // some 1.2 MB of overflow pages
  auto write = [&](int version, const char* sql) {
    auto tx = ai::vectorstore::sql::Transaction::Begin(*writer);
    ASSERT_TRUE(tx);
    auto st = writer->Prepare(sql);
    ASSERT_TRUE(st);
    for (int r = 0; r < kRows; ++r) {
      st->Reset();
      ASSERT_TRUE(st->BindBlob(1, value(r, version)));
      if (version) {
        ASSERT_TRUE(st->BindInt(2, r + 1));
      }
      ASSERT_TRUE(st->Run());
    }
    ASSERT_TRUE(tx->Commit());
    ASSERT_TRUE(writer->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  };
  auto read_all = [&](ai::vectorstore::sql::Database& db, int version) {
    auto st = db.Prepare("SELECT v FROM t ORDER BY rowid");
    ASSERT_TRUE(st);
    for (int r = 0; r < kRows; ++r) {
      auto row = st->Step();
      ASSERT_TRUE(row && *row);
      ASSERT_EQ(st->ColumnBytes(0), value(r, version)) << "row " << r << ", version " << version;
    }
    auto end = st->Step();
    ASSERT_TRUE(end && !*end);
  };
  write(0, "INSERT INTO t (v) VALUES (?)");
  auto plain = ai::vectorstore::sql::Database::Open(path, 5000);
  auto ahead = ai::vectorstore::sql::Database::OpenReadAhead(path, 5000);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(ahead);
  read_all(*plain, 0);
  read_all(*ahead, 0);
  // The last row first: it lies in what the read before fetched.
  auto read_last = [&](ai::vectorstore::sql::Database& db, int version) {
    auto st = db.Prepare("SELECT v FROM t WHERE rowid = " + std::to_string(kRows));
    ASSERT_TRUE(st);
    auto row = st->Step();
    ASSERT_TRUE(row && *row);
    ASSERT_EQ(st->ColumnBytes(0), value(kRows - 1, version)) << "the last row, version " << version;
  };
  for (int version = 1; version <= 3; ++version) {
    write(version, "UPDATE t SET v = ? WHERE rowid = ?");
    read_last(*ahead, version);
    read_all(*ahead, version);
    read_all(*plain, version);
  }
}

TEST(VectorCodecTest, StoredFormReadsBack) {
  const std::vector<double> v = {0.1, -2.5e-7, 1, 3.141592653589793, -0.0, 1e300};
  auto text = ai::vectorstore::EncodeVector(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 9), "[0.1,-2.5");
  auto back = ai::vectorstore::DecodeVector(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_EQ(ai::vectorstore::DecodeVector(" [ 1 , 2 ] ").value(), (std::vector<double>{1, 2}));
  // Every written form reads back to the value the standard reader gives, short and long ones.
  std::mt19937_64 rng(3);
  std::vector<std::string> texts = {"0", "-0", "0.0000000000000000000001", "123456789012345678901234",
                                    "1E5", "2.5e-3", "9007199254740993", "0.1e23", "1e-22", "1e22", "1e23"};
  for (int i = 0; i < 2000; ++i) {
    double d = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80)) * ((i & 1) ? -1 : 1);
    texts.push_back(util::json::FormatDouble(d));
    texts.push_back(fmt::format("{:.17g}", d));
    texts.push_back(fmt::format("{}", static_cast<float>(d)));
  }
  for (const auto& t : texts) {
    auto got = ai::vectorstore::DecodeVector("[" + t + "]");
    ASSERT_TRUE(got) << t;
    EXPECT_EQ(std::bit_cast<uint64_t>(got->at(0)), std::bit_cast<uint64_t>(std::stod(t))) << t;
  }
  EXPECT_TRUE(ai::vectorstore::DecodeVector("[]").value().empty());
  for (const char* bad : {"", "[", "[1,]", "[,1]", "[1 2]", "[1]x", "[nan]", "[inf]", "[1e999]", "[+1]", "{}"}) {
    EXPECT_FALSE(ai::vectorstore::DecodeVector(bad)) << bad;
  }
}

// The stored numbers read as the general JSON reader reads them, bit for bit: tricky forms (the
// edges of the double range, halfway cases, long mantissas, every way of writing a power of ten)
// and random ones in the forms writers use. The sign of a zero is the one exception: the JSON
// reader takes "-0" as the integer 0, the stored form keeps the sign.
TEST(VectorCodecTest, NumbersReadAsTheJSONReaderReadsThem) {
  std::vector<std::string> texts = {
      "0", "-0", "0.0", "-0.0", "1", "-1", "10", "0.1", "0.5", "1.5", "123.456", "-0.000123",
      "9007199254740992", "9007199254740993", "9007199254740995", "18446744073709551615", "18446744073709551616",
      "123456789012345678901234567890", "0.123456789012345678901234567890", "1.00000000000000011102230246251565404",
      "2.2250738585072011e-308", "2.2250738585072014e-308", "4.9406564584124654e-324", "5e-324", "1.7976931348623157e308",
      "1e22", "1e23", "1e-22", "1e-23", "0.1e23", "10e21", "1E5", "1e+5", "2.5E-3", "0.0000000000000000000001",
      "0.00000000000000000000001", "100000000000000000000000", "3.0517578125e-05", "0.30000000000000004",
      "1.2345678901234567e-05", "999999999999999", "9999999999999999", "0.999999999999999", "0.9999999999999999",
      "7.0e0", "8.98846567431158e307", "1.5e-307", "4.35e-311"};
  std::mt19937_64 rng(17);
  for (int i = 0; i < 3000; ++i) {
    // Doubles of every exponent, and the floats an embedding provider sends.
    double d;
    do {
      d = std::bit_cast<double>(rng());
    } while (!std::isfinite(d));
    texts.push_back(util::json::FormatDouble(d));
    texts.push_back(fmt::format("{:.17g}", d));
    const auto f = static_cast<float>(std::ldexp(static_cast<double>(rng() >> 40), -static_cast<int>(rng() % 40)));
    texts.push_back(fmt::format("{}", (i & 1) ? -f : f));
    // Decimal digits of every length with the point anywhere.
    std::string digits = std::to_string(rng());
    digits = digits.substr(0, 1 + rng() % digits.size());
    const size_t point = rng() % (digits.size() + 1);
    std::string t = (i & 2 ? "-" : "") + (point == 0 ? "0" : digits.substr(0, point));
    if (point < digits.size()) t += "." + digits.substr(point);
    texts.push_back(t);
    texts.push_back(t + "e" + std::to_string(static_cast<int>(rng() % 600) - 300));
  }
  std::string all = "[";
  size_t compared = 0;
  for (const auto& t : texts) {
    auto json = util::json::Parse("[" + t + "]");
    if (!json) continue;  // out of the double range: no JSON number
    ++compared;
    const double want = (*json)[0].get<double>();
    auto got = ai::vectorstore::DecodeVector("[" + t + "]");
    ASSERT_TRUE(got) << t;
    ASSERT_EQ(got->size(), 1u);
    if (want == 0) {
      EXPECT_EQ(got->at(0), 0) << t;
      EXPECT_EQ(std::signbit(got->at(0)), t[0] == '-') << t;
    } else {
      EXPECT_EQ(std::bit_cast<uint64_t>(got->at(0)), std::bit_cast<uint64_t>(want)) << t;
    }
    all += t + ",";
  }
  EXPECT_GT(compared, texts.size() * 9 / 10);
  // The same numbers as one vector, as they are stored.
  all.back() = ']';
  auto got = ai::vectorstore::DecodeVector(all);
  ASSERT_TRUE(got);
  auto one_by_one = util::json::Parse(all);
  ASSERT_TRUE(one_by_one);
  ASSERT_EQ(got->size(), compared);
  for (size_t i = 0; i < compared; ++i) {
    const double want = (*one_by_one)[i].get<double>();
    if (want != 0) {
      EXPECT_EQ(std::bit_cast<uint64_t>(got->at(i)), std::bit_cast<uint64_t>(want)) << i;
    }
  }
}

// Long stored vectors are read many numbers at a time; every number of them must read as it
// reads alone in a vector of its own (which is short, so read character by character), bit for
// bit, and a vector must be refused exactly when one of its numbers is. The numbers are those a
// provider's vectors turn into (floats in their shortest form, as stored and as sent), doubles of
// every exponent, digit runs of every length with the point anywhere, and odd forms; each one
// sits among stored numbers at every offset, so that it meets every boundary of what is read at
// once. The values are checked against std::from_chars too.
TEST(VectorCodecTest, LongVectorsReadAsEachNumberAlone) {
  const std::vector<std::string> odd = {
      "0", "-0", "0.0", "-0.0", "7", "-7", "12", "1234567", "12345678", "123456789012345", "1234567890123456",
      "0.5", "-0.5", "0.", "-0.", "0.x", "0..5", "00.5", "007", "1.", "-.5", ".5", "1..2", "1.2.3", "--1", "-", "+1", "1-2", "1e5", "1E-5",
      "-1.5e+3", "2.5e-7", "1e-7", "0.1e", "nan", "9.", "0.000001", "0.0000001", "0.12345678901234",
      "-0.12345678901234", "0.123456789012345", "0.1234567890123456", "12345678.5", "1234567.12345678",
      "9999999.99999999", "99999999.9999999", "0.000000000000001", "0.0000000000000001", "1\xc3\xa9" "2", "1:",
      "1/2", " 1", "1 ", "\t2", "x", ""};
  std::mt19937_64 rng(29);
  std::normal_distribution<float> normal;
  auto stored = [&] {  // a float as a provider sends it, as the index stores it
    return util::json::FormatDouble(std::stod(fmt::format("{}", normal(rng) / 40)));
  };
  auto number = [&]() -> std::string {
    switch (rng() % 6) {
      case 0:
        return odd[rng() % odd.size()];
      case 1: {
        const float f = std::ldexp(static_cast<float>(rng() >> 40), -static_cast<int>(rng() % 50));
        return fmt::format("{}", (rng() & 1) ? -f : f);
      }
      case 2: {
        double d;
        do {
          d = std::bit_cast<double>(rng());
        } while (!std::isfinite(d));
        return (rng() & 1) ? util::json::FormatDouble(d) : fmt::format("{:.17g}", d);
      }
      case 3: {
        std::string digits = std::to_string(rng()) + std::to_string(rng());
        digits = digits.substr(0, 1 + rng() % 20);
        const size_t point = rng() % (digits.size() + 1);
        std::string t = (rng() & 1 ? "-" : "") + (point == 0 ? std::string("0") : digits.substr(0, point));
        if (point < digits.size()) t += "." + digits.substr(point);
        return t;
      }
      default:
        return stored();
    }
  };
  size_t accepted = 0, refused = 0;
  std::vector<double> got, alone;
  for (int round = 0; round < 3000; ++round) {
    std::string text = "[";
    std::vector<double> want;
    bool ok = true;
    const int lead = static_cast<int>(rng() % 24), items = 1 + static_cast<int>(rng() % 30);
    for (int k = 0; k < lead + items; ++k) {
      const std::string t = k < lead ? stored() : number();
      if (k) text += rng() % 40 == 0 ? " , " : ",";
      text += t;
      if (!ai::vectorstore::DecodeVectorInto("[" + t + "]", alone) || alone.size() != 1) {
        ok = false;
        continue;
      }
      double exact = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), exact);
      if (ec == std::errc() && end == t.data() + t.size()) {
        ASSERT_EQ(std::bit_cast<uint64_t>(alone[0]), std::bit_cast<uint64_t>(exact)) << t;
      }
      want.push_back(alone[0]);
    }
    text += "]";
    ASSERT_EQ(ai::vectorstore::DecodeVectorInto(text, got), ok) << text;
    if (!ok) {
      ++refused;
      continue;
    }
    ++accepted;
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t k = 0; k < want.size(); ++k) {
      ASSERT_EQ(std::bit_cast<uint64_t>(got[k]), std::bit_cast<uint64_t>(want[k])) << k << " in " << text;
    }
  }
  EXPECT_GT(accepted, 500u);
  EXPECT_GT(refused, 500u);
  // Stored vectors of 1,536 floats, as the index reads them.
  for (int round = 0; round < 8; ++round) {
    std::string text = "[";
    std::vector<double> want;
    for (int k = 0; k < 1536; ++k) {
      const std::string t = stored();
      if (k) text += ",";
      text += t;
      want.push_back(std::stod(t));
    }
    text += "]";
    ASSERT_TRUE(ai::vectorstore::DecodeVectorInto(text, got));
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      ASSERT_EQ(std::bit_cast<uint64_t>(got[k]), std::bit_cast<uint64_t>(want[k])) << k;
    }
  }
}

TEST_F(VectorIndexTest, ALargeIndexOfOneLengthReadsAsBuiltChunkByChunk) {
  // Enough rows of one vector length for the copy to be read on several connections at once, in
  // two novels, with equal scores among them so that the order of the rows shows; short vectors,
  // and long ones whose copy is mapped (several megabytes) and mapped by the readers in runs.
  for (const size_t dims : {6, 512}) {
    SCOPED_TRACE(dims);
    const std::string path = tmp_.Sub(fmt::format("{}/index.db", dims));
    auto built_idx = VectorIndex::NewVectorIndex(path);
    ASSERT_TRUE(built_idx);
    VectorIndex& idx = **built_idx;
    std::mt19937 rng(5);
    std::normal_distribution<double> dist;
    std::vector<double> q(dims);
    for (auto& x : q) x = dist(rng);
    ASSERT_TRUE(idx.Search(q, "n", 5));  // the copies exist before the chunks come
    ASSERT_TRUE(idx.Search(q, "", 5));
    for (int c = 0; c < 60; ++c) {
      std::vector<VectorChunk> chunks;
      for (int k = 0; k < 50; ++k) {
        std::vector<double> v(dims);
        for (size_t d = 0; d < dims; ++d) {
          // The same vector in many chapters.
          v[d] = k % 10 == 0 ? static_cast<double>(d + 1) : static_cast<float>(dist(rng));
        }
        chunks.push_back(Chunk(fmt::format("{}-{}", c, k), c % 3 ? "n" : "m", "ch" + std::to_string(c), k, v));
      }
      ASSERT_TRUE(idx.ReplaceChapterChunks("ch" + std::to_string(c), chunks));
    }
    auto fresh = VectorIndex::NewVectorIndex(path);
    ASSERT_TRUE(fresh);
    for (const std::string novel : {"n", ""}) {
      auto built = idx.Search(q, novel, 0);
      auto decoded = (*fresh)->Search(q, novel, 0);
      ASSERT_TRUE(built);
      ASSERT_TRUE(decoded);
      ASSERT_EQ(built->size(), novel.empty() ? 3000u : 2000u);
      ASSERT_EQ(decoded->size(), built->size());
      for (size_t i = 0; i < built->size(); ++i) {
        ASSERT_EQ((*decoded)[i].Content, (*built)[i].Content) << novel << " " << i;
        ASSERT_EQ((*decoded)[i].ChapterID, (*built)[i].ChapterID) << novel << " " << i;
        ASSERT_EQ(std::bit_cast<uint64_t>((*decoded)[i].Similarity), std::bit_cast<uint64_t>((*built)[i].Similarity))
            << novel << " " << i;
      }
    }
  }
}

TEST_F(VectorIndexTest, ACopyDecodedInBatchesScoresAsOneBuiltChunkByChunk) {
  // Enough rows for several batches on several threads, in two vector lengths, so that blocks of
  // both groups are filled side by side.
  std::mt19937 rng(11);
  std::normal_distribution<double> dist;
  std::vector<double> q3, q5;
  for (int d = 0; d < 3; ++d) q3.push_back(dist(rng));
  for (int d = 0; d < 5; ++d) q5.push_back(dist(rng));
  ASSERT_TRUE(idx_->Search(q3, "n", 5));  // the decoded copy exists before the chunks come
  for (int c = 0; c < 30; ++c) {
    std::vector<VectorChunk> chunks;
    for (int k = 0; k < 45; ++k) {
      std::vector<double> v((c + k) % 3 == 0 ? 5 : 3);
      for (auto& x : v) x = static_cast<float>(dist(rng));
      chunks.push_back(Chunk(fmt::format("{}-{}", c, k), "n", "ch" + std::to_string(c), k, v));
    }
    ASSERT_TRUE(idx_->ReplaceChapterChunks("ch" + std::to_string(c), chunks));
  }
  auto fresh = VectorIndex::NewVectorIndex(path_);
  ASSERT_TRUE(fresh);
  for (const auto* q : {&q3, &q5}) {
    auto built = idx_->Search(*q, "n", 60);
    auto decoded = (*fresh)->Search(*q, "n", 60);
    ASSERT_TRUE(built);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(built->size(), 60u);
    ASSERT_EQ(decoded->size(), built->size());
    for (size_t i = 0; i < built->size(); ++i) {
      EXPECT_EQ((*decoded)[i].Content, (*built)[i].Content) << i;
      EXPECT_EQ(std::bit_cast<uint64_t>((*decoded)[i].Similarity), std::bit_cast<uint64_t>((*built)[i].Similarity)) << i;
    }
  }
}

}  // namespace
