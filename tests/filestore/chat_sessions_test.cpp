/*
 * Checks chat sessions, each stored as one JSON file under its novel, or under the store's root
 * when the novel id is empty. Most tests create a session, change it by appending, updating or
 * cutting messages, and read it back through the store or as raw bytes. The messages live in the
 * same file as the session's other fields, so each change has to carry over what it does not
 * touch. The last two tests need no store: they cover token totals, the list of messages for a
 * chat, and reading changes from JSON.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "filestore/chat_sessions.h"
#include "filestore/novels.h"
#include "filestore/tokens.h"
#include "support/store_fixture.h"
#include "util/fileio.h"
#include "util/id.h"

namespace filestore {
namespace {

namespace fsys = std::filesystem;

class ChatSessionsTest : public testing_support::StoreTest {
 protected:
  // A novel's sessions are made only while the novel is there.
  void SetUp() override {
    // The base setup comes first because the loop below already uses the store in fs_.
    StoreTest::SetUp();
    for (const char* id : {"n", "n1"}) {
      Novel n;
      n.id = id;
      ASSERT_TRUE(CreateNovel(*fs_, n));
    }
  }
  // Returns the session with the id and times the store gave it; FileOf needs that id to find the
  // file.
  ChatSession Create(const std::string& novel_id, const std::string& title = "t") {
    ChatSession s;
    s.novel_id = novel_id;
    s.title = title;
    EXPECT_TRUE(CreateChatSession(*fs_, s));
    return s;
  }
  std::string FileOf(const std::string& novel_id, const std::string& id) {
    return GetChatSessionsPath(*fs_, novel_id) + "/" + id + ".json";
  }
};

TEST_F(ChatSessionsTest, FileBytes) {
  ChatSession s;
  // An id chosen by the caller is replaced by a new UUID, so code must use s.id as it stands after
  // creation.
  s.id = "given";
  s.novel_id = "n1";
  s.title = "a<b>";
  ASSERT_TRUE(CreateChatSession(*fs_, s));
  EXPECT_NE(s.id, "given");
  EXPECT_TRUE(util::LooksLikeUUID(s.id));
  EXPECT_EQ(GetChatSessionsPath(*fs_, "n1"), (Root() / "novels" / "n1" / "chat_sessions").string());
  // A new session has one time for both creation and update, so a single string fits both places
  // in the expected text.
  const std::string t = s.created_at.FormatNano();
  EXPECT_EQ(Read(FileOf("n1", s.id)), "{\n"
                                      "  \"id\": \"" + s.id + "\",\n"
                                      "  \"novel_id\": \"n1\",\n"
                                      "  \"title\": \"a\\u003cb\\u003e\",\n"
                                      "  \"messages\": [],\n"
                                      "  \"created_at\": \"" + t + "\",\n"
                                      "  \"updated_at\": \"" + t + "\"\n"
                                      "}");

  ChatMsg m;
  m.id = "m1";
  m.role = "user";
  m.content = "hi & bye";
  m.tokens = 7;
  // This is 22:13:20 in UTC, shown one hour later because of the 3600-second offset. The half
  // second is written as .5, without trailing zeros.
  m.created_at = util::Time::FromUnix(1700000000, 500000000, 3600);
  ASSERT_TRUE(AppendChatMessage(*fs_, "n1", s.id, m));
  // Members not named here stay unset, which means no change: the title and the message just
  // appended must survive.
  ASSERT_TRUE(UpdateChatSession(*fs_, "n1", s.id, {.context_summary = "sum", .model = "gpt"}));
  auto got = GetChatSession(*fs_, "n1", s.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(Read(FileOf("n1", s.id)), "{\n"
                                      "  \"id\": \"" + s.id + "\",\n"
                                      "  \"novel_id\": \"n1\",\n"
                                      "  \"title\": \"a\\u003cb\\u003e\",\n"
                                      "  \"messages\": [\n"
                                      "    {\n"
                                      "      \"id\": \"m1\",\n"
                                      "      \"role\": \"user\",\n"
                                      "      \"content\": \"hi \\u0026 bye\",\n"
                                      "      \"tokens\": 7,\n"
                                      "      \"created_at\": \"2023-11-14T23:13:20.5+01:00\"\n"
                                      "    }\n"
                                      "  ],\n"
                                      "  \"context_summary\": \"sum\",\n"
                                      "  \"model\": \"gpt\",\n"
                                      "  \"created_at\": \"" + t + "\",\n"
                                      "  \"updated_at\": \"" + got->updated_at.FormatNano() + "\"\n"
                                      "}");
  // Equality is allowed because two changes can fall on the same clock reading.
  EXPECT_GE(got->updated_at, s.updated_at);
}

TEST_F(ChatSessionsTest, GeneralChatAndMissingMessages) {
  auto s = Create("");
  EXPECT_EQ(GetChatSessionsPath(*fs_, ""), (Root() / "chat_sessions").string());
  EXPECT_TRUE(fsys::exists(Root() / "chat_sessions" / (s.id + ".json")));

  // A null list and an absent one both read as empty, and the keys match whatever their case. The
  // update then rewrites the file, which turns either form into a written empty list.
  for (const char* body : {R"({"id":"x","title":"T","messages":null})", R"({"ID":"x","Title":"T"})"}) {
    std::ofstream(FileOf("", "x")) << body;
    auto got = GetChatSession(*fs_, "", "x");
    ASSERT_TRUE(got) << body;
    EXPECT_EQ(got->title, "T");
    EXPECT_TRUE(got->messages.empty());
    ASSERT_TRUE(UpdateChatSession(*fs_, "", "x", {.title = "T2"}));
    EXPECT_NE(Read(FileOf("", "x")).find("\"messages\": []"), std::string::npos) << body;
  }
}

TEST_F(ChatSessionsTest, AppendFillsTheMessage) {
  auto s = Create("n");
  ChatMsg given;
  given.role = "user";
  given.content = "hello world";
  // A count other than zero is kept as given, even the -2 further down. The second message leaves
  // it at zero, so the store estimates 4 from the text and fills in an id and a time as well.
  given.tokens = 7;
  ASSERT_TRUE(AppendChatMessage(*fs_, "n", s.id, given));
  ChatMsg estimated;
  estimated.role = "assistant";
  estimated.content = "你好，世界";
  auto got = AppendChatMessageAndReturn(*fs_, "n", s.id, estimated);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->messages.size(), 2u);
  EXPECT_EQ(got->messages[0].tokens, 7);
  EXPECT_EQ(got->messages[1].tokens, 4);
  EXPECT_TRUE(util::LooksLikeUUID(got->messages[1].id));
  EXPECT_FALSE(got->messages[1].created_at.IsZero());
  ChatMsg negative;
  negative.content = "abc";
  negative.tokens = -2;
  EXPECT_EQ(AppendChatMessageAndReturn(*fs_, "n", s.id, negative)->messages[2].tokens, -2);

  auto missing = AppendChatMessage(*fs_, "n", "no-such", given);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST_F(ChatSessionsTest, DeleteMessageCutsTheRest) {
  auto s = Create("n");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ChatMsg m;
    m.id = "m" + std::to_string(i);
    m.content = "x";
    ASSERT_TRUE(AppendChatMessage(*fs_, "n", s.id, m));
  }
  // Cuts from the named message to the end: of m0 to m3, both m2 and m3 go.
  ASSERT_TRUE(DeleteChatMessage(*fs_, "n", s.id, "m2"));
  auto got = GetChatSession(*fs_, "n", s.id);
  ASSERT_EQ(got->messages.size(), 2u);
  EXPECT_EQ(got->messages[1].id, "m1");

  // m3 went with the earlier cut, so naming it is an error, and the file must not be rewritten on
  // that path.
  std::string before = Read(FileOf("n", s.id));
  auto st = DeleteChatMessage(*fs_, "n", s.id, "m3");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "message not found");
  EXPECT_EQ(Read(FileOf("n", s.id)), before);

  // Cutting at the first message empties the list but leaves the session in place.
  ASSERT_TRUE(DeleteChatMessage(*fs_, "n", s.id, "m0"));
  EXPECT_TRUE(GetChatSession(*fs_, "n", s.id)->messages.empty());
}

TEST_F(ChatSessionsTest, ListAndDelete) {
  // A novel with no sessions folder gives an empty list, not an error.
  EXPECT_TRUE(ListChatSessions(*fs_, "none")->empty());
  auto a = Create("n", "a");
  auto b = Create("n", "b");
  auto c = Create("n", "c");
  ASSERT_TRUE(UpdateChatSession(*fs_, "n", a.id, {.title = "a2"}));  // now the newest
  // Three things the listing must pass over without failing: a .json file that does not parse, a
  // folder whose name ends in .json, and a file with another extension.
  std::ofstream(FileOf("n", "damaged")) << "{not json";
  fsys::create_directories(GetChatSessionsPath(*fs_, "n") + "/dir.json");
  std::ofstream(GetChatSessionsPath(*fs_, "n") + "/notes.txt") << "{}";
  auto list = ListChatSessions(*fs_, "n");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].title, "a2");
  // Newest first, with ties allowed, since b and c may carry the same time.
  for (size_t i = 1; i < list->size(); ++i) EXPECT_GE((*list)[i - 1].updated_at, (*list)[i].updated_at);

  ASSERT_TRUE(DeleteChatSession(*fs_, "n", b.id));
  ASSERT_TRUE(DeleteChatSession(*fs_, "n", b.id));  // already gone
  EXPECT_EQ(ListChatSessions(*fs_, "n")->size(), 2u);
  EXPECT_TRUE(fsys::is_directory(GetChatSessionsPath(*fs_, "n")));
}

TEST_F(ChatSessionsTest, IdsThatAreNotPathComponents) {
  ChatSession s;
  s.novel_id = "..";
  EXPECT_FALSE(CreateChatSession(*fs_, s));
  // With ".." as the novel id, novels/../chat_sessions would be the folder for chats without a
  // novel, so this shows that nothing was written there.
  EXPECT_FALSE(fsys::exists(Root() / "chat_sessions"));
  for (const char* bad : {"..", "a/b", "."}) {
    // A bad id is treated like an absent one in each call: an empty list, a not-exist error, and a
    // delete that succeeds with nothing to do.
    EXPECT_TRUE(ListChatSessions(*fs_, bad)->empty()) << bad;
    EXPECT_TRUE(GetChatSession(*fs_, bad, "x").error().IsNotExist()) << bad;
    EXPECT_TRUE(DeleteChatSession(*fs_, "n", bad)) << bad;
  }
  auto ok = Create("n");
  EXPECT_TRUE(GetChatSession(*fs_, "n", "../n/chat_sessions/" + ok.id).error().IsNotExist());
}

TEST_F(ChatSessionsTest, ConcurrentChangesAreAllKept) {
  auto s = Create("n");
  constexpr int kThreads = 16, kPer = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // An append extends a list kept in one file. If two ran unguarded, both could read the same
      // list and the later write would drop the other's message. All 16 * 10 = 160 must be there
      // at the end.
      for (int i = 0; i < kPer; ++i) {
        ChatMsg m;
        m.id = std::to_string(t) + "-" + std::to_string(i);
        m.content = "x";
        ASSERT_TRUE(AppendChatMessage(*fs_, "n", s.id, m));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(GetChatSession(*fs_, "n", s.id)->messages.size(), static_cast<size_t>(kThreads * kPer));
}

TEST(ChatSessionRecord, TokensAndChatMessages) {
  ChatSession s;
  s.context_summary = "abcd";
  s.messages = {{"1", "user", "q", 3, {}}, {"2", "assistant", "a", 5, {}}};
  // The summary is estimated at 1 token and the messages bring their stored 3 and 5, which makes
  // 9.
  EXPECT_EQ(s.EstimateTotalTokens(), 9);
  auto msgs = s.ToChatMessages();
  // The summary goes in front as a system message, so two messages become three; without a summary
  // there is no extra entry.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].at("role"), "system");
  EXPECT_EQ(msgs[0].at("content"), "以下是之前对话的摘要：\nabcd");
  EXPECT_EQ(msgs[2].at("role"), "assistant");
  s.context_summary.clear();
  EXPECT_EQ(s.ToChatMessages().size(), 2u);
}

TEST(ChatSessionChanges, FromJsonTakesOnlyMatchingKinds) {
  // A value of the wrong kind leaves its field unset and does not spoil the others: the numeric
  // title is dropped while the model and messages are taken. A list whose items are not objects is
  // refused as a whole.
  auto c = ChatSessionChangesFromJson(
      {{"title", 5}, {"model", "m"}, {"messages", {{{"id", "x"}, {"content", "c"}}}}, {"other", "y"}});
  EXPECT_FALSE(c.title);
  EXPECT_EQ(c.model, "m");
  ASSERT_TRUE(c.messages);
  EXPECT_EQ(c.messages->at(0).id, "x");
  EXPECT_FALSE(ChatSessionChangesFromJson({{"messages", "no"}}).messages);
  EXPECT_FALSE(ChatSessionChangesFromJson({{"messages", {1, 2}}}).messages);
}

}  // namespace
}  // namespace filestore
