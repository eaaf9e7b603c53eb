// Chapter import over HTTP against the whole application, with a websocket
// client for the notices of the file import.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "ai/services.h"
#include "api/app.h"
#include "api/hooks.h"
#include "api/import_task.h"
#include "failing_disk.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/totals.h"
#include "filestore/volumes.h"
#include "support/capture.h"
#include "support/file_calls.h"
#include "support/http_client.h"
#include "support/test_app.h"
#include "support/ws_client.h"
#include "util/json.h"
#include "ws/hub.h"

namespace api {
namespace {

using util::json::Value;

// ---------------------------------------------------------------------------
// HTTP and websocket access to the application.

struct Reply {
  // Holds status and body as received, so a test can print the raw body when a check on the parsed
  // one fails.
  long status = 0;
  std::string body;
  // The last argument keeps the parser from throwing on a body that is not JSON.
  Value json() const { return Value::parse(body, nullptr, false); }
};

// Each request gets a client of its own to the one test application, which the tests of the suite
// share.
testing_support::HttpClient Client() {
  return testing_support::HttpClient(testing_support::StartTestApp().base_url);
}

// A transport error is reported here, apart from the status, so that a broken connection is not
// mistaken for a refusal by the route.
Reply PostJSON(const std::string& path, const std::string& body) {
  auto r = Client().Post(path, body, {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.error, "");
  return {r.status, r.body};
}

// An empty `base_url` stands for the shared test application; tests that start an application of
// their own pass its address.
Reply PostForm(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
               const std::vector<testing_support::UploadFile>& files, const std::string& base_url = "") {
  auto r = (base_url.empty() ? Client() : testing_support::HttpClient(base_url))
               .PostMultipart(path, fields, files);
  EXPECT_EQ(r.error, "");
  return {r.status, r.body};
}

// To the test application, or to the application at `base_url`.
Reply PostFile(const std::string& novel_id, const std::string& bytes, std::optional<std::string> split_mode,
               const std::string& base_url = "") {
  std::vector<std::pair<std::string, std::string>> fields;
  // A missing field and an empty one are different requests: without split_mode the file import
  // cuts by chapter, while with an empty one it takes the file whole. Hence the optional.
  if (split_mode) fields.emplace_back("split_mode", *split_mode);
  return PostForm("/api/novels/" + novel_id + "/chapters/import-file", fields,
                  {{.field = "file", .filename = "book.txt", .content_type = "text/plain", .data = bytes}},
                  base_url);
}

// A websocket client subscribed to one novel, of the test application or of `app` at `port`.
class NoticeClient {
 public:
  explicit NoticeClient(const std::string& novel_id)
      : NoticeClient(novel_id, *testing_support::StartTestApp().app, testing_support::StartTestApp().port) {}
  // Must be complete before the import is posted: a notice is sent once, so one that goes out
  // before the client has joined is lost. A failure is recorded and does not throw, and the test
  // then finds no notices.
  NoticeClient(const std::string& novel_id, api::App& app, uint16_t port) {
    if (!ws_.Connect("127.0.0.1", port, "/api/ws?novel_id=" + novel_id)) {
      ADD_FAILURE() << "websocket: " << ws_.Error();
      return;
    }
    // The hub takes the client in after the handshake: wait until a probe gets through.
    for (int i = 0; i < 200; ++i) {
      // 200 rounds of at most 50 ms give the hub about 10 seconds. Several probes may be under way
      // by the time the first is read; Next drops those that arrive later.
      app.Hub().BroadcastToNovel(novel_id, ws::Message{"probe", novel_id, nullptr});
      auto m = ws_.Read(std::chrono::milliseconds(50));
      if (m) return;
    }
    ADD_FAILURE() << "websocket client never joined";
  }

  // The next notice other than a probe, or none within the time.
  std::optional<Value> Next() {
    // The time limit is counted anew for each message, so it bounds the gap between two notices
    // and not the length of the import.
    for (;;) {
      // A ceiling only: splitting a 20 MiB file takes half a minute in a thread-sanitizer build,
      // and three minutes in an unoptimised one on a machine that runs other builds.
      auto m = ws_.Read(std::chrono::seconds(240));
      if (!m) return std::nullopt;
      Value v = Value::parse(*m, nullptr, false);
      if (v["type"] != "probe") return v;
    }
  }

  // Notices up to and including "import_complete".
  std::vector<Value> UntilComplete() {
    std::vector<Value> out;
    // When the time runs out, what came so far is returned, without "import_complete" at the end
    // and perhaps empty. Callers therefore check that the list is not empty before they take its
    // last notice.
    while (auto m = Next()) {
      out.push_back(*m);
      if ((*m)["type"] == "import_complete") break;
    }
    return out;
  }

 private:
  testing_support::WsClient ws_;
};

// ---------------------------------------------------------------------------

class ImportTest : public ::testing::Test {
 protected:
  // Swaps the hooks of the shared application for counters; each test of this fixture thereby also
  // checks that its imports started none of that follow-up work.
  void SetUp() override {
    app_ = &testing_support::StartTestApp();
    // Nothing an import does reaches the chapter-asset queue, style learning or the index.
    ChapterHooks hooks;
    // The counter belongs to the fixture and the lambda holds `this`, so the hooks must not stay
    // in the application beyond the test.
    hooks.enqueue_asset_task = [this](ai::AssetUpdateTask) {
      ++hook_calls_;
      return true;
    };
    hooks.trigger_style_learning = [this](filestore::FileStore*, const std::string&, const std::string&,
                                          int64_t) { ++hook_calls_; };
    hooks.trigger_semantic_index = [this](const std::string&, const std::string&) { ++hook_calls_; };
    saved_hooks_ = testing_support::StartTestApp().app->SetHooks(hooks);
  }
  void TearDown() override {
    // The saved hooks go back first, before the count is checked: the application lives on after
    // this fixture, and the counting hooks would then use an object that is gone.
    testing_support::StartTestApp().app->SetHooks(saved_hooks_);
    EXPECT_EQ(hook_calls_.load(), 0);
  }

  filestore::FileStore& fs() { return *app_->store; }

  // CreateNovel fills in the id. A new novel per case keeps chapter numbers and counts independent
  // of the cases before.
  std::string NewNovel() {
    filestore::Novel n;
    n.title = "导入测试";
    EXPECT_TRUE(filestore::CreateNovel(fs(), n).has_value());
    return n.id;
  }

  // Keeps the order of the list but loads every chapter again by its id, since the tests compare
  // contents as well. A chapter that cannot be loaded is reported and left out, so the sizes
  // compared later differ too.
  std::vector<filestore::Chapter> Chapters(const std::string& novel_id) {
    auto list = filestore::ListChapters(fs(), novel_id);
    EXPECT_TRUE(list.has_value());
    std::vector<filestore::Chapter> out;
    for (const auto& c : list.value_or(std::vector<filestore::Chapter>{})) {
      auto full = filestore::GetChapter(fs(), novel_id, c.id);
      EXPECT_TRUE(full.has_value());
      if (full) out.push_back(*full);
    }
    return out;
  }

  // The pasted import, which has made its chapters by the time it answers; the file import answers
  // first and reports by notices.
  Reply ImportText(const std::string& novel_id, const Value& body) {
    return PostJSON("/api/novels/" + novel_id + "/chapters/import", body.dump());
  }

  const testing_support::TestApp* app_ = nullptr;
  // Atomic because hooks may be called from the application's own threads while the test thread
  // reads the count.
  std::atomic<int> hook_calls_{0};
  ChapterHooks saved_hooks_;
};

// Compares the three places where an import shows: the answer, the stored chapters and the novel's
// totals.
TEST_F(ImportTest, TextImportCreatesChaptersAndAnswersThem) {
  std::string id = NewNovel();
  Reply r = ImportText(
      id, {{"content", "第一章 开端\n  正文一  \n第二章 转折\r\n正文二"}, {"split_mode", "chapter"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Value j = r.json();
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["message"], "success");
  ASSERT_EQ(j["data"].size(), 2u);
  const Value& first = j["data"][0];
  EXPECT_EQ(first["title"], "第一章 开端");
  // A piece is trimmed at its two ends only: the two spaces before 正文一 stay, while those behind it
  // go together with the line feed.
  EXPECT_EQ(first["content"], "第一章 开端\n  正文一");
  EXPECT_EQ(first["index"], 1);
  EXPECT_EQ(first["status"], "imported");
  // The count takes in white space: 3 for 第一章, a space, 2 for 开端, a line feed, two spaces and 3
  // for 正文一 make 12.
  EXPECT_EQ(first["word_count"], 12);
  EXPECT_EQ(first["novel_id"], id);
  EXPECT_EQ(j["data"][1]["title"], "第二章 转折");
  // The CR LF in the middle of this piece has become a line feed, in the answer and in the stored
  // text.
  EXPECT_EQ(j["data"][1]["content"], "第二章 转折\n正文二");
  EXPECT_EQ(j["data"][1]["index"], 2);

  auto stored = Chapters(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, first["id"]);
  EXPECT_EQ(stored[1].content, "第二章 转折\n正文二");
  // The novel began without a volume, and both chapters have to land in the same one.
  EXPECT_EQ(stored[0].volume_id, stored[1].volume_id);
  auto novel = filestore::GetNovel(fs(), id);
  ASSERT_TRUE(novel.has_value());
  EXPECT_EQ(novel->actual_chapter_count, 2);
  EXPECT_EQ(novel->actual_word_count, stored[0].word_count + stored[1].word_count);

  // A second import numbers on from the chapters already there.
  Reply again = ImportText(id, {{"content", "第三章\n尾声"}, {"split_mode", "chapter"}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["data"][0]["index"], 3);
}

TEST_F(ImportTest, TextImportPiecesTitlesAndNumbers) {
  // With 第 and 章 around them the title line has 19 characters, 57 bytes in UTF-8, and titles end
  // at 49 bytes. The line still cuts the text; it just does not serve as the title.
  std::string han17;
  for (int i = 0; i < 17; ++i) han17 += "字";
  struct Case {
    std::string name;
    Value body;
    std::vector<std::pair<std::string, int>> want;  // title, index
  };
  // In the case with the blank first piece, that piece is number 1 and is dropped, so the only
  // chapter is stored as number 2. The file import numbers the same text from 1, as the test of
  // its log lines shows.
  const std::vector<Case> cases = {
      {"no split mode: one chapter titled by its first line",
       {{"content", "序幕\n第一章\n正文"}},
       {{"序幕", 1}}},
      {"other split mode", {{"content", "第一章\n正文"}, {"split_mode", "none"}}, {{"第一章", 1}}},
      {"preface becomes the first chapter",
       {{"content", "楔子\n很久以前\n第一章 起\n正文"}, {"split_mode", "chapter"}},
       {{"楔子", 1}, {"第一章 起", 2}}},
      {"a blank first piece still takes a number",
       {{"content", "\n第一章\n正文"}, {"split_mode", "chapter"}},
       {{"第一章", 2}}},
      {"a title line of 17 Han characters gets the default title",
       {{"content", "第" + han17 + "章\n正文"}, {"split_mode", "chapter"}},
       {{"第1章", 1}}},
      {"prose that starts with 第 and mentions 章 starts a chapter",
       {{"content", "开头\n第二天他读完了那一章。\n后来"}, {"split_mode", "chapter"}},
       {{"开头", 1}, {"第二天他读完了那一章。", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = NewNovel();
    Reply r = ImportText(id, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    Value data = r.json()["data"];
    ASSERT_EQ(data.size(), c.want.size()) << r.body;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(data[i]["title"], c.want[i].first);
      EXPECT_EQ(data[i]["index"], c.want[i].second);
    }
    // The number of chapters is checked in the store too, so a piece that was skipped in the
    // answer cannot have been written.
    EXPECT_EQ(Chapters(id).size(), c.want.size());
  }
}

// The refused bodies must leave the existing novel without chapters, and the unknown id must not
// bring a novel into being.
TEST_F(ImportTest, TextImportRefusals) {
  std::string id = NewNovel();
  struct Case {
    std::string name;
    std::string novel;
    std::string body;
    long status;
    std::string message;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"body is not JSON", id, "{content", 400, ""},
      {"content of the wrong type", id, R"({"content":5})", 400, ""},
      {"body is a list", id, "[]", 400, ""},
      {"novel does not exist", "no-such-novel", R"({"content":"第一章\n正文"})", 404, "小说不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = PostJSON("/api/novels/" + c.novel + "/chapters/import", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.json()["error_code"], "BIZ_INVALID_REQUEST") << r.body;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(r.json()["message"], c.message);
    }
  }
  EXPECT_TRUE(Chapters(id).empty());
  EXPECT_FALSE(filestore::GetNovel(fs(), "no-such-novel").has_value());

  // Text of white space only is no error: it makes one blank piece, which is skipped, and the
  // answer is a success whose data is null, not an empty list.
  Reply empty = ImportText(id, {{"content", "  \n\n"}, {"split_mode", "chapter"}});
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.json()["data"].is_null()) << empty.body;
}

// Three chapters make five notices: an opening one with 0 done, one after each chapter, and
// "import_complete".
TEST_F(ImportTest, FileImportSendsProgressInOrder) {
  std::string id = NewNovel();
  // Joined before the upload, or the opening notice could be missed.
  NoticeClient client(id);
  Reply r = PostFile(id, "第一章\n甲\n第二章\n乙\n第三章\n丙\n", "chapter");
  ASSERT_EQ(r.status, 200) << r.body;
  // This answer says only that the task was taken on, so its data is empty; the outcome comes with
  // the last notice.
  EXPECT_EQ(r.json(), Value::parse(R"({"code":0,"message":"导入任务已创建","data":{}})"));

  std::vector<Value> notices = client.UntilComplete();
  ASSERT_EQ(notices.size(), 5u);
  // Percentages are cut off and not rounded: 1 of 3 gives 33 and 2 of 3 gives 66.
  const std::vector<int> progress = {0, 33, 66, 100};
  for (size_t i = 0; i < progress.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(notices[i]["type"], "import_progress");
    EXPECT_EQ(notices[i]["novel_id"], id);
    EXPECT_EQ(notices[i]["payload"]["progress"], progress[i]);
    EXPECT_EQ(notices[i]["payload"]["done_count"], static_cast<int>(i));
    EXPECT_EQ(notices[i]["payload"]["total_count"], 3);
  }
  EXPECT_EQ(notices[0]["payload"]["message"], "共识别到 3 个章节，开始导入...");
  EXPECT_EQ(notices[2]["payload"]["message"], "正在导入第 2/3 章...");
  EXPECT_EQ(notices[4]["type"], "import_complete");
  EXPECT_EQ(notices[4]["payload"], Value::parse(R"({"chapter_count":3,"error":"","success":true})"));

  // Read after "import_complete" has arrived; straight after the answer the chapters might not be
  // there yet.
  auto stored = Chapters(id);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].title, "第三章");
  EXPECT_EQ(stored[2].index, 3);
  EXPECT_EQ(filestore::GetNovel(fs(), id)->actual_chapter_count, 3);
}

std::string ToGBK(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  // GBK needs at most 2 bytes for a character and UTF-8 at least 1, so twice the input is enough
  // room.
  std::string out(utf8.size() * 2, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size(), out_left = out.size();
  char* op = out.data();
  EXPECT_NE(iconv(cd, &in, &in_left, &op, &out_left), static_cast<size_t>(-1));
  iconv_close(cd);
  // iconv counts `out_left` down as it writes, so the difference is what was used: 正文 is 6 bytes
  // of UTF-8 in a buffer of 12, becomes 4 bytes and leaves 8.
  out.resize(out.size() - out_left);
  return out;
}

// Each case goes through the real upload, so the decoding, the default of split_mode and the
// titles are tested together.
TEST_F(ImportTest, FileImportDecodingAndSplitMode) {
  const std::string book = "第一章 风起\n山门前，众人聚首。\n\n第二章 云涌\n夜色渐深。\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> split_mode;
    std::vector<std::string> titles;
    std::string first_content;
  };
  // With a byte-order mark the first line is no title line, yet two chapters still result: the
  // text before the second title forms a piece anyway, and its first line, mark included, becomes
  // its title. The last case has two stray bytes, and each turns into a U+FFFD of its own.
  const std::vector<Case> cases = {
      {"UTF-8", book, std::nullopt, {"第一章 风起", "第二章 云涌"}, "第一章 风起\n山门前，众人聚首。"},
      {"GBK equals its UTF-8 twin",
       ToGBK(book),
       std::nullopt,
       {"第一章 风起", "第二章 云涌"},
       "第一章 风起\n山门前，众人聚首。"},
      {"empty split mode imports whole",
       book,
       "",
       {"第一章 风起"},
       "第一章 风起\n山门前，众人聚首。\n\n第二章 云涌\n夜色渐深。"},
      {"byte-order mark stays and hides the first title line",
       "\xEF\xBB\xBF" + book,
       "chapter",
       {"\xEF\xBB\xBF第一章 风起", "第二章 云涌"},
       "\xEF\xBB\xBF第一章 风起\n山门前，众人聚首。"},
      {"bytes neither UTF-8 nor GBK become U+FFFD",
       ToGBK("第一章\n") + "\xFF\xFF" + ToGBK("正文"),
       "chapter",
       {"第一章"},
       "第一章\n\uFFFD\uFFFD正文"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = NewNovel();
    NoticeClient client(id);
    Reply r = PostFile(id, c.bytes, c.split_mode);
    ASSERT_EQ(r.status, 200) << r.body;
    auto notices = client.UntilComplete();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back()["payload"]["success"], true);
    auto stored = Chapters(id);
    ASSERT_EQ(stored.size(), c.titles.size());
    for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i].title, c.titles[i]);
    EXPECT_EQ(stored[0].content, c.first_content);
  }
}

// A refusal comes as the answer to the upload itself, so no websocket client is needed. A form
// without a file and a body that is no form at all get the same message.
TEST_F(ImportTest, FileImportRefusals) {
  std::string id = NewNovel();
  Reply missing_novel = PostFile("no-such-novel", "第一章\n正文", "chapter");
  EXPECT_EQ(missing_novel.status, 404);
  EXPECT_EQ(missing_novel.json()["message"], "小说不存在");
  EXPECT_FALSE(filestore::GetNovel(fs(), "no-such-novel").has_value());

  Reply no_file = PostForm("/api/novels/" + id + "/chapters/import-file", {{"split_mode", "chapter"}}, {});
  EXPECT_EQ(no_file.status, 400);
  EXPECT_EQ(no_file.json()["message"], "请选择要导入的文件");

  Reply not_a_form = PostJSON("/api/novels/" + id + "/chapters/import-file", R"({"content":"x"})");
  EXPECT_EQ(not_a_form.status, 400);
  EXPECT_EQ(not_a_form.json()["message"], "请选择要导入的文件");
  EXPECT_TRUE(Chapters(id).empty());
}

TEST_F(ImportTest, FileSizeLimit) {
  // 20,971,520 bytes. A file of exactly this size is accepted, and one byte more is refused.
  const size_t limit = 20 * 1024 * 1024;
  std::string id = NewNovel();
  // Blank pieces: the accepted file is read, split and skipped without writing 20 MiB of chapters.
  std::string exact(limit, '\n');
  {
    NoticeClient client(id);
    Reply ok = PostFile(id, exact, "chapter");
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto notices = client.UntilComplete();
    ASSERT_FALSE(notices.empty());
    // A text of line feeds has no title line, so it is one blank piece, and blank pieces make no
    // chapter.
    EXPECT_EQ(notices.back()["payload"]["chapter_count"], 0);
  }
  exact.push_back('\n');
  Reply too_big = PostFile(id, exact, "chapter");
  EXPECT_EQ(too_big.status, 400);
  EXPECT_EQ(too_big.json()["message"], "文件大小不能超过20MB") << too_big.body;
  EXPECT_EQ(too_big.json()["error_code"], "VALIDATION_FAILED") << too_big.body;
  // A body well past the limit is refused by its size, before the form is taken apart.
  Reply far_too_big = PostFile(id, std::string(22 * 1024 * 1024, 'x'), "chapter");
  // The same status and message as for one byte too many, whichever of the two checks refuses the
  // upload.
  EXPECT_EQ(far_too_big.status, 400);
  EXPECT_EQ(far_too_big.json()["message"], "文件大小不能超过20MB") << far_too_big.body;
  EXPECT_TRUE(Chapters(id).empty());
}

// ---------------------------------------------------------------------------
// The import task on its own, with recording notices.

struct Recorded {
  // The opening notice is recorded as well, so a full list has one entry more than there are
  // chapters created.
  std::vector<std::pair<int, int>> progress;  // (progress, done)
  // Stays empty until the task reports its end, so a test can tell a task that never ended from
  // one that ended in failure.
  std::optional<std::tuple<bool, int, std::string>> complete;
};

// The callbacks keep a reference to `rec`, which must outlive the run. `create` makes one chapter
// per call; tests that hand over whole runs pass nullptr here and set create_chapters themselves.
// The total and the message of a progress notice are not recorded.
ImportTaskDeps Recording(Recorded& rec, std::function<util::Status(filestore::Chapter&)> create) {
  ImportTaskDeps deps;
  deps.create_chapter = std::move(create);
  deps.progress = [&rec](int p, int done, int, const std::string&) { rec.progress.emplace_back(p, done); };
  deps.complete = [&rec](bool ok, int n, const std::string& err) { rec.complete.emplace(ok, n, err); };
  return deps;
}

TEST_F(ImportTest, ImportTaskProgressFailuresAndFaults) {
  std::string book;
  for (int i = 1; i <= 100; ++i) book += "第" + std::to_string(i) + "章\n正文\n";

  {
    SCOPED_TRACE("100 pieces");
    Recorded rec;
    std::vector<std::string> titles;
    runImportTask(fs(), "nov-a", book, "chapter", Recording(rec, [&](filestore::Chapter& ch) -> util::Status {
                    titles.push_back(ch.title);
                    return {};
                  }));
    // The opening notice and one for each of the 100 chapters.
    ASSERT_EQ(rec.progress.size(), 101u);
    // 29 chapters of 100 show as 28 percent: in doubles, 29 / 100.0 * 100 is slightly below 29,
    // and the fraction is cut off. Integer arithmetic would give 29 and break this check.
    EXPECT_EQ(rec.progress[29], std::make_pair(28, 29));
    EXPECT_EQ(rec.progress.back(), std::make_pair(100, 100));
    EXPECT_EQ(rec.complete, std::make_tuple(true, 100, std::string()));
    EXPECT_EQ(titles.front(), "第1章");
  }
  {
    SCOPED_TRACE("failed creations are reported");
    Recorded rec;
    int calls = 0;
    runImportTask(fs(), "nov-b", "第一章\n甲\n第二章\n乙\n", "chapter",
                  Recording(rec, [&](filestore::Chapter&) -> util::Status {
                    // The first creation fails and the second succeeds, so the task has to go on
                    // after a failure.
                    if (++calls == 1) return util::Fail("disk full");
                    return {};
                  }));
    // The failed chapter sends no notice and does not count as done: the second entry says 1 of 2
    // pieces, 50 percent, and 100 is never reached.
    EXPECT_EQ(rec.progress, (std::vector<std::pair<int, int>>{{0, 0}, {50, 1}}));
    ASSERT_TRUE(rec.complete.has_value());
    EXPECT_FALSE(std::get<0>(*rec.complete));
    EXPECT_EQ(std::get<1>(*rec.complete), 1);
    EXPECT_NE(std::get<2>(*rec.complete).find("disk full"), std::string::npos);
  }
  {
    SCOPED_TRACE("a fault ends the task with import_complete");
    // Starts before the task, because the log line about the fault is written during it.
    testing_support::StderrCapture log;
    Recorded rec;
    runImportTask(
        fs(), "nov-c", "第一章\n甲\n", "chapter",
        Recording(rec, [](filestore::Chapter&) -> util::Status { throw std::runtime_error("boom"); }));
    // The exception must not leave runImportTask: somebody waiting for "import_complete" would
    // otherwise wait for nothing.
    EXPECT_EQ(rec.complete, std::make_tuple(false, 0, std::string("导入异常: boom")));
    EXPECT_NE(log.Text().find("[导入] 任务异常: boom"), std::string::npos);
  }
}

// Chapters created in runs: a failure inside a run gives that piece no number, and the pieces
// behind it come again, numbered on from the chapters created.
TEST_F(ImportTest, ImportTaskInRunsRenumbersAfterAFailure) {
  // The line feed in front makes a blank first piece, so 81 pieces come from 80 chapters.
  std::string book = "\n";
  for (int i = 1; i <= 80; ++i) book += "第" + std::to_string(i) + "章\n正文\n";
  Recorded rec;
  ImportTaskDeps deps = Recording(rec, nullptr);
  std::vector<std::pair<std::string, int64_t>> created;  // (title, index) as created
  int calls = 0;
  // The contract of the callback: chapters are made from the front of the run, and the return
  // value says how many. A value below the run's size means that the chapter at that position
  // failed, with the reason in `error`; those behind it have not been tried.
  deps.create_chapters = [&](std::vector<filestore::Chapter>& run, util::Status& error) -> size_t {
    ++calls;
    for (size_t i = 0; i < run.size(); ++i) {
      // Chosen by title, because the index of a chapter changes when the run is put together again
      // after a failure.
      if (run[i].title == "第5章" || run[i].title == "第40章") {
        error = util::Fail("disk full");
        return i;
      }
      created.emplace_back(run[i].title, run[i].index);
    }
    return run.size();
  };
  runImportTask(fs(), "nov-runs", book, "chapter", deps);

  // 80 chapters less the two that fail.
  ASSERT_EQ(created.size(), 78u);
  // Each of the two failures ends its run early, so the pieces behind it need a further call.
  EXPECT_GT(calls, 3);
  // The blank first piece takes no number, so chapter 4 has index 4. Chapter 5 fails and its
  // number passes to chapter 6; after the failure of chapter 40 the gap is two, so chapter 41 gets
  // 39 and chapter 80 gets 78.
  EXPECT_EQ(created[3], std::make_pair(std::string("第4章"), int64_t{4}));
  EXPECT_EQ(created[4], std::make_pair(std::string("第6章"), int64_t{5}));
  EXPECT_EQ(created[37], std::make_pair(std::string("第39章"), int64_t{38}));
  EXPECT_EQ(created[38], std::make_pair(std::string("第41章"), int64_t{39}));
  EXPECT_EQ(created.back(), std::make_pair(std::string("第80章"), int64_t{78}));
  // One notice per created chapter, in order, counted over all 80 pieces and the blank first one.
  ASSERT_EQ(rec.progress.size(), 79u);
  for (size_t i = 1; i < rec.progress.size(); ++i) EXPECT_EQ(rec.progress[i].second, static_cast<int>(i));
  // 78 of 81 pieces are 96.3 percent, cut to 96: the blank piece and the two failures count in the
  // total but never as done.
  EXPECT_EQ(rec.progress.back(), std::make_pair(96, 78));
  ASSERT_TRUE(rec.complete.has_value());
  EXPECT_FALSE(std::get<0>(*rec.complete));
  EXPECT_EQ(std::get<1>(*rec.complete), 78);
  EXPECT_NE(std::get<2>(*rec.complete).find("2 个章节创建失败: disk full"), std::string::npos);
}

// A stop asked for during an import lets the run being written finish, begins no other, and puts
// what was written into the order; with nothing left to begin the import just completes.
TEST_F(ImportTest, ImportTaskStopBeginsNoFurtherRun) {
  // One run takes up to 32 pieces. With 100 the stop is noticed after the first run and leaves 68
  // unmade; with 10 the first run already holds the whole book, so the same request changes
  // nothing and the import counts as a success.
  struct Case {
    const char* name;
    int pieces;
    int created;
    std::tuple<bool, int, std::string> complete;
  } cases[] = {
      {"pieces left", 100, 32, {false, 32, "导入已停止，已创建 32 个章节"}},
      {"nothing left", 10, 10, {true, 10, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string book;
    for (int i = 1; i <= c.pieces; ++i) book += "第" + std::to_string(i) + "章\n正文\n";
    Recorded rec;
    ImportTaskDeps deps = Recording(rec, nullptr);
    std::vector<std::string> created;
    deps.create_chapters = [&](std::vector<filestore::Chapter>& run, util::Status&) -> size_t {
      for (const auto& ch : run) created.push_back(ch.title);
      return run.size();
    };
    int finished = 0;
    // Called once after the last run and not once per run, and after a stop as well; without it
    // the chapters would be written but stand in no order.
    deps.finish_chapters = [&]() -> util::Status {
      ++finished;
      return {};
    };
    deps.stop_requested = [] { return true; };  // asked for before the first run was written
    runImportTask(fs(), "nov-stop", book, "chapter", deps);
    ASSERT_EQ(created.size(), static_cast<size_t>(c.created));
    EXPECT_EQ(created.back(), "第" + std::to_string(c.created) + "章");
    EXPECT_EQ(finished, 1) << "the chapters written go into the order";
    // One notice per chapter even though they are created as a run, plus the opening one.
    EXPECT_EQ(rec.progress.size(), static_cast<size_t>(c.created) + 1);
    EXPECT_EQ(rec.complete, c.complete);
  }
}

// The file import runs on the engine's runtime: stopping the engine during an import returns once
// the import has ended, with whole chapters only, the first ones of the book, all in the order.
TEST_F(ImportTest, EngineStopEndsARunningFileImport) {
  // An application of its own, so that the test application's engine keeps running for the others.
  testing_support::OwnApp own;
  ASSERT_FALSE(own.BaseURL().empty());
  filestore::FileStore& store = own.App().Store();
  filestore::Novel novel;
  novel.title = "停";
  ASSERT_TRUE(filestore::CreateNovel(store, novel));
  const std::string id = novel.id;
  // Many chapters, so that the import is still under way when the engine is told to stop.
  const int kChapters = 3000;
  // The text a chapter must have when stored: its own number twice and a body of 300 letters, so
  // that a chapter cut short or mixed up with another would differ. It has no line feed at the
  // end, since the import trims it; the book adds one between pieces.
  auto piece = [](int i) {
    return "第" + std::to_string(i) + "章 第" + std::to_string(i) + "回\n" + std::string(300, 'x');
  };
  std::string book;
  for (int i = 1; i <= kChapters; ++i) book += piece(i) + "\n";

  NoticeClient notices(id, own.App(), own.Port());
  Reply r = PostFile(id, book, "chapter", own.BaseURL());
  own.App().Services().Stop();  // joins the import
  // The web server still answers after Stop, but there is nothing left to run an import on, so the
  // second upload is refused with 500 and adds no chapters.
  Reply refused = PostFile(id, book, "chapter", own.BaseURL());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(refused.status, 500) << refused.body;

  std::optional<Value> complete;
  for (const Value& n : notices.UntilComplete()) {
    if (n["type"] == "import_complete") complete = n["payload"];
  }
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ((*complete)["success"], false);
  const int made = (*complete)["chapter_count"].get<int>();
  EXPECT_EQ((*complete)["error"], "导入已停止，已创建 " + std::to_string(made) + " 个章节");
  // Shows that the stop really came in the middle; had the import finished first, the other checks
  // would prove little.
  EXPECT_LT(made, kChapters);

  // The novel began without volumes, so the one found here was made by the import.
  auto vols = filestore::ListVolumes(store, id);
  ASSERT_TRUE(vols && vols->size() == 1u);
  const auto& order = vols->front().chapter_orders;
  // Contents come from loading each chapter. If one cannot be loaded, its list entry takes its
  // place and the comparison of contents below reports it.
  std::vector<filestore::Chapter> stored;
  for (const auto& c : filestore::ListChapters(store, id).value_or(std::vector<filestore::Chapter>{})) {
    stored.push_back(filestore::GetChapter(store, id, c.id).value_or(c));
  }
  ASSERT_EQ(stored.size(), static_cast<size_t>(made));
  ASSERT_EQ(order.size(), stored.size()) << "every chapter written is in the order";
  // Position i must hold piece i + 1 both in the list and in the volume's order: what was written
  // is the beginning of the book, without gaps.
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].id, order[i]);
    EXPECT_EQ(stored[i].content, piece(static_cast<int>(i) + 1)) << "a chapter is not whole";
  }
  // Files are written under a temporary name first, so a name with ".tmp-" would be a write broken
  // off by the stop.
  for (const auto& e : std::filesystem::recursive_directory_iterator(store.GetNovelPath(id))) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// The task is called directly and has ended when the call returns, so the log can be read at once.
// The lines are looked for one by one, and their order is not checked.
TEST_F(ImportTest, ImportTaskLogLines) {
  std::string id = NewNovel();
  testing_support::StderrCapture log;
  executeImportTask(fs(), nullptr, id, "\n第一章 起\n正文\n", "chapter");
  const std::string text = log.Text();
  for (const char* line : {
           "[导入] 开始执行任务，novelID: %s, splitMode: chapter",
           "[导入] 开始按章节拆分...",
           "[导入] 章节拆分完成，共识别到 2 个章节",
           "[导入] 现有章节数: 0, 新章节从索引 1 开始",
           "[导入] 第 1 个章节内容为空，跳过",
           "[导入] 第 2 章使用标题: 第一章 起",
           "[导入] 开始创建第 2 章: 第一章 起",
           "[导入] 第 2 章创建成功，已完成 1/2",
           "[导入] 进度: 50%, 已完成 1 章，共 2 章",
           "[导入] 章节创建完成，共创建 1 个章节",
           "[导入] 开始刷新小说统计...",
           "[导入] 小说统计刷新完成",
           "[导入] 任务完成，成功创建 1 个章节",
       }) {
    std::string want = line;
    // "%s" marks the place of the novel's id, which is known only once the test runs.
    if (auto p = want.find("%s"); p != std::string::npos) want.replace(p, 2, id);
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  // The file import numbers a blank first piece out: the chapter is the first.
  auto stored = Chapters(id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].index, 1);
}

// ---------------------------------------------------------------------------
// Imports on a failing disk: the chapter that cannot be written is left out, and nothing else.

using testing_support::FileCallRecorder;
using testing_support::PathMatch;

// The closing bracket keeps the marks apart: without it the mark of chapter 1 would also be found
// in chapter 12.
std::string MarkOf(int k) { return "正文【" + std::to_string(k) + "】"; }

// True when the file holds the text.
bool FileHolds(const std::string& path, const std::string& text) {
  // A file that cannot be opened reads as empty and so holds nothing, which lets the matchers
  // below try any path.
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.find(text) != std::string::npos;
}

// The temporary chapter files that hold chapter k's text.
PathMatch ChapterFileOf(int k) {
  // Chapter ids are made during the import, so a path cannot be named in advance; the matcher
  // looks at what the file holds at the time of the call. That suits a sync, which comes after the
  // text has been written.
  return PathMatch([mark = MarkOf(k)](const std::string& p) {
    return p.find(".content.md.tmp") != std::string::npos && FileHolds(p, mark);
  });
}

// The folder of the chapter whose "content.md" holds chapter k's text.
PathMatch ChapterFolderOf(int k) {
  // Also found by content, but through the final file name, so it matches once the chapter's file
  // stands in its folder.
  return PathMatch([mark = MarkOf(k)](const std::string& p) {
    return p.find(".content.md.tmp") == std::string::npos && FileHolds(p + "/content.md", mark);
  });
}

// The kth chapter file written from now on (the writes of the chapters' files come in book order).
PathMatch KthChapterFileWritten(int k) {
  // A write has to be matched before the text is in the file, so this one counts instead: it notes
  // each new temporary path and matches the kth. Further writes to a known path keep its place.
  // The list is shared, so that copies of the matcher go on counting together.
  auto seen = std::make_shared<std::vector<std::string>>();
  return PathMatch([seen, k](const std::string& p) {
    if (p.find(".content.md.tmp") == std::string::npos) return false;
    auto it = std::find(seen->begin(), seen->end(), p);
    if (it == seen->end()) it = seen->insert(seen->end(), p);
    return it - seen->begin() == k - 1;
  });
}

TEST_F(ImportTest, AChapterThatCannotBeWrittenIsLeftOutAndNothingElse) {
  constexpr int kChapters = 12;
  std::string book;
  for (int i = 1; i <= kChapters; ++i) book += "第" + std::to_string(i) + "章 标题\n" + MarkOf(i) + "\n";
  using Repeat = FileCallRecorder::Repeat;
  struct Case {
    std::string name;
    int missing;  // the chapter left out
    std::function<void(FileCallRecorder&)> fail;
  };
  std::vector<Case> cases;
  // Chapters 1, 6 and 12: the start, the middle and the end of the book. Four faults for each and
  // one for the common folder make 13 cases, and both imports go through all of them.
  for (int k : {1, kChapters / 2, kChapters}) {
    const std::string at = " of chapter " + std::to_string(k);
    // A sync that fails once and one that keeps failing are expected to end alike: the chapter is
    // given up, not saved by a later try.
    cases.push_back({"EIO once from the file's sync" + at, k,
                     [k](FileCallRecorder& rec) { rec.FailFsync(ChapterFileOf(k), 1, Repeat::kOnce); }});
    cases.push_back({"EIO always from the file's sync" + at, k,
                     [k](FileCallRecorder& rec) { rec.FailFsync(ChapterFileOf(k), 1, Repeat::kAlways); }});
    // The full disk hits the write itself, when the file has no text to be recognised by, so the
    // chapter is picked by its position.
    cases.push_back({"ENOSPC from the file's write" + at, k,
                     [k](FileCallRecorder& rec) { rec.SetDiskFullFor(KthChapterFileWritten(k)); }});
    cases.push_back({"EIO once from the folder's sync" + at, k,
                     [k](FileCallRecorder& rec) { rec.FailFsync(ChapterFolderOf(k), 1, Repeat::kOnce); }});
  }
  // The folder that holds the run's chapter folders: the run fails from its first chapter, and the
  // ones after it come again.
  cases.push_back({"EIO once from the chapters folder's sync", 1, [](FileCallRecorder& rec) {
                     rec.FailFsync(PathMatch([](const std::string& p) { return p.ends_with("/chapters"); }));
                   }});
  for (bool file : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((file ? "file import, " : "pasted import, ") + c.name);
      std::string id = NewNovel();
      std::vector<std::string> want;
      for (int i = 1; i <= kChapters; ++i) {
        if (i != c.missing) want.push_back("第" + std::to_string(i) + "章 标题");
      }
      std::vector<std::string> answered;
      size_t failures = 0;
      std::vector<std::string> unsynced;
      {
        // The faults last as long as the recorder. It goes at the end of this block, after its
        // counts have been taken, so the checks below read from a disk that works again.
        FileCallRecorder rec;
        c.fail(rec);
        if (file) {
          NoticeClient client(id);
          ASSERT_EQ(PostFile(id, book, "chapter").status, 200);
          std::vector<Value> notices = client.UntilComplete();
          ASSERT_FALSE(notices.empty());
          // A progress notice per chapter made, counted in order.
          for (size_t i = 1; i + 1 < notices.size(); ++i) {
            EXPECT_EQ(notices[i]["payload"]["done_count"], static_cast<int>(i));
          }
          // 11 chapters of 12 are made, so 13 notices come: the opening one, 11 for the chapters
          // and "import_complete".
          EXPECT_EQ(notices.size(), want.size() + 2);
          EXPECT_EQ(notices.back()["payload"]["chapter_count"], static_cast<int>(want.size()));
          EXPECT_NE(notices.back()["payload"]["error"].get<std::string>().find("1 个章节创建失败"),
                    std::string::npos)
              << notices.back().dump();
        } else {
          Reply r = ImportText(id, {{"content", book}, {"split_mode", "chapter"}});
          ASSERT_EQ(r.status, 200) << r.body;
          const Value data = r.json()["data"];
          for (const auto& ch : data) answered.push_back(ch["title"].get<std::string>());
          // The failed chapter is missing from the answer, but the answer is still a 200 with the
          // others in book order.
          EXPECT_EQ(answered, want);
        }
        failures = rec.Failures();
        unsynced = rec.Unsynced(fs().GetNovelPath(id));
      }
      // Proves that the fault was met at all. It may be met more than once, as in the cases that
      // fail every time.
      EXPECT_GE(failures, 1u);
      std::vector<std::string> listed;
      for (const auto& ch : Chapters(id)) listed.push_back(ch.title);
      EXPECT_EQ(listed, want);
      // No folder of a chapter that is not there, and what was answered lasts.
      auto vols = filestore::ListVolumes(fs(), id);
      ASSERT_TRUE(vols && vols->size() == 1u);
      const std::string chapters_dir = filestore::GetChaptersPath(fs(), id, vols->front().id);
      // Counts folders on disk and not chapters in the list: a folder left by the failed chapter
      // would be invisible in the list.
      size_t folders = 0;
      for (const auto& e : std::filesystem::directory_iterator(chapters_dir)) {
        ++folders;
        EXPECT_TRUE(std::filesystem::exists(e.path() / "content.md")) << e.path();
      }
      EXPECT_EQ(folders, want.size());
      EXPECT_EQ(vols->front().chapter_orders.size(), want.size());
      // The paths under the novel's folder that were still waiting for a sync when the import had
      // reported its result; there must be none.
      EXPECT_THAT(unsynced, ::testing::IsEmpty());
    }
  }
}

}  // namespace
}  // namespace api

