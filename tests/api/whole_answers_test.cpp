// The answer of a delete or a move that meets a failing disk says what happened: a success when
// the change happened (also when removing what it took out of sight fails afterwards), the
// internal error when it did not, and the record then stays where and as it was.
#include <functional>
#include <string>

#include "editing_fixture.h"
#include "support/file_calls.h"

namespace editing_test {
namespace {

using testing_support::FileCallRecorder;
using testing_support::FileOp;

class WholeAnswerTest : public EditingAPITest {
 public:
  using EditingAPITest::Call;  // for the cases' requests

 protected:
  std::string NovelDir(const std::string& id) const { return FileCallRecorder::Canonical(app_.data_dir + "/novels/" + id); }
  // The chapter ids of the novel's listing with their volumes, in order.
  std::string Listing(const std::string& novel) {
    auto r = Call("GET", "/api/novels/" + novel + "/chapters");
    std::string out;
    if (r.status != 200) return "status " + std::to_string(r.status);
    if (!r.json["data"].is_array()) return out;
    for (const auto& c : r.json["data"]) {
      out += c["id"].get<std::string>() + "@" + c["volume_id"].get<std::string>() + " ";
    }
    return out;
  }
};

TEST_F(WholeAnswerTest, AFailedDeleteOrMoveIsAnsweredByWhatHappened) {
  struct Case {
    const char* name;
    // The request, given the novel, its chapter and the other volume.
    std::function<Reply(WholeAnswerTest&, const std::string&, const std::string&, const std::string&)> call;
    // The failure, given the novel's folder and the chapter.
    std::function<void(FileCallRecorder&, const std::string&, const std::string&)> fail;
    long status;
    std::string message;
    bool changed;
  };
  auto chapter_delete = [](WholeAnswerTest& t, const std::string& n, const std::string& c, const std::string&) {
    return t.Call("DELETE", "/api/novels/" + n + "/chapters/" + c);
  };
  auto chapter_move = [](WholeAnswerTest& t, const std::string& n, const std::string& c, const std::string& v) {
    return t.Call("PUT", "/api/novels/" + n + "/chapters/" + c + "/move-volume", R"({"volume_id":")" + v + "\"}");
  };
  auto novel_delete = [](WholeAnswerTest& t, const std::string& n, const std::string&, const std::string&) {
    return t.Call("DELETE", "/api/novels/" + n);
  };
  // The first removal of such a file anywhere in the data folder (where a deletion may have put
  // the novel's files out of sight first).
  const std::string data_dir = FileCallRecorder::Canonical(app_.data_dir);
  auto unlink_in = [data_dir](const std::string& name) {
    return [data_dir, name](FileCallRecorder& rec, const std::string&, const std::string&) {
      rec.Fail(FileOp::kUnlink, testing_support::PathMatch([data_dir, name](const std::string& p) {
                 return p.rfind(data_dir, 0) == 0 && p.ends_with("/" + name);
               }));
    };
  };
  const Case cases[] = {
      {"a chapter delete whose removal fails once the chapter is out of sight", chapter_delete,
       unlink_in("content.md"), 200, "success", true},
      {"a chapter delete whose volume order cannot be written", chapter_delete,
       [](FileCallRecorder& rec, const std::string& novel_dir, const std::string&) {
         rec.Fail(FileOp::kRename, testing_support::PathMatch([novel_dir](const std::string& p) {
                    return p.rfind(novel_dir + "/volumes/", 0) == 0 && p.ends_with("/meta.md");
                  }));
       },
       500, "服务器内部错误", false},
      {"a chapter move whose record cannot be written", chapter_move,
       [](FileCallRecorder& rec, const std::string& novel_dir, const std::string&) {
         rec.Fail(FileOp::kRename, testing_support::PathMatch([novel_dir](const std::string& p) {
                    return p.rfind(novel_dir, 0) == 0 && p.ends_with("/content.md");
                  }));
       },
       500, "服务器内部错误", false},
      {"a chapter move whose old volume's order cannot be written", chapter_move,
       [](FileCallRecorder& rec, const std::string& novel_dir, const std::string&) {
         rec.Fail(FileOp::kRename,
                  testing_support::PathMatch([novel_dir](const std::string& p) {
                    return p.rfind(novel_dir + "/volumes/", 0) == 0 && p.ends_with("/meta.md");
                  }),
                  2);
       },
       500, "服务器内部错误", false},
      {"a novel delete whose removal fails once the novel is out of sight", novel_delete, unlink_in("meta.md"), 200,
       "success", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string novel = NewNovel(R"({"title":"书"})");
    const std::string chapter = NewChapter(novel, R"({"title":"第一章","content":"正文"})")["id"].get<std::string>();
    NewChapter(novel, R"({"title":"第二章","content":"正文二"})");
    auto other = Call("POST", "/api/novels/" + novel + "/volumes", R"({"title":"卷二"})");
    ASSERT_EQ(other.status, 200) << other.body;
    const std::string volume = other.json["data"]["id"].get<std::string>();
    const std::string before = Listing(novel);
    Reply r;
    {
      FileCallRecorder rec;
      c.fail(rec, NovelDir(novel), chapter);
      r = c.call(*this, novel, chapter, volume);
      EXPECT_GE(rec.Failures(), 1u) << "the failure met no call";
    }
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json.is_object() ? r.json.value("message", std::string()) : std::string(), c.message) << r.body;
    if (c.changed) {
      EXPECT_NE(Listing(novel), before);
    } else {
      EXPECT_EQ(Listing(novel), before);
      EXPECT_EQ(Call("GET", "/api/novels/" + novel + "/chapters/" + chapter).status, 200);
    }
  }
}

}  // namespace
}  // namespace editing_test
