#pragma once
// What the HTTP-level benchmarks share: a throw-away home whose data folder holds generated novels,
// the built server started on it as a child process on a free loopback port that it binds itself,
// its resident memory, and plain HTTP/1.1 requests over a kept-alive loopback socket.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filestore/chapter_appender.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "support/temp_dir.h"

namespace bench_server {

// A throw-away home (HOME of this process and of the server) and its default data folder, removed
// with all it holds when the object goes.
struct Home {
  testing_support::TempDir dir{"quillory-bench-home"};
  std::string home = dir.path();
  std::string data_dir = home + "/Documents/Quillory";
  Home() { ::setenv("HOME", home.c_str(), 1); }
};

inline std::string ChapterText(int chars, int seed) {
  static const char* kChars[] = {"天", "地", "玄", "黄", "宇", "宙", "洪", "荒", "日", "月", "盈", "昃",
                                 "辰", "宿", "列", "张", "寒", "来", "暑", "往", "，", "。"};
  std::string s;
  s.reserve(static_cast<size_t>(chars) * 3 + chars / 50);
  for (int i = 0; i < chars; ++i) {
    s += kChars[(i * 7 + seed) % 22];
    if (i % 60 == 59) s += "\n";
  }
  return s;
}

struct Novel {
  std::string id;
  std::vector<std::string> chapter_ids;  // in reading order
};

// A novel of `chapters` chapters of `chars` Chinese characters each, with a short summary, in one
// volume, written through the store before the server starts. Exits the program on failure.
inline Novel MakeNovel(filestore::FileStore& fs, const std::string& title, int chapters, int chars) {
  Novel out;
  filestore::Novel n;
  n.title = title;
  if (auto st = filestore::CreateNovel(fs, n); !st) {
    std::fprintf(stderr, "create novel: %s\n", st.error().message.c_str());
    std::exit(1);
  }
  out.id = n.id;
  filestore::ChapterAppender appender(fs, n.id);
  std::vector<filestore::Chapter> run;
  for (int i = 0; i < chapters; ++i) {
    filestore::Chapter ch;
    ch.novel_id = n.id;
    ch.title = "第" + std::to_string(i + 1) + "章";
    ch.content = ChapterText(chars, i);
    ch.word_count = filestore::CountWords(ch.content);
    ch.summary = "本章概要";
    ch.status = "draft";
    ch.index = i + 1;
    run.push_back(std::move(ch));
    if (run.size() == 256 || i + 1 == chapters) {
      util::Status error;
      if (appender.AddRun(run, error) != run.size()) {
        std::fprintf(stderr, "create chapters: %s\n", error ? "short run" : error.error().message.c_str());
        std::exit(1);
      }
      for (const auto& c : run) out.chapter_ids.push_back(c.id);
      run.clear();
    }
  }
  return out;
}

// The TCP port the process listens on, 0 while it listens on none (or has gone). A server started
// with PORT=0 binds a free port of the system's choosing itself, which no other program can take
// between the choice and the bind, as it can a port picked beforehand.
inline uint16_t ListeningPort(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> inodes;
  if (DIR* d = ::opendir((proc + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      char link[256];
      ssize_t n = ::readlink((proc + "/fd/" + e->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      std::string target(link, static_cast<size_t>(n));
      if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
    }
    ::closedir(d);
  }
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream f(proc + table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A") continue;  // listening
      for (const auto& i : inodes) {
        if (i == inode) return static_cast<uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
      }
    }
  }
  return 0;
}

// The resident memory of a process in KB (0 when it cannot be read).
inline long ResidentKB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// One HTTP/1.1 connection to 127.0.0.1 kept alive across requests; reconnects when the server
// closed it.
class Connection {
 public:
  explicit Connection(uint16_t port) : port_(port) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the request and gives the status (0 when nothing came back); the body goes to `body`.
  int Request(const std::string& method, const std::string& path, const std::string& payload = "",
              std::string* body = nullptr) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !Open()) return 0;
      std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if (!payload.empty() || method == "PUT" || method == "POST") {
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
      }
      req += "\r\n";
      req += payload;
      if (!WriteAll(req)) {
        Close();
        continue;
      }
      int status = ReadAnswer(body);
      if (status > 0) return status;
      Close();
    }
    return 0;
  }

 private:
  bool Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    buf_.clear();
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool WriteAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Reads one answer with a Content-Length (or a chunked one); gives its status, 0 on failure.
  int ReadAnswer(std::string* body) {
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    int status = std::atoi(head.c_str() + 9);
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool close_after = lower.find("connection: close") != std::string::npos;
    size_t cl = lower.find("content-length:");
    if (cl != std::string::npos) {
      size_t len = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      while (buf_.size() < len) {
        if (!Fill()) return 0;
      }
      if (body) body->assign(buf_, 0, len);
      buf_.erase(0, len);
    } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      if (body) body->clear();
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return 0;
        }
        size_t n = std::strtoul(buf_.c_str(), nullptr, 16);
        while (buf_.size() < eol + 2 + n + 2) {
          if (!Fill()) return 0;
        }
        if (body) body->append(buf_, eol + 2, n);
        buf_.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
    }
    if (close_after) Close();
    return status;
  }

  uint16_t port_;
  int fd_ = -1;
  std::string buf_;
};

// The built server (beside this program, or the program `binary` names) as a child process over
// the home; stopped with SIGTERM when the object goes.
class Server {
 public:
  explicit Server(const Home& home, std::string binary = "") {
    static int started = 0;
    log_path_ = home.home + "/server-" + std::to_string(++started) + ".log";
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
    std::string bin = binary.empty() ? self.substr(0, self.rfind('/')) + "/quillory-server" : std::move(binary);
    std::vector<std::string> env = {"HOME=" + home.home, "PORT=0",
                                    "USER_SERVICE_URL=http://127.0.0.1:9"};
    for (const char* keep : {"PATH", "TZ", "LANG"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> envp;
      for (auto& s : env) envp.push_back(s.data());
      envp.push_back(nullptr);
      FILE* f = std::fopen(log_path_.c_str(), "w");
      if (f) {
        ::dup2(::fileno(f), 1);
        ::dup2(::fileno(f), 2);
      }
      (void)!::chdir(home.home.c_str());
      char* argv[] = {bin.data(), nullptr};
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    for (int i = 0; i < 400 && port_ == 0; ++i) {
      port_ = ListeningPort(pid_);
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    Connection probe(port_);
    for (int i = 0; i < 200 && port_ != 0; ++i) {
      if (probe.Request("GET", "/health") == 200) {
        ok_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ok_) std::fprintf(stderr, "the server did not answer (binary %s, log %s)\n", bin.c_str(), log_path_.c_str());
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
  std::string log_path_;
};

}  // namespace bench_server
