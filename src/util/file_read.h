#pragma once
// Whole-file reads.
#include <sys/stat.h>

#include <string>

#include "util/error.h"

namespace util {

// Reads the whole file. A missing file fails with IsNotExist().
Result<std::string> ReadFile(const std::string& path);
// Reads the rest of an open file (from its offset) whole, with the status fstat gave of it; `path`
// names it in errors.
Result<std::string> ReadOpenFile(int fd, const std::string& path, const struct stat& st);

}  // namespace util
