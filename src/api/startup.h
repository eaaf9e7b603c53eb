#pragma once
// Process start-up: the data-folder choice, the application object (store, sign-in session,
// semantic indexes, the engine's services), the router, and the server on its port.
#include <memory>
#include <string>

#include "api/app.h"
#include "http/router.h"
#include "util/error.h"
#include "util/folder_lock.h"

namespace api {

// The data folder: the one named in the last-data-path file when it holds "config.json", else
// <home>/Documents/Quillory (created when missing), else "data" when that cannot be created; with
// its lock held. The locks of both folders of a recorded data-folder move are taken before the move
// is settled (the one that is not chosen goes again once it is). A folder that another server
// holds ends it, having changed nothing: the failure names the folder
// (util::FolderLock::IsBusy).
struct DataFolder {
  std::string path;
  util::FolderLock lock;
};
util::Result<DataFolder> TakeDataFolder();

struct PreparedApp {
  std::unique_ptr<App> app;
  // Serves `app`: it must go before the application.
  std::unique_ptr<http::Engine> engine;
};

// Everything before listening. A failure gives the fatal line's text.
util::Result<PreparedApp> Prepare(const StartupSettings& settings);

// The whole start-up; serves until the process is terminated. Gives 1 after a fatal line.
int Run();

}  // namespace api
