#pragma once
// Making folders and removing files and trees, so that what they do lasts: each syncs the folder
// that holds what it made or removed (or leaves that to a FolderSyncs collector it is handed).
#include <sys/types.h>

#include <string>

#include "util/error.h"
#include "util/folder_sync.h"

namespace util {

// Creates the folder with its missing parents (mode 0755); none when it exists. The folder that
// holds each new one is synced, so a new folder lasts as a whole-file write does.
Status MakeDirs(const std::string& path, mode_t mode = 0755);
// MakeDirs whose syncs `syncs` makes: the folder that holds each folder made is given to it, and
// its Sync makes the new entries last.
Status MakeDirs(const std::string& path, FolderSyncs& syncs, mode_t mode = 0755);

// Removals that last: each syncs the folder that held what it removed before it returns, so that
// a power cut cannot bring the file back. Every removal of a record goes through one of them
// (temporary files excepted: a leftover one is removed at the next start).
// Removes the file (not a folder); a missing file fails with IsNotExist() and syncs nothing. The
// file is renamed aside and removed once the folder's sync holds: when that sync fails, the file
// is put back before the failure is given, so that a removal that fails has removed nothing.
Status RemoveFile(const std::string& path);
// Removes the file or folder with all that it holds; a missing one is success (nothing synced).
// A symbolic link in the tree, the path's own last element included, is removed itself, never
// followed: what it points to stays.
Status RemoveTree(const std::string& path);
// The same for the entry `name` of the open folder `dir_fd` (at `dir_path`, which names it in
// errors), which is synced.
Status RemoveTreeAt(int dir_fd, const std::string& name, const std::string& dir_path);

}  // namespace util
