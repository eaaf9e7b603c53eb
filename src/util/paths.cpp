/*
 * Cleans and joins paths purely as text, asks the file system what a path is, and makes and reads
 * back temporary file names. JoinPath glues its parts and hands the result to CleanPath unless it
 * is clean already; CleanPath rebuilds a path element by element. TempPathBeside and ReadTempName
 * share one name form, so a change to either must be matched in the other.
 */
#include "util/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace util {

namespace {

constexpr std::string_view kTempMarker = ".quillory";

// True when CleanPath gives the path back as it is: "/" or names (none empty, "." or "..")
// joined by single slashes, without a trailing one.
bool IsCleanPath(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  size_t i = path[0] == '/' ? 1 : 0;
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    // False here only sends CleanPath down its full walk; "../a" comes out of that unchanged.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (j == path.size()) return true;
    i = j + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (IsCleanPath(path)) return std::string(path);
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // A ".." cancels the name before it; with none left it is kept in a relative path and
      // dropped at the root: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (auto p : parts) size += p.size() + 1;
  std::string joined;
  joined.reserve(size);
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  // Nothing but empty parts stays empty; CleanPath would turn it into ".".
  if (joined.empty()) return "";
  if (IsCleanPath(joined)) return joined;
  return CleanPath(joined);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a dangling one counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string TempPathBeside(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  size_t slash = path.rfind('/');
  std::string dir = DirOf(path);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
         std::string(kTempMarker);
}

TempName ReadTempName(std::string_view name) {
  TempName out;
  bool marked = name.ends_with(kTempMarker);
  std::string_view rest = marked ? name.substr(0, name.size() - kTempMarker.size()) : name;
  if (rest.size() < 2 || rest[0] != '.') return out;
  // The last ".tmp-" counts, so the target may contain one itself; an index of at least 2 leaves
  // it one character or more.
  const size_t at = rest.rfind(".tmp-");
  if (at == std::string_view::npos || at < 2) return out;
  // "<pid>-<n>": two runs of digits, the process id without a leading zero and not too long.
  std::string_view digits = rest.substr(at + 5);
  const size_t dash = digits.find('-');
  // At most nine digits keep the pid within even a 32-bit long.
  if (dash == std::string_view::npos || dash == 0 || dash > 9 || dash + 1 == digits.size() ||
      digits[0] == '0') {
    return out;
  }
  long pid = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i == dash) continue;
    // A second dash is refused here too.
    if (digits[i] < '0' || digits[i] > '9') return out;
    if (i < dash) pid = pid * 10 + (digits[i] - '0');
  }
  out.form = marked ? TempName::Form::kMarked : TempName::Form::kUnmarked;
  out.pid = pid;
  // A view into the caller's text, valid only as long as that text lives.
  out.target = rest.substr(1, at - 1);
  return out;
}

}  // namespace util
