// Odd input a hostile page or a broken client sends: numbers beyond the double range, ids longer
// than a file name, dot and backslash ids. Each is answered as the ordinary failure it is, and no
// answer shows where the data folder lies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "api/editing_fixture.h"

namespace {

using editing_test::EditingAPITest;

// Most requests go through the fixture's Call; Raw is for paths whose dots and escapes have to
// arrive exactly as written. Shape turns two answers into text that can be compared directly, so a
// test can demand that an odd id and an ordinary missing one are treated alike.
class HostileInputTest : public EditingAPITest {
 protected:
  // One request on a raw connection, so that "." and ".." reach the server as sent.
  std::string Raw(const std::string& method, const std::string& path, const std::string& body) {
    // The function returns the whole answer, status line and headers included, which is why its
    // callers look for "HTTP/1.1 404" at the start. If the connection fails, the result stays
    // empty, and those 404 checks fail on it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port and address go into the structure in network byte order, hence htons and htonl.
    a.sin_port = htons(app_.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // "Connection: close" makes the server end the connection after its answer, and that end is
      // what stops the read loop below; on a kept-alive connection the loop would sit waiting for
      // more. Content-Length is the size in bytes, which for a body with Chinese text is larger
      // than its number of characters.
      std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + app_.host +
                        "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(fd, req.data(), req.size());
      // An answer may come in several parts, so they are appended until read gives 0 (the
      // connection ended) or -1 (an error).
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }
  // The answer without what changes from call to call, with the id written as "<id>".
  static std::string Shape(const editing_test::Reply& r, const std::string& id) {
    // Cutting the two fields leaves their commas behind: {"code":-1,"timestamp":"T"} becomes
    // {"code":-1,}. That is no longer JSON, but the result is compared as text and never parsed.
    std::string body = std::regex_replace(r.body, std::regex(R"re("(timestamp|request_id)":"[^"]*")re"), "");
    // The search starts again from the front after each replacement and ends when the id is gone.
    // It therefore needs an id that is not empty and does not occur inside "<id>"; the ids used
    // here, "missing-record-id" and runs of at least 250 letters, meet that.
    for (size_t at; (at = body.find(id)) != std::string::npos;) body.replace(at, id.size(), "<id>");
    // The status stands in front, so that equal bodies with different statuses do not compare as
    // equal.
    return std::to_string(r.status) + " " + body;
  }
};

// 1e400 is well-formed JSON, but the largest double is about 1.8e308, so the trouble appears when
// the number is converted and not in the grammar. Every route listed has to answer 400 with a
// message for it.
TEST_F(HostileInputTest, NumbersBeyondTheDoubleRangeAreTheRoutesBadBody) {
  SignIn();
  std::string novel = NewNovel(R"({"title":"n"})");
  // A real novel and a real chapter are needed: with ids that name nothing, a route could answer
  // for the missing record and the body would go untested.
  std::string chapter = NewChapter(novel, R"({"title":"c","content":"x"})")["id"].get<std::string>();
  std::string n = "/api/novels/" + novel;
  struct Route {
    std::string method, path;
  };
  // 13 routes with 3 bodies each make 39 requests. They include routes outside the novel, such as
  // the settings, since those read a body as well.
  std::vector<Route> routes = {
      {"POST", "/api/novels"},
      {"PUT", n},
      {"POST", n + "/chapters"},
      {"PUT", n + "/chapters/" + chapter},
      {"PUT", n + "/chapters/" + chapter + "/draft"},
      {"PUT", n + "/chapters/" + chapter + "/move-position"},
      {"POST", n + "/volumes"},
      {"POST", n + "/assets"},
      {"POST", n + "/assets/batch-activate"},
      {"POST", n + "/scenes"},
      {"POST", n + "/chapters/import"},
      {"PUT", "/api/settings/generation-config"},
      {"PUT", "/api/settings/data-path"},
  };
  // The number stands in three places: next to a good title, where a string belongs, and inside a
  // list under a key named unknown_key. The last one shows that a number is refused wherever it
  // stands in the body, even if its field means nothing to the route.
  for (std::string body : {R"({"title":"t","temperature":1e400})", R"({"title":-1e400})",
                           R"({"title":"t","unknown_key":[1e400]})"}) {
    for (const auto& route : routes) {
      auto r = Call(route.method, route.path, body);
      EXPECT_EQ(r.status, 400) << route.method << " " << route.path << " " << body << "\n" << r.body;
      EXPECT_TRUE(r.json.is_object() && r.json.contains("message")) << route.method << " " << route.path << "\n"
                                                                    << r.body;
    }
  }
  // Two of the routes wrote to this very chapter and its draft, so its content is the place where
  // a half-accepted body would show.
  auto stored = Call("GET", n + "/chapters/" + chapter);
  EXPECT_EQ(stored.json["data"]["content"], "x") << "nothing was changed";
}

// The ordinary missing id serves as the yardstick: the test does not spell out the answer of each
// route, it only demands that a long id gets the same one.
TEST_F(HostileInputTest, IdsLongerThanAFileNameAreMissingRecords) {
  std::string novel = NewNovel(R"({"title":"n"})");
  std::string chapter = NewChapter(novel, R"({"title":"c","content":"x"})")["id"].get<std::string>();
  // Both calls of a pair send the same body, so a difference between their answers can come only
  // from the id. It holds fields for several kinds of record, because one text serves all the
  // writing routes.
  const std::string body =
      R"({"title":"t","type":"character","name":"x","content":"c","volume_id":"v","position":1,)"
      R"("asset_ids":["a"],"scene_ids":["s"]})";
  // Each route with "<id>" where the id goes; an ordinary missing id and a 10,000-character one
  // must get the same answer.
  std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/novels/<id>"},
      {"PUT", "/api/novels/<id>"},
      {"DELETE", "/api/novels/<id>"},
      {"GET", "/api/novels/<id>/chapters"},
      {"POST", "/api/novels/<id>/chapters"},
      {"GET", "/api/novels/<id>/volumes"},
      {"POST", "/api/novels/<id>/volumes"},
      {"GET", "/api/novels/<id>/assets"},
      {"POST", "/api/novels/<id>/assets/batch-activate"},
      {"GET", "/api/novels/<id>/family-tree"},
      {"GET", "/api/novels/<id>/scenes"},
      {"PUT", "/api/novels/<id>/scenes/reorder"},
      {"POST", "/api/novels/<id>/scenes/assemble"},
      {"POST", "/api/novels/<id>/chapters/import"},
      {"GET", "/api/novels/N/chapters/<id>"},
      {"PUT", "/api/novels/N/chapters/<id>"},
      {"DELETE", "/api/novels/N/chapters/<id>"},
      {"PUT", "/api/novels/N/chapters/<id>/draft"},
      {"PUT", "/api/novels/N/chapters/<id>/move-volume"},
      {"GET", "/api/novels/N/chapters/<id>/snapshots"},
      {"GET", "/api/novels/N/chapters/C/snapshots/<id>"},
      {"POST", "/api/novels/N/chapters/C/snapshots/<id>/restore"},
      {"GET", "/api/novels/N/assets/<id>"},
      {"PUT", "/api/novels/N/assets/<id>"},
      {"DELETE", "/api/novels/N/assets/<id>"},
      {"GET", "/api/novels/N/assets/<id>/family-tree"},
      {"GET", "/api/novels/N/assets/<id>/historical-detail/C"},
      {"GET", "/api/novels/N/scenes/<id>"},
      {"PUT", "/api/novels/N/scenes/<id>"},
      {"DELETE", "/api/novels/N/scenes/<id>"},
      {"PUT", "/api/novels/N/volumes/<id>"},
      {"DELETE", "/api/novels/N/volumes/<id>"},
  };
  const std::string missing = "missing-record-id";
  // Common file systems allow 255 bytes in a file name. 255 just fits and 256 does not, 250 fits
  // until more than 5 bytes are added to it, and 10000 is far beyond.
  for (size_t length : {250, 255, 256, 10000}) {
  const std::string long_id(length, 'a');
  // Fills the placeholders in a copy of the route, so the template stays usable for the next
  // length. N and C become the real novel and chapter, which leaves the id under test as the one
  // part of the path that names nothing. "<id>" comes last, so that the inserted id is not
  // searched for placeholders itself.
  auto fill = [&](std::string path, const std::string& id) {
    path = std::regex_replace(path, std::regex("/N/"), "/" + novel + "/");
    path = std::regex_replace(path, std::regex("/C/"), "/" + chapter + "/");
    // A C at the end of the path has no slash behind it, as in ".../historical-detail/C", so the
    // pattern above passes it by.
    path = std::regex_replace(path, std::regex("/C$"), "/" + chapter);
    return std::regex_replace(path, std::regex("<id>"), id);
  };
  for (const auto& [method, path] : routes) {
    std::string b = method == "GET" || method == "DELETE" ? "" : body;
    // Both ids name nothing, so the DELETE routes in the list take away neither the novel nor the
    // chapter that later routes rely on.
    auto plain = Call(method, fill(path, missing), b);
    auto long_answer = Call(method, fill(path, long_id), b);
    // Shape has replaced either id by "<id>", so an answer that repeats the id it was given still
    // compares as equal.
    EXPECT_EQ(Shape(long_answer, long_id), Shape(plain, missing)) << length << " " << method << " " << path;
    // A failed file call is easily reported with its path, and that path would begin with the data
    // folder.
    EXPECT_EQ(long_answer.body.find(app_.data_dir), std::string::npos) << method << " " << path;
  }
  }
}

// Joined to the novels folder, "." is that folder itself and ".." is the data folder above it.
// Both exist on disk, so a check that merely asks whether the folder is there would accept them as
// novels. "%5C" is an escaped backslash.
TEST_F(HostileInputTest, CreatingInANovelIdThatNamesNoFolderIsNotFound) {
  const std::string body = R"({"title":"t","type":"character","name":"x"})";
  for (const std::string& id : std::vector<std::string>{"..", ".", "%5C", std::string(10000, 'b')}) {
    for (std::string kind : {"assets", "scenes"}) {
      std::string answer = Raw("POST", "/api/novels/" + id + "/" + kind, body);
      // The message shows the first 8 characters of the id, as one of them is 10,000 letters long.
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << id.substr(0, 8) << " " << kind << "\n" << answer;
      EXPECT_NE(answer.find(R"({"code":-1,"message":"小说不存在"})"), std::string::npos) << answer;
    }
  }
  // With the id "..", the path novels/../assets comes down to an "assets" folder right under the
  // data folder, so that is where a wrongly made record would lie.
  EXPECT_FALSE(util::PathExists(app_.data_dir + "/assets")) << "nothing was made beside the novels";
  EXPECT_FALSE(util::PathExists(app_.data_dir + "/scenes"));
}

// Requests that would write files for a novel that does not exist make nothing, whatever the id
// looks like; those that would make a record answer as the novel's own routes do.
TEST_F(HostileInputTest, WritesForANovelThatDoesNotExistMakeNothing) {
  SignIn();
  // The fields for all the routes are sent together, chapters and a chat message included, so that
  // one body serves them all.
  const std::string body =
      R"({"title":"t","type":"character","name":"x","content":"c","volume_id":"v","position":1,)"
      R"("asset_ids":["a"],"scene_ids":["s"],"chapters":[{"title":"a","content":"b"}],"message":"hi"})";
  struct Route {
    std::string method, suffix;
    bool makes_a_record;  // answered with the novel's not-found answer
  };
  // The first 6 routes are checked by their answer and by the disk, the other 11 by the disk
  // alone: their answers are left open, but none of the 17 may leave a folder behind.
  const std::vector<Route> routes = {
      {"POST", "/chat-sessions", true},
      {"POST", "/chapters", true},
      {"POST", "/volumes", true},
      {"POST", "/assets", true},
      {"POST", "/scenes", true},
      {"PUT", "/style-features", true},
      {"POST", "/chat-sessions/S/chat", false},
      {"PUT", "/chat-sessions/S", false},
      {"DELETE", "/chat-sessions/S", false},
      {"PUT", "", false},
      {"POST", "/chapters/import", false},
      {"PUT", "/chapters/S", false},
      {"PUT", "/chapters/S/draft", false},
      {"POST", "/chapters/S/snapshots/S/restore", false},
      {"POST", "/assets/batch-activate", false},
      {"PUT", "/scenes/reorder", false},
      {"POST", "/scenes/assemble", false},
  };
  // Stands in wherever a suffix has S, for a chat session, a chapter or a snapshot alike.
  const std::string session = "0b0c6b3e-1111-4a4a-8888-123456789abc";
  auto call = [&](const std::string& id, const Route& route) {
    // S counts only as a whole path segment, and "$1" puts back the slash that the match took.
    // "/chapters/S/snapshots/S/restore" gets the id twice and keeps "/restore", while
    // "/chat-sessions/S" matches at its end, where "$1" is empty.
    std::string path = std::regex_replace("/api/novels/" + id + route.suffix, std::regex("/S(/|$)"),
                                          "/" + session + "$1");
    std::string answer = Raw(route.method, path, body);
    if (route.makes_a_record) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << route.method << " " << path << "\n" << answer;
      EXPECT_NE(answer.find(R"("message":"小说不存在")"), std::string::npos) << answer;
    }
  };
  const std::string novels = app_.data_dir + "/novels/";
  // Each route has an id of its own, ghost-0 to ghost-16, so a folder that turns up points to the
  // route that made it and cannot be left over from an earlier one.
  for (size_t i = 0; i < routes.size(); ++i) {
    const std::string id = "ghost-" + std::to_string(i);
    call(id, routes[i]);
    EXPECT_FALSE(util::PathExists(novels + id)) << routes[i].method << " " << routes[i].suffix;
  }
  // "%252e%252e" decodes to "%2e%2e", and decoding that once more would give "..", so this id
  // shows whether a path is decoded twice.
  for (const std::string id : {"~", "..;", "%252e%252e"}) {
    for (const auto& route : routes) call(id, route);
  }
  // The list has one name more than the ids sent: "%2e%2e" is what the doubly escaped id becomes
  // after a single decoding, so a folder could have been made under either spelling.
  for (const char* name : {"~", "..;", "%2e%2e", "%252e%252e"}) {
    EXPECT_FALSE(util::PathExists(novels + name)) << name;
  }
}

}  // namespace
