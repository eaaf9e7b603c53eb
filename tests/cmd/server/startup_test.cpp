// Start-up of the built server, run as a child process over a temporary home.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filestore/chapters.h"
#include "filestore/store.h"
#include "filestore/volumes.h"
#include "support/capture.h"
#include "support/child_reports.h"
#include "support/held_port.h"
#include "support/http_client.h"
#include "support/wait.h"
#include "util/fileio.h"
#include "util/json.h"

namespace {

std::string ServerBinary() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/')) + "/quillory-server";
}

// A raw GET on loopback (127.0.0.1, or ::1 with `ipv6`); gives the whole answer, empty when nothing
// answered within the wait limit.
std::string Get(uint16_t port, const std::string& path, bool ipv6 = false) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string out;
  // A server that never answers ends the read; one that is only slow (a loaded machine) is waited for.
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(testing_support::kWaitLimit);
  timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    const std::string host = ipv6 ? "[::1]" : "127.0.0.1";
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The built server as a child process over a home. PORT is 0 (the system gives a free port, which
// the start line names) unless `env` sets it. Its standard output and error go to a log that the
// test reads; its sanitizer reports (a sanitizer build) are kept apart, and fail the test once the
// process has ended, however it ended.
class ServerProcess {
 public:
  // `open_files`: the soft limit of open files the process starts with (else the test's own);
  // `hard_open_files`: its hard limit too.
  ServerProcess(const std::string& home, std::map<std::string, std::string> env,
                std::optional<rlim_t> open_files = std::nullopt, bool hard_open_files = false) {
    log_path_ = testing_support::MakeTempDir("quillory-server-log") + "/stderr.txt";
    env["HOME"] = home;
    env.try_emplace("PORT", "0");
    reports_.AddTo(env);
    std::vector<std::string> kv;
    for (const char* keep : {"PATH", "TZ", "LANG"}) {
      if (const char* v = std::getenv(keep); v && !env.count(keep)) kv.push_back(std::string(keep) + "=" + v);
    }
    for (auto& [k, v] : env) kv.push_back(k + "=" + v);
    std::string bin = ServerBinary();
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> envp;
      for (auto& s : kv) envp.push_back(s.data());
      envp.push_back(nullptr);
      FILE* f = std::fopen(log_path_.c_str(), "w");
      ::dup2(::fileno(f), 2);
      ::dup2(::fileno(f), 1);
      (void)!::chdir(home.c_str());
      if (open_files) {
        struct rlimit lim;
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = *open_files;
        if (hard_open_files) lim.rlim_max = *open_files;
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
      char* argv[] = {bin.data(), nullptr};
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  ~ServerProcess() { Stop(); }
  std::string Log() const { return util::ReadFile(log_path_).value_or(""); }
  // The port named by the start line ("Server starting on port N..."), once it is logged; 0 when
  // the process ended or the wait limit passed first. With PORT 0 the line comes once the server
  // listens; with another port, just before it listens.
  uint16_t Port() {
    static const std::regex kLine(R"(Server starting on port (\d+)\.\.\.\n)");
    std::smatch m;
    std::string log;
    testing_support::Eventually([&] {
      log = Log();
      return std::regex_search(log, m, kLine) || Exited();
    });
    log = Log();
    if (!std::regex_search(log, m, kLine)) return 0;
    return static_cast<uint16_t>(std::stoul(m[1]));
  }
  // Ends the process at once, as a crash or a power cut of the process would.
  void Kill() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      exited_ = true;
    }
    CheckSanitizerReport();
  }
  // Ends the process with SIGTERM (in a sanitizer build its leak check runs first).
  void Stop() {
    if (pid_ > 0 && !exited_) {
      status_ = testing_support::EndProgram(pid_);
      exited_ = true;
    }
    CheckSanitizerReport();
  }
  // Waits until the log holds the text (true) or the process ended or the wait limit passed (false).
  bool WaitForLog(const std::string& text) {
    testing_support::Eventually([&] { return Log().find(text) != std::string::npos || Exited(); });
    return Log().find(text) != std::string::npos;
  }
  // The exit status once the process ended on its own within the wait limit; -1 otherwise.
  int WaitExit() {
    testing_support::Eventually([&] { return Exited(); });
    return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  bool Exited() {
    if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  // A report fails the test once, however the process ended.
  void CheckSanitizerReport() {
    if (checked_ || !exited_) return;
    checked_ = true;
    reports_.Check();
  }
  testing_support::ChildReports reports_;
  pid_t pid_ = -1;
  bool exited_ = false;
  bool checked_ = false;
  int status_ = 0;
  std::string log_path_;
};

std::string LastDataPathFile(const std::string& home) {
  return home + "/.config/quillory/quillory-last-data-path";
}

// Waits for /health to answer on the port.
std::string Health(uint16_t port) {
  std::string a;
  testing_support::Eventually([&] {
    a = Get(port, "/health");
    return !a.empty();
  });
  return a;
}

// On the port PORT names (one this test holds, so that no other program has it first), the start
// line names it before the server listens.
TEST(Startup, FirstStartCreatesDefaultFolderAndServesOnPort) {
  std::string home = testing_support::MakeTempDir("quillory-home");
  const testing_support::HeldPort held(testing_support::HeldPort::Kind::kForAServer);
  const uint16_t port = held.port();
  ServerProcess p(home, {{"PORT", std::to_string(port)}, {"USER_SERVICE_URL", "http://127.0.0.1:9"}});
  ASSERT_EQ(p.Port(), port) << p.Log();
  std::string health = Health(port);
  EXPECT_NE(health.find("HTTP/1.1 200"), std::string::npos) << health;
  EXPECT_NE(health.find(R"({"code":0,"message":"ok","data":{"status":"running","version":"1.0.5"}})"),
            std::string::npos)
      << health;

  std::string folder = home + "/Documents/Quillory";
  EXPECT_TRUE(util::IsDir(folder + "/novels"));
  EXPECT_TRUE(util::PathExists(folder + "/config.json"));
  EXPECT_EQ(util::ReadFile(LastDataPathFile(home)).value_or(""), folder);

  std::string log = p.Log();
  size_t data = log.find("Data directory: " + folder + "\n");
  size_t user = log.find("User service URL: http://127.0.0.1:9\n");
  size_t serve = log.find("Server starting on port " + std::to_string(port) + "...\n");
  EXPECT_NE(data, std::string::npos) << log;
  EXPECT_NE(user, std::string::npos) << log;
  EXPECT_NE(serve, std::string::npos) << log;
  EXPECT_LT(data, user);
  EXPECT_LT(user, serve);
  EXPECT_EQ(log.find("Found previous data directory"), std::string::npos) << log;
  // Start-up lines carry the local date-and-time prefix.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Data directory: )")))
      << log;
}

TEST(Startup, RaisesTheOpenFileLimitSoManyConnectionsLeaveRoomForAnswers) {
  constexpr int kConnections = 1100;
  struct rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 4096) GTEST_SKIP() << "the hard limit of open files is too low for this test";
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;  // this process holds the clients' ends
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::string home = testing_support::MakeTempDir("quillory-home");
  ServerProcess p(home, {}, 1024);
  const uint16_t port = p.Port();
  ASSERT_NE(port, 0) << p.Log();
  EXPECT_NE(p.Log().find("Open file limit: " + std::to_string(lim.rlim_max) + "\n"), std::string::npos)
      << p.Log();
  ASSERT_NE(Health(port).find("HTTP/1.1 200"), std::string::npos);

  std::vector<int> silent;
  for (int i = 0; i < kConnections; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    silent.push_back(fd);
  }
  // With the silent connections held, the server still takes new ones and answers them.
  testing_support::HttpClient client("http://127.0.0.1:" + std::to_string(port));
  // The server takes the silent connections in before it reaches this one: slow on a loaded machine.
  client.SetTimeout(testing_support::kWaitLimit);
  auto health = client.Get("/health");
  EXPECT_EQ(health.status, 200) << health.error;
  for (int fd : silent) ::close(fd);
}

// The folder named by the last-data-path file is taken when it holds config.json; else the default
// folder is, and one line names the folder that was not taken and why (a library on a drive that is
// not mounted must not seem gone without a word).
TEST(Startup, LastDataPathChoosesTheFolderOrFallsBackWhenStale) {
  enum Recorded { kWithConfig, kEmpty, kMissing, kTheDefault };
  struct Case {
    const char* name;
    Recorded recorded;
    const char* suffix;  // appended to the recorded path
    const char* why;     // the reason logged for the folder not taken; null when it is taken
  } cases[] = {
      {"folder with config.json", kWithConfig, "", nullptr},
      {"folder deleted", kMissing, "", "it does not exist"},
      {"folder without config.json (a drive not mounted)", kEmpty, "", "it holds no config.json"},
      {"path ends with a line feed", kWithConfig, "\n", "it does not exist"},
      {"the default folder without config.json", kTheDefault, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string home = testing_support::MakeTempDir("quillory-home");
    const std::string default_folder = home + "/Documents/Quillory";
    std::string recorded = testing_support::MakeTempDir("quillory-data");
    if (c.recorded == kWithConfig) {
      ASSERT_TRUE(util::MakeDirs(recorded + "/novels"));
      ASSERT_TRUE(util::WriteFileAtomic(recorded + "/config.json", "{}"));
    } else if (c.recorded == kMissing) {
      ::rmdir(recorded.c_str());
    } else if (c.recorded == kTheDefault) {
      recorded = default_folder;
      ASSERT_TRUE(util::MakeDirs(recorded));
    }
    ASSERT_TRUE(util::MakeDirs(home + "/.config/quillory"));
    ASSERT_TRUE(util::WriteFileAtomic(LastDataPathFile(home), recorded + c.suffix));
    ServerProcess p(home, {});
    ASSERT_NE(p.Port(), 0) << p.Log();
    const std::string log = p.Log();
    const bool taken = c.recorded == kWithConfig && !*c.suffix;
    std::string want = taken ? recorded : default_folder;
    EXPECT_NE(log.find("Data directory: " + want + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Found previous data directory: " + recorded + "\n") != std::string::npos, taken) << log;
    EXPECT_EQ(util::ReadFile(LastDataPathFile(home)).value_or(""), want);
    std::vector<std::string> skipped;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Previous data directory") != std::string::npos) skipped.push_back(line.substr(20));
    }
    if (c.why) {
      std::string shown = recorded + (*c.suffix ? "\\n" : "");
      EXPECT_THAT(skipped, testing::ElementsAre("Previous data directory \"" + shown + "\" not used: " + c.why))
          << log;
    } else {
      EXPECT_THAT(skipped, testing::IsEmpty()) << log;
    }
  }
}

// The start-up log says how tokens are counted: by the byte-pair tables found in the table folder,
// by the rule-based estimate for the encodings whose table is missing.
TEST(Startup, LogNamesTheTokenizerInUse) {
  struct Case {
    const char* name;
    std::vector<std::string> tables;
    std::string line;  // after "Tokenizer: ", the folder written as <dir>
  } cases[] = {
      {"no tables", {}, "rule-based estimate (no byte-pair tables in <dir>)"},
      {"one table",
       {"cl100k_base"},
       "byte-pair encodings cl100k_base from <dir>; rule-based estimate for o200k_base, p50k_base"},
      {"all tables",
       {"cl100k_base", "o200k_base", "p50k_base"},
       "byte-pair encodings cl100k_base, o200k_base, p50k_base from <dir>"},
  };
  for (const auto& c : cases) {
    std::string dir = testing_support::MakeTempDir("quillory-tables");
    for (const auto& t : c.tables) ASSERT_TRUE(util::WriteFileAtomic(dir + "/" + t + ".json", "{}"));
    ServerProcess p(testing_support::MakeTempDir("quillory-home"), {{"QUILLORY_TOKENIZER_DIR", dir}});
    ASSERT_NE(p.Port(), 0) << c.name << "\n" << p.Log();
    std::string want = "Tokenizer: " + std::regex_replace(c.line, std::regex("<dir>"), dir) + "\n";
    EXPECT_NE(p.Log().find(want), std::string::npos) << c.name << "\n" << p.Log();
  }
}

TEST(Startup, InvalidConfigEndsWithFatalLineAndStatus1) {
  // A syntax error, and a number beyond the double range (which must not abort the process).
  for (std::string config : {"{not json", "{\"temperature\": 1e400}"}) {
    std::string home = testing_support::MakeTempDir("quillory-home");
    std::string folder = home + "/Documents/Quillory";
    ASSERT_TRUE(util::MakeDirs(folder + "/novels"));
    ASSERT_TRUE(util::WriteFileAtomic(folder + "/config.json", config));
    ServerProcess p(home, {});
    EXPECT_EQ(p.WaitExit(), 1) << config << "\n" << p.Log();
    std::string log = p.Log();
    EXPECT_NE(log.find("Failed to initialize file store: failed to load config: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Server starting"), std::string::npos) << log;
    EXPECT_FALSE(util::PathExists(LastDataPathFile(home))) << "the last-data-path file is not touched";
  }
}

TEST(Startup, PortThatCannotBeServedIsFatal) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  std::string busy = std::to_string(ntohs(a.sin_port));

  for (const std::string& port : {busy, std::string("notaport")}) {
    ServerProcess p(testing_support::MakeTempDir("quillory-home"), {{"PORT", port}});
    EXPECT_EQ(p.WaitExit(), 1) << port << "\n" << p.Log();
    EXPECT_NE(p.Log().find("Server starting on port " + port + "...\n"), std::string::npos) << p.Log();
    EXPECT_NE(p.Log().find("Failed to start server: "), std::string::npos) << p.Log();
  }
  ::close(holder);
}

// Every entry below the folder with its bytes ("/" for a folder); nothing when it is missing.
std::map<std::string, std::string> Everything(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), dir).string();
    out[rel] = it->is_directory() ? "/" : util::ReadFile(it->path().string()).value_or("<unreadable>");
  }
  return out;
}

