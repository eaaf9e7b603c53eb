#pragma once
// Whole-file reads and writes. Every write goes to a temporary file in the
// target's folder that is then renamed over the target, so a reader or a crash
// never sees half a file.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Writes data as the whole file at path with the given mode (also when the file
// existed with another mode). The folder must exist.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
// Reads the whole file. A missing file fails with IsNotExist().
Result<std::string> ReadFile(const std::string& path);
// True when the path's status can be read (file or folder).
bool PathExists(const std::string& path);
bool IsDir(const std::string& path);
// Creates the folder with its missing parents (mode 0755); none when it exists.
Status MakeDirs(const std::string& path, mode_t mode = 0755);

}  // namespace util