namespace api {
namespace {

// ---------------------------------------------------------------------------
// Imports on a failing disk: each file call of an import fails in turn, with EIO and with ENOSPC;
// what the answer (or "import_complete") counts is exactly what is listed, now and after a restart.

using failing_disk::Call;
using failing_disk::Tree;
using testing_support::FileOp;

// One of the four ways to import that the suite runs through; both flags steer RunImportAndCheck.
struct ImportRoute {
  const char* name;
  bool file;         // the file import (answered by "import_complete")
  bool with_volume;  // the novel has a volume with a chapter before the import
};

// What one run leaves for the test: the file calls it made, from which the later runs are planned,
// and how many of them were made to fail.
struct ImportRun {
  std::vector<Call> calls;
  size_t failures = 0;
};

// The run ends with a restart: the application goes, a store opens its folder and checks it again,
// and `own` is a fresh application for the next run.
ImportRun RunImportAndCheck(std::unique_ptr<testing_support::OwnApp>& own, const ImportRoute& route,
                            const std::function<void(FileCallRecorder&, const std::map<std::string, std::string>&)>& fail) {
  // Both references belong to the application that `own` holds now and are dead once it is reset
  // further down. The data folder's path is a copy, because it is still needed then.
  testing_support::OwnApp& app = *own;
  filestore::FileStore& fs = app.App().Store();
  const std::string data_dir = FileCallRecorder::Canonical(fs.GetDataPath());
  filestore::Novel n;
  n.title = "旧书";
  EXPECT_TRUE(filestore::CreateNovel(fs, n));
  // Ids are new in each run, so a path from one run means nothing in the next. The map gives the
  // ids fixed names, and a key built with it names the same file in every run.
  std::map<std::string, std::string> names = {{n.id, "novel"}};
  if (route.with_volume) {
    filestore::Chapter c;
    c.novel_id = n.id;
    c.title = "序";
    c.content = "序的正文";
    EXPECT_TRUE(filestore::CreateChapter(fs, c, ""));
    EXPECT_TRUE(filestore::RefreshNovelStats(fs, n.id));  // as the create route leaves it
    names[c.volume_id] = "volume";
    names[c.id] = "first";
  }
  const std::string book = "第1章 甲\n甲的正文\n第2章 乙\n乙的正文\n第3章 丙\n丙的正文\n";
  const std::string scope = fs.GetNovelPath(n.id);
  // The state before the import, taken ahead of the recorder: what was there must survive, and a
  // failed import must restore exactly this.
  const Tree before = failing_disk::Snapshot(scope);
  const std::vector<std::string> listed_before = failing_disk::Listed(fs, n.id);
  ImportRun run;
  long status = 0;
  std::vector<std::string> answered;  // titles, in order (the pasted import)
  int count = -1;                     // chapters counted by the answer
  std::string body;
  {
    // Begins after the novel has been set up, so that the setup's own file calls are neither
    // listed nor made to fail.
    FileCallRecorder rec;
    rec.TrackAttempts();
    fail(rec, names);
    if (route.file) {
      NoticeClient client(n.id, app.App(), app.Port());
      Reply r = PostFile(n.id, book, "chapter", app.BaseURL());
      status = r.status;
      body = r.body;
      // After a refusal no notices come, and waiting for them would take the full time limit.
      if (status == 200) {
        std::vector<Value> notices = client.UntilComplete();
        EXPECT_FALSE(notices.empty());
        if (!notices.empty()) {
          body = notices.back().dump();
          count = notices.back()["payload"]["chapter_count"].get<int>();
        }
      }
    } else {
      Value req = {{"content", book}, {"split_mode", "chapter"}};
      auto r = testing_support::HttpClient(app.BaseURL())
                   .Post("/api/novels/" + n.id + "/chapters/import", req.dump(), {{"Content-Type", "application/json"}});
      status = r.status;
      body = r.body;
      if (status == 200) {
        const Value data = Value::parse(r.body, nullptr, false)["data"];
        // An import that made nothing answers null instead of a list, which counts as 0 here.
        count = 0;
        if (data.is_array()) {
          // Id and title in the form of the listed entries, so that the two lists can be compared
          // directly.
          for (const auto& ch : data) answered.push_back(ch["id"].get<std::string>() + " " + ch["title"].get<std::string>());
          count = static_cast<int>(answered.size());
        }
      }
    }
    run.failures = rec.Failures();
    // The same file may be opened or written several times. Counting per operation and key gives
    // the second write of a file the number 2, so that a later run can fail exactly that one.
    std::map<std::pair<FileOp, std::string>, int> seen;
    for (const auto& a : rec.Attempts(data_dir)) {
      Call c{a.op, failing_disk::KeyOf(a.path, data_dir, names)};
      c.nth = ++seen[{c.op, c.key}];
      run.calls.push_back(std::move(c));
    }
  }
  // Takes the store as an argument because it runs twice, on the application's store and on the
  // one opened after the restart. A failed ASSERT inside leaves only this lambda, so the restart
  // still takes place.
  auto check = [&](filestore::FileStore& store, const char* when) {
    SCOPED_TRACE(when);
    const std::vector<std::string> listed = failing_disk::Listed(store, n.id);
    // When the import was refused or made nothing, the novel's folder has to be as before, file by
    // file: no empty volume, no changed totals.
    if (status != 200 || count == 0) {
      EXPECT_THAT(failing_disk::Differences(before, failing_disk::Snapshot(scope)), ::testing::IsEmpty()) << body;
      EXPECT_EQ(listed, listed_before) << body;
      return;
    }
    // The chapters before, then exactly those counted.
    ASSERT_EQ(listed.size(), listed_before.size() + static_cast<size_t>(count)) << body;
    EXPECT_TRUE(std::equal(listed_before.begin(), listed_before.end(), listed.begin())) << body;
    // The file import reports a number and no ids, so for it the count is all there is to compare.
    if (!route.file) {
      EXPECT_EQ(std::vector<std::string>(listed.begin() + static_cast<long>(listed_before.size()), listed.end()),
                answered);
    }
    EXPECT_THAT(failing_disk::HalfMade(store, n.id), ::testing::IsEmpty());
    const Tree after = failing_disk::Snapshot(scope);
    for (const auto& [k, v] : before) {
      // Only the texts of the earlier chapters must be unchanged; other files may rightly differ,
      // since new chapters join the order and the totals.
      if (k.ends_with("content.md")) {
        EXPECT_EQ(after.count(k) ? after.at(k) : "<gone>", v) << k;
      }
    }
  };
  check(fs, "after the answer");
  own.reset();  // the folder has one store at a time
  {
    auto reopened = filestore::FileStore::Open(data_dir);
    EXPECT_TRUE(reopened) << reopened.error().message;
    if (reopened) check(**reopened, "after a restart");
  }
  (void)util::RemoveTree(data_dir);
  // The caller's pointer is valid again on return, but to another application with another data
  // folder.
  own = std::make_unique<testing_support::OwnApp>();
  return run;
}

// GoogleTest finds this by the type's namespace and prints the route's name where it would
// otherwise show raw bytes.
void PrintTo(const ImportRoute& route, std::ostream* os) { *os << route.name; }

// Each route is a test of its own, so that a run of the suite takes them side by side.
class ImportFailures : public ::testing::TestWithParam<ImportRoute> {
 protected:
  // A member of the fixture, so that it covers the first run and all the runs with failures.
  testing_support::DiskSyncsSkipped no_waits_for_the_disk_;
};

// A first run without a fault lists the file calls. Then the whole import is repeated for each of
// them, once with EIO and once with ENOSPC, so with N calls to fail there are 2N + 1 runs, each on
// its own data folder.
TEST_P(ImportFailures, EachFailingFileCallCountsExactlyWhatIsListed) {
  auto app = std::make_unique<testing_support::OwnApp>();
  const ImportRoute& route = GetParam();
  SCOPED_TRACE(route.name);
  const ImportRun probe = RunImportAndCheck(app, route, [](FileCallRecorder&, const auto&) {});
  // An empty list would let the test pass without trying a single failure.
  ASSERT_FALSE(probe.calls.empty());
  for (const Call& call : probe.calls) {
    // Removals of files and folders are left out of the calls that are made to fail.
    if (call.op == FileOp::kUnlink || call.op == FileOp::kRmdir) continue;
    for (int err : {EIO, ENOSPC}) {
      SCOPED_TRACE(std::string(testing_support::FileOpName(call.op)) + " #" + std::to_string(call.nth) + " of " +
                   call.key + (err == EIO ? " (EIO)" : " (ENOSPC)"));
      const ImportRun run = RunImportAndCheck(app, route, [&](FileCallRecorder& rec, const auto& names) {
        // Asked for anew inside the lambda: every run puts a new application into `app`, and the
        // fault must look in that one's folder.
        const std::string data_dir = FileCallRecorder::Canonical(app->App().Store().GetDataPath());
        rec.Fail(call.op,
                 testing_support::PathMatch([key = call.key, data_dir, names](const std::string& p) {
                   return failing_disk::KeyOf(p, data_dir, names) == key;
                 }),
                 call.nth, FileCallRecorder::Repeat::kOnce, err);
      });
      // Exactly one: a 0 would mean that the import never came to this call again, so the case
      // would have tested nothing.
      EXPECT_EQ(run.failures, 1u);
    }
  }
  // The path is copied before the application goes, and the folder is removed after it, when no
  // store uses it any more.
  const std::string data_dir = app->App().Store().GetDataPath();
  app.reset();
  (void)util::RemoveTree(data_dir);
}

// All four combinations of the two flags. Without a volume the import has to make one first, which
// adds file calls that can fail.
INSTANTIATE_TEST_SUITE_P(Routes, ImportFailures,
                         ::testing::Values(ImportRoute{"pasted import", false, true},
                                           ImportRoute{"pasted import into a novel without volumes", false, false},
                                           ImportRoute{"file import", true, true},
                                           ImportRoute{"file import into a novel without volumes", true, false}),
                         [](const ::testing::TestParamInfo<ImportRoute>& info) {
                           std::string name = info.param.name;
                           // Test names may hold letters, digits and underscores only, so "file
                           // import" becomes "file_import".
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace
}  // namespace api
