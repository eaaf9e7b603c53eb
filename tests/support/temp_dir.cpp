#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace testing_support {

namespace {

// Removes a folder with all it holds, its own rights given back first.
void RemoveFolder(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  // Folders inside that a test made unreadable are given their rights back on the way.
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path, ec);
}

// The folders made by MakeDirs for the life of the test program: removed when it exits (by the
// process that made them: a child forked from it leaves them).
class KeptFolders {
 public:
  static KeptFolders& Get() {
    static auto* kept = new KeptFolders();
    return *kept;
  }
  void Add(std::string path) {
    std::lock_guard<std::mutex> g(mu_);
    if (paths_.empty()) std::atexit([] { Get().RemoveAll(); });
    paths_.push_back(std::move(path));
  }

 private:
  KeptFolders() : owner_(::getpid()) {}
  void RemoveAll() {
    if (::getpid() != owner_) return;
    std::vector<std::string> paths;
    {
      std::lock_guard<std::mutex> g(mu_);
      paths.swap(paths_);
    }
    for (const auto& p : paths) RemoveFolder(p);
  }

  std::mutex mu_;
  const pid_t owner_;
  std::vector<std::string> paths_;
};

std::string NewTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  return std::string(buf.data());
}

}  // namespace

std::string MakeTempDir(const std::string& prefix) {
  std::string path = NewTempDir(prefix);
  KeptFolders::Get().Add(path);
  return path;
}

TempDir::TempDir(const std::string& prefix) : path_(NewTempDir(prefix)) {}

TempDir::~TempDir() { RemoveFolder(path_); }

}  // namespace testing_support
