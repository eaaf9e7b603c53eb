#include "api/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ai/prompts/manager.h"
#include "api/memory.h"
#include "api/router.h"
#include "filestore/datapath.h"
#include "filestore/store.h"
#include "http/server.h"
#include "logging/logger.h"
#include "middleware/origin.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/open_files.h"

namespace api {

namespace {

bool SameFolder(const std::string& a, const std::string& b) {
  std::error_code ec;
  return a == b || (std::filesystem::equivalent(a, b, ec) && !ec);
}

// A folder's name in double quotes, its control characters, quotes and backslashes escaped, so
// that a name with a line feed or trailing spaces stays on one line and shows what it holds.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Why the recorded folder cannot be taken: it is not there (a drive that is not mounted), it holds
// no "config.json", or it cannot be looked into.
std::string WhyNotTaken(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "it does not exist";
    return std::string("it cannot be read: ") + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (::stat((folder + "/config.json").c_str(), &st) != 0 && errno != ENOENT && errno != ENOTDIR)
    return std::string("its config.json cannot be read: ") + std::strerror(errno);
  return "it holds no config.json";
}

// The folder chosen by the last-data-path file (`last`, or the file itself when empty), else the
// default one. A recorded folder that is not taken is logged with the reason, so that a library on
// a drive that is not mounted does not seem gone without a word.
std::string ChooseDataPath(std::string last) {
  if (last.empty()) last = filestore::FileStore::LoadLastDataPath();
  if (!last.empty()) {
    struct stat st;
    if (::stat((last + "/config.json").c_str(), &st) == 0) {
      util::Logf("Found previous data directory: {}", last);
      return last;
    }
  }
  const char* home_env = std::getenv("HOME");
  std::string home = home_env && *home_env ? std::string(home_env) : std::string(1, '.');
  std::string folder = util::JoinPath({home, "Documents", "Quillory"});
  if (!last.empty() && !SameFolder(last, folder)) {
    util::Logf("Previous data directory {} not used: {}", Quoted(last), WhyNotTaken(last));
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    if (!util::MakeDirs(folder, 0755)) return "data";
  }
  return folder;
}

}  // namespace

util::Result<DataFolder> TakeDataFolder() {
  // A data-folder move that was cut short is finished or undone first, with both of its folders
  // held (one that is not there holds nothing yet).
  std::vector<util::FolderLock> held;
  for (const auto& folder : filestore::RecordedMoveFolders()) {
    if (!util::IsDir(folder) || (!held.empty() && SameFolder(held.front().Folder(), folder))) continue;
    auto lock = util::FolderLock::Take(folder);
    if (!lock) return util::Fail(lock.error());
    held.push_back(std::move(*lock));
  }
  DataFolder chosen;
  chosen.path = ChooseDataPath(filestore::SettleDataFolderMove());
  for (auto& lock : held) {
    if (SameFolder(lock.Folder(), chosen.path)) chosen.lock = std::move(lock);
  }
  // The folder that a settled move left is let go, as a data-folder change lets its old one go.
  for (auto& lock : held) lock.ReleaseAndRemove();
  if (!chosen.lock.Held()) {
    if (auto st = util::MakeDirs(chosen.path, 0755); !st)
      return util::Fail(st.error().Wrap("failed to create data directory"));
    auto lock = util::FolderLock::Take(chosen.path);
    if (!lock) return util::Fail(lock.error());
    chosen.lock = std::move(*lock);
  }
  return chosen;
}

util::Result<PreparedApp> Prepare(const StartupSettings& settings) {
  PreparedApp prepared;
  auto folder = TakeDataFolder();
  if (!folder) {
    if (util::FolderLock::IsBusy(folder.error()))
      return util::Fail("Failed to start server: " + folder.error().message);
    return util::Fail("Failed to initialize file store: " + folder.error().message);
  }
  auto store = filestore::FileStore::Open(folder->path, std::move(folder->lock));
  if (!store) return util::Fail("Failed to initialize file store: " + store.error().message);
  std::string data_path = (*store)->GetDataPath();
  filestore::FileStore::SaveLastDataPath(data_path);
  util::Logf("Data directory: {}", data_path);
  prepared.app = App::Open(settings, std::move(*store));
  middleware::SetServerAddress(settings.host);
  middleware::SetTrustedOrigins(settings.trusted_origins);
  prepared.engine = NewRouter(*prepared.app);
  logging::Print("[VectorStore] 全局管理器初始化成功");
  if (auto st = ai::prompts::InitDefaultManagerFromEmbed(); !st) {
    util::Logf("Warning: Failed to initialize template manager: {}", st.error().message);
  }
  return prepared;
}

int Run() {
  LimitAllocatorRetention();
  StartupSettings settings = SettingsFromEnvironment();
  auto app = Prepare(settings);
  if (!app) {
    util::LogLine(app.error().message);
    return 1;
  }
  util::Logf("Open file limit: {}", util::RaiseOpenFileLimit());
  uint16_t port = 0;
  const std::string& p = settings.port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  const bool valid = ec == std::errc() && end == p.data() + p.size();
  // With PORT 0 the system gives a free port: the start line names that one, once it is bound.
  const bool any_port = valid && port == 0;
  if (!any_port) util::Logf("Server starting on port {}...", p);
  if (!valid) {
    util::Logf("Failed to start server: listen tcp: address {}: invalid port", p);
    return 1;
  }
  http::ServerOptions options;
  options.address = settings.host;
  options.port = port;
  http::Server server(*app->engine, options);
  if (auto st = server.Start(); !st) {
    if (any_port) util::Logf("Server starting on port {}...", p);
    util::Logf("Failed to start server: {}", st.error().message);
    return 1;
  }
  if (any_port) util::Logf("Server starting on port {}...", server.Port());
  server.Wait();
  server.Stop();
  app->app->Stop();
  return 0;
}

}  // namespace api
