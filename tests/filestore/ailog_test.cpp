/*
 * Checks the AI call logs: one JSON entry per line in a log for each novel or in a global one,
 * with a count file beside it. Some tests append through the logger that GetAILogger hands out,
 * which keeps the count file in step, while others put raw bytes on disk to try the readers on
 * damaged, blank or very long lines. Both kinds then read back through paging, lookup by id,
 * counting or the list of logs. The exact bytes of a line are pinned too, so a change in field
 * order or escaping fails here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "filestore/ailog.h"
#include "filestore/novels.h"
#include "support/store_fixture.h"
#include "util/fileio.h"

namespace filestore {
namespace {

namespace fsys = std::filesystem;

class AILogTest : public testing_support::StoreTest {
 protected:
  // Writes raw log bytes for a novel (created folder, no count file).
  std::string WriteLog(const std::string& novel_id, const std::string& bytes) {
    std::string path = GetAILogsPath(*fs_, novel_id);
    fsys::create_directories(fsys::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before a
    // reader opens the path. An earlier log of the same novel is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Gives a small valid entry without a line feed, so each test decides how its lines end. The
  // content is the id with a "c" before it: Line("b") holds "cb".
  static std::string Line(const std::string& id) {
    return R"({"id":")" + id + R"(","timestamp":"2024-01-02T03:04:05Z","model":"m","response":{"content":"c)" + id +
           R"(","done":true}})";
  }
  // Reduces a page of entries to their ids, in the order the reader returned them, which is newest
  // first.
  std::vector<std::string> IDs(const std::string& novel_id, int limit, int offset) {
    auto got = ReadAILogsReverse(*fs_, novel_id, limit, offset);
    EXPECT_TRUE(got) << got.error().message;
    std::vector<std::string> ids;
    for (const auto& e : *got) ids.push_back(e.id);
    return ids;
  }
};

TEST_F(AILogTest, LineBytes) {
  AILogEntry full;
  full.id = "e1";
  full.novel_id = "n1";
  // The same second is used for both entries with different offsets: at 8 hours it prints as
  // 06:13:20.12+08:00 on the 15th, and at offset 0 as 22:13:20Z on the 14th. The fraction loses
  // its trailing zeros.
  full.timestamp = util::Time::FromUnix(1700000000, 120000000, 8 * 3600);
  full.provider_id = "p1";
  full.model = "m1";
  full.request.messages = std::vector<AILogMessage>{{"user", "a<b>&c\xff\n"}};
  full.request.options.temperature = 0.7;
  full.request.options.top_p = 1.0;
  full.request.options.max_tokens = 4096;
  full.response.content = "ok\xe2\x80\xa8";
  full.response.done = true;
  full.response.prompt_tokens = 10;
  full.response.completion_tokens = 5;
  full.response.total_tokens = 15;
  full.response.prompt_tokens_cached = 4;
  full.response.cache_hit_rate = 40.0;
  full.response.duration_ms = 1200;
  full.metadata.source_type = "chat_agent";
  full.metadata.chapter_num = 3;
  full.metadata.iteration = 2;

  // Shows which empty fields vanish and which stay: novel_id and the token counts are left out,
  // while provider_id, model, content and done are written even when empty or false.
  AILogEntry empty;
  empty.id = "e2";
  empty.timestamp = util::Time::FromUnix(1700000000, 0, 0);

  auto w = GetAILogger(*fs_, "n1");
  ASSERT_TRUE(w) << w.error().message;
  ASSERT_TRUE((*w)->Log(full));
  ASSERT_TRUE((*w)->Log(empty));
  EXPECT_EQ(
      Read(Root() / "novels" / "n1" / "ai_logs.jsonl"),
      R"({"id":"e1","novel_id":"n1","timestamp":"2023-11-15T06:13:20.12+08:00","provider_id":"p1","model":"m1",)"
      R"("request":{"messages":[{"role":"user","content":"a\u003cb\u003e\u0026c\ufffd\n"}],)"
      R"("options":{"temperature":0.7,"top_p":1,"max_tokens":4096}},)"
      R"("response":{"content":"ok\u2028","done":true,"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
      R"("prompt_tokens_cached":4,"cache_hit_rate":40,"duration_ms":1200},)"
      R"("metadata":{"chapter_num":3,"source_type":"chat_agent","iteration":2}})"
      "\n"
      R"({"id":"e2","timestamp":"2023-11-14T22:13:20Z","provider_id":"","model":"",)"
      R"("request":{"messages":null,"options":{}},"response":{"content":"","done":false},"metadata":{}})"
      "\n");
  EXPECT_EQ(Read(Root() / "novels" / "n1" / "ai_logs.jsonl.count"), "2");

  // Reading back gives the entry as written (the invalid byte as U+FFFD).
  auto back = GetAILogByID(*fs_, "n1", "e1");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->request.messages->at(0).content, "a<b>&c\xef\xbf\xbd\n");
  EXPECT_EQ(back->response.cache_hit_rate, 40.0);
  EXPECT_TRUE(back->timestamp.SameAs(full.timestamp));
  auto back2 = GetAILogByID(*fs_, "n1", "e2");
  ASSERT_TRUE(back2);
  // Messages that were never set are written as null and come back as no value, which is distinct
  // from an empty list.
  EXPECT_FALSE(back2->request.messages.has_value());

  AILogEntry bad;
  // JSON has no form for NaN, so the entry fails while it is being turned into text.
  bad.response.cache_hit_rate = std::nan("");
  auto st = (*w)->Log(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("failed to marshal log entry: ", 0), 0u) << st.error().message;
}

TEST_F(AILogTest, FirstEntriesCreateTheLogs) {
  auto global = GetAILogger(*fs_, "");
  ASSERT_TRUE(global);
  AILogEntry e;
  // Log takes the entry by reference and fills a missing id and time into the caller's object; 36
  // is the length of a UUID in its hyphenated text form. An id that is already set, as in the
  // entry further down, stays as it is.
  ASSERT_TRUE((*global)->Log(e));
  EXPECT_EQ(e.id.size(), 36u);  // filled in place
  EXPECT_FALSE(e.timestamp.IsZero());
  EXPECT_EQ(Read(Root() / "ai_logs.jsonl.count"), "1");
  EXPECT_EQ(Read(Root() / "ai_logs.jsonl").find("novel_id"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((Root() / "ai_logs.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  AILogEntry own;
  own.id = "mine";
  ASSERT_TRUE((*GetAILogger(*fs_, "n2"))->Log(own));
  EXPECT_EQ(own.id, "mine");
  EXPECT_EQ(Read(Root() / "novels" / "n2" / "ai_logs.jsonl.count"), "1");
  // Both calls must give the same object, so that callers for one novel share a writer and its
  // count.
  EXPECT_EQ(GetAILogger(*fs_, "n2")->get(), GetAILogger(*fs_, "n2")->get());  // cached

  // Ids that would lead to another folder get no logger. The readers treat them like a novel
  // without a log: a count of zero, an empty page, or the usual message for an absent file.
  for (const char* bad : {"..", ".", "a/b", "a\\b"}) {
    EXPECT_FALSE(GetAILogger(*fs_, bad)) << bad;
    EXPECT_EQ(*CountAILogs(*fs_, bad), 0) << bad;
    EXPECT_TRUE(ReadAILogsReverse(*fs_, bad, 5, 0)->empty()) << bad;
    EXPECT_EQ(GetAILogByID(*fs_, bad, "x").error().message, "log file not found") << bad;
  }
  // The global count file exists by now, so this comes down to there being no log directly under
  // novels, which is where the id "." would have led.
  EXPECT_FALSE(fsys::exists(Root() / "ai_logs.jsonl.count") && fsys::exists(Root() / "novels" / "ai_logs.jsonl"));
}

TEST_F(AILogTest, ReversePaging) {
  std::string five;
  for (int i = 1; i <= 5; ++i) five += Line("e" + std::to_string(i)) + "\n";
  WriteLog("n", five);
  using V = std::vector<std::string>;
  // The offset counts from the newest entry: skipping 3 of 5 leaves e2 and e1, skipping 5 leaves
  // nothing, and a negative offset acts as 0.
  EXPECT_EQ(IDs("n", 3, 0), (V{"e5", "e4", "e3"}));
  EXPECT_EQ(IDs("n", 3, 3), (V{"e2", "e1"}));
  EXPECT_EQ(IDs("n", 3, 5), V{});
  EXPECT_EQ(IDs("n", 3, -2), (V{"e5", "e4", "e3"}));
  EXPECT_EQ(IDs("missing", 3, 0), V{});

  // A damaged line counts as a line; a last line without a line feed is the newest; runs of
  // line feeds and blank lines give nothing.
  WriteLog("d", Line("a") + "\n\n\n" + Line("b") + "\n{broken\n   \n" + Line("c"));
  // Counted from the end, the places are c, the line of spaces, the broken line, b and a; the bare
  // line feeds take none. Limit 3 therefore spans c and two unusable lines and yields one entry,
  // and offset 3 starts at b.
  EXPECT_EQ(IDs("d", 3, 0), (V{"c"}));
  EXPECT_EQ(IDs("d", 2, 2), (V{"b"}));  // the blank and the damaged line take their places
  EXPECT_EQ(IDs("d", 2, 3), (V{"b", "a"}));
  EXPECT_EQ(IDs("d", 10, 0), (V{"c", "b", "a"}));

  WriteLog("e", "");
  EXPECT_EQ(IDs("e", 3, 0), V{});
}

TEST_F(AILogTest, LongLinesAreReadWhole) {
  // An entry far longer than the read chunks and the 64 KiB line of a plain line scanner.
  std::string big = R"({"id":"big","response":{"content":")" + std::string(200000, 'x') + R"("}})";
  WriteLog("n", Line("a") + "\n" + big + "\n" + Line("b") + "\n");
  using V = std::vector<std::string>;
  // The long entry sits between two short ones, so losing track of a line's edges while joining
  // chunks would damage a neighbour as well.
  EXPECT_EQ(IDs("n", 10, 0), (V{"b", "big", "a"}));
  EXPECT_EQ(IDs("n", 1, 1), (V{"big"}));
  auto got = GetAILogByID(*fs_, "n", "b");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->response.content, "cb");
  EXPECT_EQ(GetAILogByID(*fs_, "n", "big")->response.content.size(), 200000u);
}

TEST_F(AILogTest, LookupByID) {
  WriteLog("n", Line("a") + "\r\n{broken\n" + Line("b") + "\n" + Line("b") + "\n");
  EXPECT_EQ(GetAILogByID(*fs_, "n", "a")->id, "a");  // a carriage return before the line feed is not data
  // Ids are compared with case. The search also passes the broken line on its way and still ends
  // in "not found", not in a parse error.
  EXPECT_EQ(GetAILogByID(*fs_, "n", "B").error().message, "log entry not found");
  EXPECT_EQ(GetAILogByID(*fs_, "missing", "a").error().message, "log file not found");
  // An id written with an escape is still found.
  WriteLog("esc", R"({"id":"\u0061bc"})" "\n");
  EXPECT_EQ(GetAILogByID(*fs_, "esc", "abc")->id, "abc");
}

TEST_F(AILogTest, Counting) {
  // Without a count file the lines holding something are counted; a last piece counts.
  WriteLog("n", Line("a") + "\n  \n\n" + Line("b") + "\n" + Line("c"));
  // The line of spaces and the empty one are left out, and the last entry counts without its line
  // feed, which gives 3.
  EXPECT_EQ(*CountAILogs(*fs_, "n"), 3);
  EXPECT_EQ(*CountAILogs(*fs_, "missing"), 0);

  // A writer for such a log starts from the entries it already holds.
  auto w = GetAILogger(*fs_, "n");
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->Count(), 3);
  AILogEntry e;
  ASSERT_TRUE((*w)->Log(e));
  EXPECT_EQ((*w)->Count(), 4);
  EXPECT_EQ(*CountAILogs(*fs_, "n"), 4);
  EXPECT_EQ(Read(Root() / "novels" / "n" / "ai_logs.jsonl.count"), "4");

  // A count file is trusted over the lines.
  WriteLog("c", Line("a") + "\n");
  // The log holds one line but the file says 41, so the result shows which source wins. The space
  // and line feed around the number must be tolerated.
  std::ofstream(GetAILogsPath(*fs_, "c") + ".count") << " 41\n";
  EXPECT_EQ(*CountAILogs(*fs_, "c"), 41);
  EXPECT_EQ((*GetAILogger(*fs_, "c"))->Count(), 41);
}

TEST_F(AILogTest, ConcurrentAppendsGiveWholeLines) {
  constexpr int kThreads = 16, kPer = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        AILogEntry e;
        e.id = std::to_string(t) + "-" + std::to_string(i);
        // Each thread writes its own letter and length, from 3000 to 4500 characters, so appends
        // of unequal size compete for the end of the file.
        e.request.messages = std::vector<AILogMessage>{{"user", std::string(3000 + t * 100, 'a' + t % 26)}};
        // The logger is fetched again for every entry, which puts the lookup of the shared writer
        // under the same contention as the appends.
        auto w = GetAILogger(*fs_, "n");
        ASSERT_TRUE(w);
        ASSERT_TRUE((*w)->Log(e));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(*CountAILogs(*fs_, "n"), kThreads * kPer);
  EXPECT_EQ(Read(Root() / "novels" / "n" / "ai_logs.jsonl.count"), std::to_string(kThreads * kPer));
  // The limit lies 10 above the 800 entries expected, so surplus entries would show up too. Lines
  // mixed together would not parse, and the result would fall short.
  auto all = ReadAILogsReverse(*fs_, "n", kThreads * kPer + 10, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), static_cast<size_t>(kThreads * kPer));  // every line reads
  std::set<std::string> ids;
  // A set drops repeats, so 800 distinct ids mean that no entry was written twice in place of
  // another.
  for (const auto& e : *all) ids.insert(e.id);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPer));
}

TEST_F(AILogTest, ListOfLogs) {
  EXPECT_TRUE(ListNovelsWithAILogs(*fs_)->empty());
  std::vector<Novel> novels(3);
  for (size_t i = 0; i < novels.size(); ++i) {
    novels[i].id = "n" + std::to_string(i);
    novels[i].title = "T" + std::to_string(i);
    ASSERT_TRUE(CreateNovel(*fs_, novels[i]));
  }
  AILogEntry e;
  ASSERT_TRUE((*GetAILogger(*fs_, "n2"))->Log(e));
  // The first Log filled in the id, so it is cleared here to let the second entry get one of its
  // own.
  e.id.clear();
  ASSERT_TRUE((*GetAILogger(*fs_, "n2"))->Log(e));
  // The assignment resets every field and yields e itself, so the call can still fill it in and
  // nothing from the n2 entries carries over.
  ASSERT_TRUE((*GetAILogger(*fs_, "n0"))->Log(e = {}));
  WriteLog("n1", "");                      // an empty log is left out
  WriteLog("orphan", Line("x") + "\n");    // a folder without a novel is left out

  auto rows = ListNovelsWithAILogs(*fs_);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "n0");
  EXPECT_EQ((*rows)[0].title, "T0");
  EXPECT_EQ((*rows)[0].log_count, 1);
  EXPECT_EQ((*rows)[1].id, "n2");
  EXPECT_EQ((*rows)[1].log_count, 2);
  EXPECT_EQ((*rows)[1].file_size, static_cast<int64_t>(fsys::file_size(GetAILogsPath(*fs_, "n2"))));
  // The last call was made moments ago, and the five seconds allow for a slow run.
  EXPECT_LE(std::abs((*rows)[1].last_call_time.Unix() - util::Time::Now().Unix()), 5);

  // The global log gets a row only once it holds an entry. It comes after the novels, under a
  // fixed id and title, since it has no novel to take them from.
  ASSERT_TRUE((*GetAILogger(*fs_, ""))->Log(e = {}));
  rows = ListNovelsWithAILogs(*fs_);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->back().id, "__global__");
  EXPECT_EQ(rows->back().title, "通用对话");
  EXPECT_EQ(rows->back().log_count, 1);
}

}  // namespace
}  // namespace filestore
