#pragma once
// The desktop front end's built pages, served for every path that no route
// takes, from a folder found once at start.
#include <optional>
#include <string>

#include "http/router.h"

namespace web {

// Finds the front end's folder and, when it exists, installs the handler for
// unmatched paths over it; otherwise logs that static serving is off and
// installs nothing.
void SetupStaticFiles(http::Engine& engine);

// The folder to serve, first match wins: P/"dist" and P/"app"/"dist" where P is
// the folder above the executable's folder (each when it is a folder), else
// "frontend"/"dist" beside a working folder named "backend", else
// "frontend"/"dist" in the working folder. `exe_path` is the executable's path
// when known; `working_dir` the working folder ("." when unknown).
std::string resolveElectronDist(const std::optional<std::string>& exe_path, const std::string& working_dir);
// The same with the process's own executable path and working folder.
std::string resolveElectronDist();

// The handler for unmatched paths over `folder`: a JSON 404 under "/api/", the
// named file when it is a regular file inside the folder, else "index.html".
http::Handler serveStaticFiles(const std::string& folder);

// The content type for a file name by the extension of its last element;
// "application/octet-stream" when unknown.
std::string ContentTypeFor(const std::string& name);

}  // namespace web