// The last line of the log, without its date-and-time prefix.
std::string LastLine(const std::string& log) {
  std::string text = log;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string line = text.substr(text.rfind('\n') + 1);
  std::smatch m;
  if (std::regex_search(line, m, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) line = m.suffix();
  return line;
}

// A second server on the data folder of a running one (another home whose last-data-path file
// names the folder, or whose recorded data-folder move starts there) exits before it reads, mends
// or writes anything; once the first has been killed, a start takes the folder again.
TEST(Startup, ASecondServerOnTheDataFolderStopsBeforeItTouchesAnything) {
  const std::string home = testing_support::MakeTempDir("quillory-home");
  ServerProcess first(home, {{"USER_SERVICE_URL", "http://127.0.0.1:9"}});
  const uint16_t port = first.Port();
  ASSERT_NE(port, 0) << first.Log();
  ASSERT_FALSE(Health(port).empty());
  const std::string folder = home + "/Documents/Quillory";
  testing_support::HttpClient client("http://127.0.0.1:" + std::to_string(port));
  auto made = util::json::Parse(client.Post("/api/novels", R"({"title":"长夜"})").body);
  ASSERT_TRUE(made && (*made)["data"].contains("id"));
  const std::string novel = (*made)["data"]["id"].get<std::string>();

  // What a start would mend or clean up: a dead writer's temporary file, a cut create's folder and
  // a pending delete of a novel.
  const std::string leftover = folder + "/novels/" + novel + "/.meta.md.tmp-99999999-1";
  const std::string cut = folder + "/novels/cut-create";
  const std::string pending = folder + "/.pending/p1";
  ASSERT_TRUE(util::WriteFileAtomic(leftover, "---\ntitle: 旧\n---\n"));
  ASSERT_TRUE(util::MakeDirs(cut + "/volumes"));
  ASSERT_TRUE(util::MakeDirs(pending + "/item"));
  ASSERT_TRUE(util::WriteFileAtomic(pending + "/intent.json", R"({"op":"novel-delete","novel":"gone"})"));
  ASSERT_TRUE(util::WriteFileAtomic(pending + "/item/meta.md", "---\nid: gone\n---\n"));

  // A home whose last-data-path file names the folder, and one that recorded a move out of it into
  // another folder (which a start would settle by moving the entries).
  const std::string named = testing_support::MakeTempDir("quillory-home");
  ASSERT_TRUE(util::MakeDirs(named + "/.config/quillory"));
  ASSERT_TRUE(util::WriteFileAtomic(LastDataPathFile(named), folder));
  const std::string moving = testing_support::MakeTempDir("quillory-home");
  const std::string into = testing_support::MakeTempDir("quillory-data");
  ASSERT_TRUE(util::MakeDirs(moving + "/.config/quillory"));
  ASSERT_TRUE(util::WriteFileAtomic(LastDataPathFile(moving), into));
  ASSERT_TRUE(util::WriteFileAtomic(
      moving + "/.config/quillory/quillory-data-move",
      R"({"from":")" + folder + R"(","to":")" + into + R"(","entries":["config.json","novels"],"held":[]})"));

  const auto data_before = Everything(folder), named_before = Everything(named),
             moving_before = Everything(moving), into_before = Everything(into);
  for (const std::string& second_home : {named, moving}) {
    SCOPED_TRACE(second_home == named ? "last-data-path names the folder" : "a recorded move starts there");
    // On the first server's port, which it holds while it runs: the second stops before it would
    // find the port taken.
    ServerProcess second(second_home,
                         {{"PORT", std::to_string(port)}, {"USER_SERVICE_URL", "http://127.0.0.1:9"}});
    EXPECT_EQ(second.WaitExit(), 1) << second.Log();
    EXPECT_EQ(LastLine(second.Log()),
              "Failed to start server: the data directory " + folder + " is in use by another server")
        << second.Log();
    EXPECT_EQ(second.Log().find("Data directory: "), std::string::npos) << second.Log();
    EXPECT_EQ(Everything(folder), data_before);
    EXPECT_EQ(Everything(named), named_before);
    EXPECT_EQ(Everything(moving), moving_before);
    EXPECT_EQ(Everything(into), into_before);
  }
  EXPECT_NE(Health(port).find("HTTP/1.1 200"), std::string::npos) << "the first server serves on";

  // Killed, the first server leaves its lock file but not its lock: the next start takes the folder
  // and mends it.
  first.Kill();
  ServerProcess next(named, {{"USER_SERVICE_URL", "http://127.0.0.1:9"}});
  const uint16_t next_port = next.Port();
  ASSERT_NE(next_port, 0) << next.Log();
  EXPECT_NE(next.Log().find("Data directory: " + folder + "\n"), std::string::npos) << next.Log();
  EXPECT_FALSE(util::PathExists(leftover));
  EXPECT_FALSE(util::PathExists(cut));
  EXPECT_FALSE(util::PathExists(pending));
  ASSERT_FALSE(Health(next_port).empty()) << next.Log();
  testing_support::HttpClient again("http://127.0.0.1:" + std::to_string(next_port));
  EXPECT_NE(again.Get("/api/novels/" + novel).body.find("长夜"), std::string::npos);
}

// A data-folder change into the folder of another running server is refused with the route's
// error answer and leaves that folder as it was; a change into a free folder lets the old one go.
TEST(Startup, ADataFolderChangeIntoAnotherServersFolderIsRefused) {
  auto start = [](const std::string& home) {
    auto p = std::make_unique<ServerProcess>(
        home, std::map<std::string, std::string>{{"USER_SERVICE_URL", "http://127.0.0.1:9"}});
    const uint16_t port = p->Port();
    EXPECT_NE(port, 0) << p->Log();
    EXPECT_FALSE(Health(port).empty()) << p->Log();
    return std::make_pair(std::move(p), port);
  };
  const std::string home = testing_support::MakeTempDir("quillory-home");
  const std::string other_home = testing_support::MakeTempDir("quillory-home");
  auto [server, port] = start(home);
  auto other = start(other_home).first;
  const std::string folder = home + "/Documents/Quillory", taken = other_home + "/Documents/Quillory";
  testing_support::HttpClient client("http://127.0.0.1:" + std::to_string(port));
  const auto taken_before = Everything(taken);

  auto refused =
      client.Put("/api/settings/data-path", util::json::Dump(util::json::Value{{"dataPath", taken}}));
  // A store failure of the change, as any other; the log says why.
  EXPECT_EQ(refused.status, 500) << refused.body;
  auto answer = util::json::Parse(refused.body);
  ASSERT_TRUE(answer) << refused.body;
  EXPECT_EQ((*answer)["code"], -1);
  EXPECT_EQ((*answer)["error_code"], "INTERNAL_SERVER_ERROR");
  EXPECT_EQ((*answer)["message"], "服务器内部错误");
  EXPECT_TRUE(server->WaitForLog("Failed to change data path: the data directory " + taken +
                                 " is in use by another server"))
      << server->Log();
  EXPECT_EQ(Everything(taken), taken_before);
  EXPECT_NE(client.Get("/api/settings/data-path").body.find("\"dataPath\":\"" + folder + "\""),
            std::string::npos);
  EXPECT_EQ(util::ReadFile(LastDataPathFile(home)).value_or(""), folder);

  const std::string free_folder = testing_support::MakeTempDir("quillory-data") + "/library";
  auto moved =
      client.Put("/api/settings/data-path", util::json::Dump(util::json::Value{{"dataPath", free_folder}}));
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(util::ReadFile(LastDataPathFile(home)).value_or(""), free_folder);

  // The old folder is free: a server of another home whose last-data-path file names it starts on it.
  const std::string later_home = testing_support::MakeTempDir("quillory-home");
  ASSERT_TRUE(util::MakeDirs(later_home + "/.config/quillory"));
  ASSERT_TRUE(util::WriteFileAtomic(LastDataPathFile(later_home), folder));
  auto later = start(later_home).first;
  EXPECT_NE(later->Log().find("Data directory: " + folder + "\n"), std::string::npos) << later->Log();
}

// HOST may be a name: "localhost" is listened on at 127.0.0.1; an IPv6 address in brackets, as a URL
// writes it, is that address; a name that does not resolve ends the start with a line that says so.
TEST(Startup, HostNamedLocalhostServesAndAnUnknownNameIsFatal) {
  struct Case {
    const char* host;
    bool ipv6;
  } cases[] = {{"localhost", false}, {"[::1]", true}, {"::1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ServerProcess p(testing_support::MakeTempDir("quillory-home"), {{"HOST", c.host}});
    const uint16_t port = p.Port();
    ASSERT_NE(port, 0) << p.Log();
    std::string health = Get(port, "/health", c.ipv6);
    EXPECT_NE(health.find("HTTP/1.1 200"), std::string::npos) << health << "\n" << p.Log();
    EXPECT_EQ(p.Log().find("Failed to start server"), std::string::npos) << p.Log();
  }
  ServerProcess p(testing_support::MakeTempDir("quillory-home"), {{"HOST", "no-such-host.invalid"}});
  EXPECT_EQ(p.WaitExit(), 1) << p.Log();
  EXPECT_NE(p.Log().find("Server starting on port 0...\n"), std::string::npos) << p.Log();
  EXPECT_NE(p.Log().find("Failed to start server: listen tcp no-such-host.invalid:0: lookup no-such-host.invalid: "),
            std::string::npos)
      << p.Log();
}

// A server killed during a file import leaves the book's first chapters, listed in the book's
// order: the order names a run of them from the first on, the chapters written after it (not in
// the order yet) follow in the book's order, and no chapter behind a missing one exists.
TEST(Startup, KillDuringAFileImportLeavesTheBooksFirstChapters) {
  struct Case {
    size_t chapter_folders;  // the kill comes once this many chapter folders exist
  };
  const Case cases[] = {{3}, {40}, {150}, {700}};
  const int kChapters = 3000;
  std::string body;
  for (int i = 0; i < 200; ++i) body += "正文。";
  std::string book;
  for (int i = 1; i <= kChapters; ++i)
    book += "第" + std::to_string(i) + "章 第" + std::to_string(i) + "回\n" + body + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE("killed at " + std::to_string(c.chapter_folders) + " chapter folders");
    std::string home = testing_support::MakeTempDir("quillory-home");
    ServerProcess p(home, {{"USER_SERVICE_URL", "http://127.0.0.1:9"}});
    const uint16_t port = p.Port();
    ASSERT_NE(port, 0) << p.Log();
    testing_support::HttpClient client("http://127.0.0.1:" + std::to_string(port));
    auto made = client.Post("/api/novels", R"({"title":"长篇"})");
    auto novel = util::json::Parse(made.body);
    ASSERT_TRUE(novel.has_value()) << made.body;
    std::string novel_id = (*novel)["data"]["id"].get<std::string>();
    auto started =
        client.PostMultipart("/api/novels/" + novel_id + "/chapters/import-file", {{"split_mode", "chapter"}},
                             {{"file", "book.txt", "text/plain", book}});
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string data_dir = home + "/Documents/Quillory";
    const std::string novel_dir = data_dir + "/novels/" + novel_id;
    // Killed once enough chapters are on disk (or after the wait limit when the folders are laid out
    // otherwise).
    auto give_up = std::chrono::steady_clock::now() + testing_support::kWaitLimit;
    while (std::chrono::steady_clock::now() < give_up) {
      std::error_code ec;
      size_t n = 0;
      for (auto it = std::filesystem::recursive_directory_iterator(novel_dir, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == "snapshots") ++n;
      }
      if (n >= c.chapter_folders) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    p.Kill();

    auto fs = filestore::FileStore::Open(data_dir);
    ASSERT_TRUE(fs) << fs.error().message;
    auto vols = filestore::ListVolumes(**fs, novel_id);
    ASSERT_TRUE(vols && vols->size() == 1u);
    auto chapters = filestore::ListChapters(**fs, novel_id);
    ASSERT_TRUE(chapters);
    const auto& order = vols->front().chapter_orders;
    ASSERT_LE(order.size(), chapters->size());
    // Only the run being written when the process died (32 chapters at most) is not in the order yet.
    EXPECT_LE(chapters->size() - order.size(), 32u)
        << "chapters written long before the kill are not in the order";
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ((*chapters)[i].id, order[i]) << i;
    // The whole listing is the book's first chapters in the book's order.
    std::vector<int> numbers;
    for (const auto& ch : *chapters) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(ch.title, m, std::regex("^第([0-9]+)章"))) << ch.title;
      numbers.push_back(std::stoi(m[1]));
    }
    std::vector<int> book_order(numbers.size());
    for (size_t i = 0; i < book_order.size(); ++i) book_order[i] = static_cast<int>(i + 1);
    EXPECT_EQ(numbers, book_order) << order.size() << " chapters in the order";
    std::printf("killed with %zu chapters written, %zu in the order\n", chapters->size(), order.size());
  }
}

}  // namespace

