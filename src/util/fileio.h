#pragma once
// Whole-file reads and writes. Every write goes to a temporary file in the
// target's folder that is then renamed over the target, so a reader or a crash
// never sees half a file.
#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Writes data as the whole file at path with the given mode (also when the file
// existed with another mode). The folder must exist. The file is synced to disk
// before the rename and its folder after it, so the write survives a power loss.
// With `status_left`, the file is dated just below the file system's time of the write (a
// time no later write can give it, so a later change by anyone shows in its
// modification time, also within one tick of the clock), and *status_left is set to its
// status after the rename (st_ino 0 when that is not known).
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                       struct stat* status_left = nullptr);

// While one lives on a thread, that thread's WriteFileAtomic calls leave syncing to
// the caller, who writes many files and then syncs them at once (SyncFileSystemOf).
class DeferSyncScope {
 public:
  DeferSyncScope();
  ~DeferSyncScope();
  DeferSyncScope(const DeferSyncScope&) = delete;
  DeferSyncScope& operator=(const DeferSyncScope&) = delete;
};
// Flushes everything written to the file system that holds path.
Status SyncFileSystemOf(const std::string& path);
// Reads the whole file. A missing file fails with IsNotExist().
Result<std::string> ReadFile(const std::string& path);
// True when the path's status can be read (file or folder).
bool PathExists(const std::string& path);
bool IsDir(const std::string& path);
// Joins path elements with "/" and cleans the result lexically: repeated
// separators, "." elements and "x/.." pairs are removed, no trailing separator.
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string CleanPath(std::string_view path);
// Creates the folder with its missing parents (mode 0755); none when it exists.
Status MakeDirs(const std::string& path, mode_t mode = 0755);

}  // namespace util
