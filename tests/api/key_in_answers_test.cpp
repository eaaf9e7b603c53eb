// A model that says the provider's key (a provider or proxy that echoes the request's headers into
// its answer) in pieces of a few characters, in its text and in a tool call's arguments: every
// route that streams, stores, logs or passes on what the model said has "****" where the key stood,
// and the key reaches nothing (the writer's screen, the call log, the session file, the process
// log, a stored field, the next request to a model) but the configuration.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/prompts/manager.h"
#include "filestore/ailog.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "support/capture.h"
#include "support/key_echo.h"
#include "support/signed_in_app.h"
#include "support/wait.h"
#include "util/json.h"
#include "util/utf8.h"

namespace {

using testing_support::ChatScript;
using util::json::Value;

// Each key holds two parts found nowhere else, so a text holding either holds a part of the key.
const std::vector<std::string> kParts = {"Wyrm", "Zelk"};

// The characters of a text, one string each.
std::vector<std::string> Characters(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// The text cut in pieces of at most three characters.
std::vector<std::string> Threes(const std::string& s) {
  std::vector<std::string> out;
  auto chars = Characters(s);
  for (size_t i = 0; i < chars.size(); i += 3) {
    std::string piece;
    for (size_t j = i; j < chars.size() && j < i + 3; ++j) piece += chars[j];
    out.push_back(piece);
  }
  return out;
}

std::string Escaped(const std::string& s) {
  std::string out;
  util::json::AppendQuoted(out, s);
  return out.substr(1, out.size() - 2);
}

class KeyInAnswersTest : public testing_support::FakeProviderAppTest,
                         public testing::WithParamInterface<std::string> {
 protected:
  KeyInAnswersTest()
      : FakeProviderAppTest("kia", {.api_key = GetParam(),
                                    .is_default = true,
                                    .is_active = true,
                                    .model = "chat-m",
                                    .model_is_default = true}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FakeProviderAppTest::SetUp());
    ASSERT_TRUE(ai::prompts::InitDefaultManagerFromEmbed());
    filestore::Novel n;
    n.title = "回声";
    n.chapter_count = 10;
    ASSERT_TRUE(filestore::CreateNovel(*fs_, n));
    novel_ = n.id;
    chapter_.novel_id = novel_;
    chapter_.title = "第一章";
    chapter_.content = "夜色沉沉。";
    ASSERT_TRUE(filestore::CreateChapter(*fs_, chapter_, ""));
    for (const char* name : {"阿甲", "阿乙"}) {
      filestore::Asset a;
      a.novel_id = novel_;
      a.type = "character";
      a.name = name;
      a.is_active = true;
      ASSERT_TRUE(filestore::CreateAsset(*fs_, a));
      characters_.push_back(a.id);
    }
  }
  const std::string& Key() const { return GetParam(); }
  std::string Chapter() const { return "/api/novels/" + novel_ + "/chapters/" + chapter_.id; }

  // The texts of an event stream that carry what the model wrote, joined.
  static std::string Joined(const std::vector<Value>& events, const std::string& type) {
    std::string out;
    for (const auto& e : events)
      if (e.value("type", "") == type && e.contains("content") && e["content"].is_string())
        out += e["content"].get<std::string>();
    return out;
  }
  // A text that holds the key in any form or a part of it: "" when it holds none.
  std::string Leak(const std::string& text) const {
    for (const std::string& form : {Key(), Escaped(Key())})
      if (text.find(form) != std::string::npos) return form;
    for (const auto& p : kParts)
      if (text.find(p) != std::string::npos) return p;
    return "";
  }
  void ExpectNoKey(const std::string& where, const std::string& text) const {
    EXPECT_EQ(Leak(text), "") << where << ": " << text.substr(0, 3000);
  }
  // Every request the fake was sent after the first `from`.
  void ExpectNoKeyInRequests(const std::string& where, size_t from) {
    auto sent = model_.ChatRequests();
    for (size_t i = from; i < sent.size(); ++i)
      ExpectNoKey(where + ", request " + std::to_string(i), sent[i].body);
  }

  std::string novel_;
  filestore::Chapter chapter_;
  std::vector<std::string> characters_;
};

TEST_P(KeyInAnswersTest, NothingTheModelSaidHoldsTheKey) {
  testing_support::StderrCapture log;
  const std::string& key = Key();

  // Free chat: a character a piece.
  model_.Enqueue(ChatScript().Texts(Characters("your key is " + key + ".")));
  auto chat =
      Call("POST", "/api/ai/chat",
           R"({"provider_id":")" + provider_id_ + R"(","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_EQ(Joined(Events(chat.body), "content"), "your key is ****.");

  // The assistant: the key in its text, and in a tool call's arguments a character a delta; the
  // call goes back to the model in the next request, the answer into the session file.
  {
    ChatScript round;
    round.Texts(Threes("checking " + key));
    round.ToolCall(0, "call_1", "query_chapters", "");
    for (const auto& ch : Characters(R"({"note":")" + Escaped(key) + R"("})")) round.ToolCall(0, "", "", ch);
    model_.Enqueue(round);
    model_.Enqueue(ChatScript().Texts(Threes("done, " + key + " noted")));
    auto session = Call("POST", "/api/novels/" + novel_ + "/chat-sessions", R"({"title":"问"})");
    auto sv = util::json::Parse(session.body);
    ASSERT_TRUE(sv && (*sv)["data"].contains("id")) << session.body;
    const std::string sid = (*sv)["data"]["id"];
    const size_t before = model_.ChatRequests().size();
    auto turn =
        Call("POST", "/api/novels/" + novel_ + "/chat-sessions/" + sid + "/chat", R"({"message":"看看"})");
    ASSERT_EQ(turn.status, 200) << turn.body;
    EXPECT_EQ(Joined(Events(turn.body), "content"), "checking ****done, **** noted");
    auto sent = model_.ChatRequests();
    ASSERT_EQ(sent.size(), before + 2);
    const std::string back = util::json::Dump(sent.back().json["messages"]);
    EXPECT_NE(back.find(R"(\"note\":\"****\")"), std::string::npos) << back;
    ExpectNoKeyInRequests("assistant", before);
    ExpectNoKey("assistant turn", turn.body);
  }

  // Dialogue: the first character says the key, the second is told what the first said.
  {
    model_.Enqueue(ChatScript().Text(R"({"steps":[{"character_id":")" + characters_[0] +
                                     R"(","skeleton":"a"},{"character_id":")" + characters_[1] +
                                     R"(","skeleton":"b"}]})"));
    model_.Enqueue(ChatScript().Texts(Characters("口令是" + key)));
    model_.Enqueue(ChatScript().Text("收到"));
    const size_t before = model_.ChatRequests().size();
    Value body = {{"ai_character_ids", characters_}, {"message", "对暗号"}, {"provider_id", provider_id_}};
    auto round = Call("POST", Chapter() + "/dialogue-chat", util::json::Dump(body));
    ASSERT_EQ(round.status, 200) << round.body;
    auto events = Events(round.body);
    EXPECT_EQ(Joined(events, "dialogue_chunk"), "口令是****收到");
    EXPECT_EQ(Joined(events, "dialogue_end"), "口令是****收到");
    ASSERT_EQ(model_.ChatRequests().size(), before + 3);
    ExpectNoKeyInRequests("dialogue", before);
  }

  // Outlines: a saved line with the key in its summary, a line that is no outline with the key
  // (it is logged as skipped), both cut in pieces.
  {
    const std::string text = R"({"title":"甲","summary":"见)" + Escaped(key) + "\"}\n说明 " + key + "\n";
    model_.Enqueue(ChatScript().Texts(Threes(text)));
    auto outline = Call("POST", "/api/novels/" + novel_ + "/outlines/generate", "{}");
    ASSERT_EQ(outline.status, 200) << outline.body;
    EXPECT_EQ(Joined(Events(outline.body), "content"),
              "{\"title\":\"甲\",\"summary\":\"见****\"}\n说明 ****\n");
    auto chapters = filestore::ListChapters(*fs_, novel_);
    ASSERT_TRUE(chapters);
    bool saved = false;
    for (const auto& c : *chapters) {
      if (c.title != "甲") continue;
      saved = true;
      EXPECT_EQ(c.outline_summary, "见****");
    }
    EXPECT_TRUE(saved);
    EXPECT_TRUE(testing_support::Eventually([&] {
      return log.Text().find("[大纲生成] 跳过非大纲行: 说明 ****") != std::string::npos;
    })) << log.Text();

    model_.Enqueue(ChatScript().Texts(Threes(R"({"core_event":"对上)" + Escaped(key) + R"(","hook":"钩"})")));
    auto fill =
        Call("POST", "/api/novels/" + novel_ + "/outlines/fill", R"({"title":"夜访","summary":"码头"})");
    ASSERT_EQ(fill.status, 200) << fill.body;
    auto fv = util::json::Parse(fill.body);
    ASSERT_TRUE(fv) << fill.body;
    EXPECT_EQ((*fv)["data"]["core_event"], "对上****");
  }

  // Chapter writing.
  {
    model_.Enqueue(ChatScript().Texts(Threes("灯下写着" + key + "。")));
    auto wrote = Call("POST", Chapter() + "/generate", R"({"provider_id":")" + provider_id_ + R"("})");
    ASSERT_EQ(wrote.status, 200) << wrote.body;
    EXPECT_NE(Joined(Events(wrote.body), "content").find("灯下写着****。"), std::string::npos) << wrote.body;
    ExpectNoKey("chapter writing", wrote.body);
  }

  // The call log, as its routes answer it, and entry by entry.
  for (const std::string& id : {novel_, std::string(filestore::kGlobalLogID)}) {
    auto list = Call("GET", "/api/ai-logs/novels/" + id + "/logs?page_size=100");
    ExpectNoKey("call log " + id, list.body);
    auto v = util::json::Parse(list.body);
    ASSERT_TRUE(v && (*v)["data"]["logs"].is_array()) << list.body;
    EXPECT_FALSE((*v)["data"]["logs"].empty());
    for (const auto& e : (*v)["data"]["logs"]) {
      auto one = Call("GET", "/api/ai-logs/novels/" + id + "/logs/" + e["id"].get<std::string>());
      ExpectNoKey("call log entry", one.body);
    }
  }
  // Every file of the data folder but the configuration, and the process log.
  for (const auto& e : std::filesystem::recursive_directory_iterator(app_->data_dir)) {
    if (!e.is_regular_file() || e.path().filename() == "config.json") continue;
    std::ifstream in(e.path(), std::ios::binary);
    ExpectNoKey(e.path().string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  ExpectNoKey("process log", log.Text());
}

// The outline routes read what the model wrote as JSON: a key in an outline's JSON line in any of
// the forms the other routes mask (escaped once, escaped twice as a JSON text quoted in the line,
// a reference, percent-encoded, cut by tags) reads "****" in the stream, in the saved outline
// chapter's file, in the call log, in the next outline request and in the fill's answer.
TEST_P(KeyInAnswersTest, OutlineLinesHoldNoFormOfTheKey) {
  const std::string& key = Key();
  // Every character written as a JSON \u escape.
  auto each = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      const auto r = util::utf8::Decode(s, i);
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r.cp));
      i += r.size;
    }
    return out;
  };
  auto dash = [](std::string s, const std::string& to) { return testing_support::ReplaceAll(s, "-", to); };
  // Escaped twice: a JSON text of the key quoted in the line's JSON.
  struct Form {
    const char* name;
    std::string in_line;          // the key as it stands inside the line's JSON text
    std::string masked = "****";  // that text as the stream gives it
  } forms[] = {
      {"escaped once", Escaped(key)},
      {"every character escaped", each(key)},
      {"a dash escaped twice", Escaped(dash(Escaped(key), "\\u002d"))},
      {"every character escaped twice", Escaped(each(key))},
      {"references", dash(Escaped(key), "&#45;")},
      {"references without their ;", dash(Escaped(key), "&#45")},
      {"percent-encoded", dash(Escaped(key), "%2D")},
      {"cut by tags", dash(Escaped(key), "-<b></b>")},
      {"after an escaped backslash", "C:\\\\" + Escaped(key), "C:\\\\****"},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    filestore::Novel n;
    n.title = std::string("纲") + f.name;
    n.chapter_count = 10;
    ASSERT_TRUE(filestore::CreateNovel(*fs_, n));
    const std::string outlines = "/api/novels/" + n.id + "/outlines/";
    // The form, also as a JSON text that quotes it once or twice more writes it.
    auto leak = [&](const std::string& text) {
      for (const std::string& form : {f.in_line, Escaped(f.in_line), Escaped(Escaped(f.in_line))})
        if (text.find(form) != std::string::npos) return form;
      return Leak(text);
    };
    // What the line's JSON holds once the stream has masked it.
    auto read = util::json::Parse("\"" + f.masked + "\"");
    ASSERT_TRUE(read) << f.masked;
    const std::string masked = read->get<std::string>();

    const std::string line = R"({"title":"甲","summary":"见)" + f.in_line + R"(","hook":"钩"})";
    model_.Enqueue(ChatScript().Texts(Threes(line + "\n")));
    auto gen = Call("POST", outlines + "generate", "{}");
    ASSERT_EQ(gen.status, 200) << gen.body;
    EXPECT_EQ(Joined(Events(gen.body), "content"), R"({"title":"甲","summary":"见)" + f.masked +
                                                       R"(","hook":"钩"})"
                                                       "\n");
    auto chapters = filestore::ListChapters(*fs_, n.id);
    ASSERT_TRUE(chapters);
    ASSERT_EQ(chapters->size(), 1u);
    EXPECT_EQ(chapters->front().outline_summary, "见" + masked);
    for (const auto& e : std::filesystem::recursive_directory_iterator(fs_->GetNovelPath(n.id))) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string text(std::istreambuf_iterator<char>(in), {});
      EXPECT_EQ(leak(text), "") << e.path() << ": " << text;
    }

    // The next generation replays the saved outline to the model.
    model_.Enqueue(ChatScript().Text(R"({"title":"乙","summary":"无"})"));
    const size_t before = model_.ChatRequests().size();
    auto next = Call("POST", outlines + "generate", "{}");
    ASSERT_EQ(next.status, 200) << next.body;
    auto sent = model_.ChatRequests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_NE(sent.back().body.find("见" + Escaped(masked)), std::string::npos) << sent.back().body;
    EXPECT_EQ(leak(sent.back().body), "") << sent.back().body;

    model_.Enqueue(ChatScript().Texts(Threes(R"({"core_event":"对上)" + f.in_line + R"(","hook":"钩"})")));
    auto fill = Call("POST", outlines + "fill", R"({"title":"夜访","summary":"码头"})");
    ASSERT_EQ(fill.status, 200) << fill.body;
    auto fv = util::json::Parse(fill.body);
    ASSERT_TRUE(fv) << fill.body;
    EXPECT_EQ((*fv)["data"]["core_event"], "对上" + masked);
    EXPECT_EQ(leak(fill.body), "") << fill.body;

    // The three calls, once their lines are written.
    auth::ServiceResponse list;
    std::optional<Value> v;
    EXPECT_TRUE(testing_support::Eventually([&] {
      list = Call("GET", "/api/ai-logs/novels/" + n.id + "/logs?page_size=100");
      auto parsed = util::json::Parse(list.body);
      v.reset();
      if (parsed) v = std::move(*parsed);
      return v && (*v)["data"]["logs"].is_array() && (*v)["data"]["logs"].size() == 3;
    })) << list.body;
    ASSERT_TRUE(v && (*v)["data"]["logs"].is_array()) << list.body;
    EXPECT_EQ(leak(list.body), "") << list.body;
    for (const auto& e : (*v)["data"]["logs"]) {
      auto one = Call("GET", "/api/ai-logs/novels/" + n.id + "/logs/" + e["id"].get<std::string>());
      EXPECT_EQ(leak(one.body), "") << one.body;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyInAnswersTest,
                         testing::Values(std::string("sk-Jq\"Vx\\Wyrm.Zelk*(+)?"),
                                         std::string("sk-Krä-Wyrm-Zelkö")));

}  // namespace