// A flood of connections past the descriptor limit, held until the server has met its limit and
// then let go: the server takes new connections again and answers every one.
TEST(Startup, AnswersAgainAfterAFloodPastTheDescriptorLimit) {
  constexpr rlim_t kLimit = 300;
  constexpr int kFlood = 500;
  struct rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 2048) GTEST_SKIP() << "the hard limit of open files is too low for this test";
  lim.rlim_cur = lim.rlim_max;  // this process holds the flood's ends
  ::setrlimit(RLIMIT_NOFILE, &lim);
  std::string home = testing_support::MakeTempDir("quillory-home");
  ServerProcess p(home, {}, kLimit, true);
  const uint16_t port = p.Port();
  ASSERT_NE(port, 0) << p.Log();
  ASSERT_NE(Health(port).find("HTTP/1.1 200"), std::string::npos);

  // The line comes once a listening socket meets the limit, and again once one was let in there.
  auto limit_lines = [&p] {
    const std::string log = p.Log(), line = "[HTTP] connection limit reached";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t lines_before = limit_lines();
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      flood.push_back(fd);
    }
    EXPECT_TRUE(testing_support::Eventually([&] { return limit_lines() > lines_before; })) << p.Log();
    for (int fd : flood) ::close(fd);
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
      if (Get(port, "/health").find("HTTP/1.1 200") != std::string::npos) ++answered;
    }
    EXPECT_EQ(answered, 20) << p.Log();
  }
}
