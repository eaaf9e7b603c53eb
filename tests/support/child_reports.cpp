#include "support/child_reports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// The leak sanitizer's check, present only in a build with it.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace testing_support {

namespace {

namespace fs = std::filesystem;

// The options variables of the sanitizers; each reads its log path from its own.
constexpr const char* kOptionVars[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};
// Read by the sanitizer builds' start code (cmake/sanitizer_defaults.cpp).
constexpr const char* kLeakCheckOnTerm = "QUILLORY_LEAK_CHECK_ON_TERM";

// The sanitizers' log files are named "<log_path>.<pid>"; a forked child's stderr "stderr.<pid>".
constexpr const char* kReportPrefix = "report";
constexpr const char* kStderrPrefix = "stderr.";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What a sanitizer writes into a stream it shares with the program's own output.
bool HasReport(const std::string& text) {
  return text.find("Sanitizer") != std::string::npos || text.find(" runtime error: ") != std::string::npos;
}

}  // namespace

ChildReports::ChildReports() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillory-child-reports-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a folder for the child's reports: " << std::strerror(errno);
    return;
  }
  dir_ = templ;
}

ChildReports::~ChildReports() {
  // A folder with reports stays for a look (Check named it); an empty one goes.
  if (!dir_.empty() && Reports().empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::vector<std::string> ChildReports::Environment() const {
  std::map<std::string, std::string> env;
  AddTo(env);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

void ChildReports::AddTo(std::map<std::string, std::string>& env) const {
  const std::string log = "log_path=" + dir_ + "/" + kReportPrefix;
  for (const char* name : kOptionVars) {
    std::string options;
    if (auto it = env.find(name); it != env.end()) {
      options = it->second;
    } else if (const char* own = std::getenv(name)) {
      options = own;
    }
    env[name] = options.empty() ? log : options + ":" + log;
  }
  env[kLeakCheckOnTerm] = "1";
}

void ChildReports::InChild() const {
  // Only calls that are safe between fork and exec: the child of a threaded process.
  char path[4096];
  size_t n = dir_.copy(path, sizeof path - 32);
  path[n++] = '/';
  for (const char* c = kStderrPrefix; *c != '\0'; ++c) path[n++] = *c;
  char digits[16];
  int d = 0;
  for (pid_t pid = ::getpid(); pid > 0 && d < 16; pid /= 10) digits[d++] = static_cast<char>('0' + pid % 10);
  while (d > 0) path[n++] = digits[--d];
  path[n] = '\0';
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::dup2(fd, 2);
  ::close(fd);
}

std::string ChildReports::Reports() const {
  std::string out;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool report = name.rfind(kReportPrefix, 0) == 0;
    if (!report && name.rfind(kStderrPrefix, 0) != 0) continue;
    std::string text = Slurp(it->path());
    if (text.empty() || (!report && !HasReport(text))) continue;
    out += "--- " + it->path().string() + "\n" + text;
    if (out.back() != '\n') out += '\n';
  }
  return out;
}

void ChildReports::Check() const {
  if (std::string reports = Reports(); !reports.empty()) {
    ADD_FAILURE() << "a child process reported a fault:\n" << reports;
  }
}

void EndChild(int code) {
  if (__lsan_do_recoverable_leak_check) __lsan_do_recoverable_leak_check();
  ::_exit(code);
}

int EndProgram(pid_t pid) {
  int status = 0;
  ::kill(pid, SIGTERM);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace testing_support
