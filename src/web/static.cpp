/*
 * Serves the front end's built files to requests that no route matched. SetupStaticFiles picks the
 * folder once and installs the handler only if that folder exists. For each request the handler
 * turns the path into a relative name and reads it through readInside, which keeps reads within
 * the folder; when that fails for whatever reason, it answers with index.html instead. Content
 * types come from a table built at first use and only read afterwards.
 */
#include "web/static.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "middleware/origin.h"
#include "util/error.h"
#include "util/fileio.h"
#include "util/json.h"
#include "util/log.h"

namespace web {

namespace fs = std::filesystem;

namespace {

// Works on the text alone: ".." is folded without asking the file system, so symbolic links are
// not followed. The root keeps its slash, and an empty path becomes ".".
std::string cleanPath(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string baseName(const std::string& path) {
  std::string s = path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto pos = s.rfind('/');
  return pos == std::string::npos ? s : s.substr(pos + 1);
}

std::optional<std::string> executablePath() {
  std::error_code ec;
  // On Linux this link names the running executable; where it cannot be read, the folder is looked
  // for from the working folder alone.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p.string();
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The built-in table of common web types; the system's MIME type files add
// the extensions it does not name.
const std::map<std::string, std::string>& mimeTable() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // const table then needs no lock.
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
    };
    for (const char* file : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                             "/etc/httpd/conf/mime.types"}) {
      // A file that does not exist simply yields no lines.
      std::ifstream in(file);
      std::string line;
      while (std::getline(in, line)) {
        auto hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string type, ext;
        // A line holds a type and then its extensions without dots; blank and comment-only lines
        // stop here.
        if (!(fields >> type)) continue;
        if (type.rfind("text/", 0) == 0 && type.find("charset") == std::string::npos)
          type += "; charset=utf-8";
        while (fields >> ext) t.emplace("." + lower(ext), type);  // earlier entries win
      }
    }
    return t;
  }();
  return table;
}

// A clean relative name: elements separated by "/", none empty, "." or "..".
bool cleanRelative(const std::string& name) {
  // A NUL would end the name early once it is passed on as a C string, so the name opened would
  // differ from the one checked.
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    std::string_view elem(name.data() + start, (end == std::string::npos ? name.size() : end) - start);
    // The empty test also refuses a leading, trailing or doubled slash, as in "/a", "a/" and
    // "a//b".
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Reads a regular file of the folder by a clean relative name; a name that
// leads out of the folder (also through a symbolic link) fails like a missing
// file.
util::Result<std::string> readInside(const std::string& folder, const std::string& name) {
  if (!cleanRelative(name)) return util::Fail("invalid name: " + name);
  char root_buf[PATH_MAX];
  // The folder is resolved too, since it may be relative or reached through a link; otherwise the
  // prefix test below would compare unlike paths.
  if (!realpath(folder.c_str(), root_buf)) return util::Fail(util::Error::Sys("open", folder, errno));
  std::string root = root_buf;
  std::string joined = folder + "/" + name;
  char real_buf[PATH_MAX];
  if (!realpath(joined.c_str(), real_buf)) return util::Fail(util::Error::Sys("open", joined, errno));
  std::string real = real_buf;
  // The closing slash keeps a sibling out: without it "/srv/dist-old/x" would pass for the root
  // "/srv/dist".
  std::string prefix = root == "/" ? root : root + "/";
  if (real.compare(0, prefix.size(), prefix) != 0) return util::Fail("outside the folder: " + name);
  struct stat st;
  if (stat(real.c_str(), &st) != 0) return util::Fail(util::Error::Sys("stat", real, errno));
  // Folders are refused as well, so a request for one ends up with index.html.
  if (!S_ISREG(st.st_mode)) return util::Fail("not a file: " + name);
  return util::ReadFile(real);
}

}  // namespace

std::string ContentTypeFor(const std::string& name) {
  // Taking the last element first keeps a dot in a folder name from counting: "v1.2/readme" has no
  // extension.
  std::string last = baseName(name);
  auto dot = last.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  const auto& table = mimeTable();
  auto it = table.find(lower(last.substr(dot)));
  return it == table.end() ? "application/octet-stream" : it->second;
}

std::string resolveElectronDist(const std::optional<std::string>& exe_path, const std::string& working_dir) {
  std::error_code ec;
  if (exe_path && !exe_path->empty()) {
    fs::path exe_dir = fs::path(*exe_path).parent_path();
    std::string in_parent = cleanPath(exe_dir / ".." / "dist");
    // With ec passed, a path that cannot be examined counts as no folder instead of throwing. For
    // "/opt/q/bin/server" the two candidates are "/opt/q/dist" and "/opt/q/app/dist".
    if (fs::is_directory(in_parent, ec)) return in_parent;
    std::string in_app = cleanPath(exe_dir / ".." / "app" / "dist");
    if (fs::is_directory(in_app, ec)) return in_app;
  }
  std::string wd = working_dir.empty() ? "." : working_dir;
  // "/src/backend" gives "/src/frontend/dist". Neither fallback is checked for existence; that is
  // left to the caller.
  if (baseName(cleanPath(wd)) == "backend") return cleanPath(fs::path(wd) / ".." / "frontend" / "dist");
  return cleanPath(fs::path(wd) / "frontend" / "dist");
}

std::string resolveElectronDist() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return resolveElectronDist(executablePath(), ec ? std::string(".") : cwd.string());
}

http::Handler serveStaticFiles(const std::string& folder) {
  // The folder is captured by value because the handler outlives the caller's string.
  return [folder](http::Context& ctx) {
    const std::string& path = ctx.Path();
    // An unknown API path must not receive the HTML page with status 200. "/api" without the
    // closing slash is not caught here.
    if (path.rfind("/api/", 0) == 0) {
      util::json::Ordered body = {{"code", 404}, {"message", "not found"}};
      ctx.JSON(404, util::json::Dump(body));
      return;
    }
    // Only the back end itself and trusted pages may frame the front end.
    ctx.SetHeader("Content-Security-Policy", middleware::FrameAncestorsPolicy());
    // Browsers that know the policy's frame-ancestors ignore this header; it serves those that do
    // not. Both are set before a file is chosen, so the 500 answer carries them too.
    ctx.SetHeader("X-Frame-Options", "SAMEORIGIN");
    // Just one slash is removed: "//x" becomes "/x", which readInside refuses, and index.html is
    // sent.
    std::string name = path.empty() || path[0] != '/' ? path : path.substr(1);
    if (name.empty()) name = "index.html";
    if (auto data = readInside(folder, name)) {
      ctx.Data(200, ContentTypeFor(name), std::move(*data));
      return;
    }
    if (auto index = readInside(folder, "index.html")) {
      ctx.Data(200, "text/html; charset=utf-8", std::move(*index));
      return;
    }
    ctx.String(500, "index.html not found");
  };
}

void SetupStaticFiles(http::Engine& engine) {
  std::string folder = resolveElectronDist();
  std::error_code ec;
  // Tested only during this call, so a folder created later is not picked up by itself.
  if (!fs::is_directory(folder, ec)) {
    util::Logf("[electron] frontend dist not found at {}, static file serving disabled", folder);
    return;
  }
  engine.NoRoute(serveStaticFiles(folder));
  util::Logf("[electron] serving static files from {}", folder);
}

}  // namespace web
