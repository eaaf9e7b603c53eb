#pragma once
// Folders read and emptied without following a symbolic link: a folder is opened by its name in
// the folder that holds it (O_NOFOLLOW), and an entry is taken for what it is itself (lstat), so
// that a link put where a folder is expected is seen as a link, never as what it points to.
#include <sys/types.h>

#include <string>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace util {

enum class EntryKind { kNone, kFile, kFolder, kLink, kOther };

struct FolderEntry {
  std::string name;
  EntryKind kind;  // what the entry is itself (a link is kLink)
};

// Opens the folder at the path for reading; a link as its last element is not followed (the
// descriptor is then invalid, errno ELOOP or ENOTDIR), nor is anything that is no folder opened.
UniqueFd OpenFolder(const std::string& path);
// The same for the folder `name` in the open folder `dir_fd`.
UniqueFd OpenFolderAt(int dir_fd, const std::string& name);

// The entries of the open folder, without "." and "..", in the order the folder gives them;
// `path` names it in errors.
Result<std::vector<FolderEntry>> ReadFolder(int dir_fd, const std::string& path);

// What the entry `name` of the open folder is itself: kNone when there is none (also when a
// folder on the way is none). A status that cannot be taken otherwise is a failure (the entry may
// be there).
Result<EntryKind> EntryAt(int dir_fd, const std::string& name);
// The same of the entry at the path (its folders on the way followed as the path names them).
Result<EntryKind> EntryAt(const std::string& path);

// Removes the empty folder `name` of the open folder (a folder that holds anything stays, with
// a failure); a missing one is success. The removal is not synced.
Status RemoveEmptyFolderAt(int dir_fd, const std::string& name);

// Makes an empty file at the path when there is none (mode as given); a file that is there is
// left as it is, and a link there is not followed (a failure). Not synced: a power cut may take it.
Status CreateEmptyFile(const std::string& path, mode_t mode = 0644);

}  // namespace util
