#pragma once
// Changing the data folder while the system runs: by copying it (the old
// folder stays as it was) or by moving its entries. Either way the store works
// on the new folder at once, "config.json" there names it, and the
// last-data-path file makes the next start open it.
#include <string>

#include "filestore/store.h"
#include "util/error.h"

namespace filestore {

// Copies the data folder into the new one. A path naming the current folder (in any spelling)
// changes nothing; a folder inside the current one is refused.
util::Status SetDataPathWithMigration(FileStore& fs, const std::string& new_path);
// Renames the entries of the data folder into the new one; a failure part-way puts the entries
// already moved back.
util::Status SetDataPath(FileStore& fs, const std::string& new_path);
// Copies one file whole through a temporary file renamed over the destination, which gets the
// source's permission bits (also when it existed).
util::Status copyFile(const std::string& src, const std::string& dst);

}  // namespace filestore
