#pragma once
// The one object through which the whole system reads and writes the data
// folder: the data-folder path, the configuration held in memory with its
// reader-writer lock, and one mutex per novel around compound changes.
//
// Record operations (novels, volumes, chapters, ...) are free functions of this
// namespace in their own files, taking the store as their first argument.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "filestore/config.h"
#include "util/error.h"

namespace filestore {

class FileStore {
 public:
  // The process-wide store: the first call builds it on the given folder; later calls give the
  // first store whatever folder they name (an error when the first call failed).
  static util::Result<FileStore*> Init(const std::string& data_path);
  static FileStore* Global();
  // A store of its own, outside the process-wide one (tests, tools).
  static util::Result<std::unique_ptr<FileStore>> Open(const std::string& data_path);

  // ---- configuration ----
  // A copy of the whole configuration, taken under the read lock.
  AppConfig GetConfig() const;
  // Runs fn on the live configuration under the read lock.
  void ReadConfig(const std::function<void(const AppConfig&)>& fn) const;
  // Changes the configuration under the write lock and saves it. When fn fails or the save fails,
  // the configuration in memory is put back as it was and the error is given.
  util::Status UpdateConfig(const std::function<util::Status(AppConfig&)>& fn);
  // Writes the configuration as it is in memory.
  util::Status SaveConfig();

  // ---- paths ----
  std::string GetDataPath() const;
  std::string GetNovelsPath() const;
  std::string GetNovelPath(std::string_view novel_id) const;
  // Paths built from a data folder the caller already holds (under the write lock).
  static std::string NovelsPathIn(const std::string& data_path);
  static std::string NovelPathIn(const std::string& data_path, std::string_view novel_id);

  // An id may stand in a path only when it is a single plain component: not empty, without "/"
  // or "\", not "." or "..", and no longer than a file name may be. A longer id names nothing.
  static constexpr size_t kMaxIDBytes = 255;
  static bool ValidID(std::string_view id);

  // ---- per-novel lock ----
  std::mutex& NovelLock(const std::string& novel_id);
  // Runs op under the novel's mutex and gives its status. The mutex is not re-entrant.
  util::Status WithNovelLock(const std::string& novel_id, const std::function<util::Status()>& op);
  template <class T>
  util::Result<T> WithNovelLockResult(const std::string& novel_id, const std::function<util::Result<T>()>& op) {
    std::lock_guard<std::mutex> g(NovelLock(novel_id));
    return op();
  }
  bool HasNovelLock(const std::string& novel_id) const;

  // ---- style notes ----
  util::Result<std::string> GetStyleFeatures(const std::string& novel_id) const;
  util::Status SaveStyleFeatures(const std::string& novel_id, std::string_view text) const;

  // ---- last data path ----
  static std::string LastDataPathFile();
  static void SaveLastDataPath(const std::string& path);
  static std::string LoadLastDataPath();

  // ---- for the data-folder change: the write lock and the unlocked state ----
  std::shared_mutex& Mutex() const { return mu_; }
  // Caller holds Mutex() exclusively.
  const std::string& DataPathLocked() const { return data_path_; }
  void SetDataPathLocked(std::string p) { data_path_ = std::move(p); }
  AppConfig& ConfigLocked() { return config_; }
  util::Status SaveConfigLocked() const;  // saveConfig: caller holds the write lock

 private:
  FileStore() = default;
  static util::Result<std::unique_ptr<FileStore>> Build(const std::string& data_path);
  util::Status LoadConfigLocked();  // loadConfig

  mutable std::shared_mutex mu_;
  std::string data_path_;
  AppConfig config_;
  mutable std::mutex novel_lock_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> novel_locks_;
};

// Removes the temporary files that interrupted whole-file writes of processes no longer running
// left anywhere in the data folder (".content.md.tmp-<pid>-<n>" and the like). Opening a store
// does it.
void RemoveTempFilesOfDeadWriters(const std::string& data_path);

}  // namespace filestore
