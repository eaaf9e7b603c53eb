#pragma once
// Changing the data folder while the system runs: by copying it (the old
// folder stays as it was) or by moving its entries. Either way the store works
// on the new folder at once, "config.json" there names it, and the
// last-data-path file makes the next start open it. Both take the new folder's
// lock (util::FolderLock) before they copy or move anything: a folder that another
// server holds is refused with its error (util::FolderLock::IsBusy), nothing
// written there. The store holds the new folder's lock from the switch on and lets
// the old folder go, its lock file removed; a change that fails lets the new folder
// go again and keeps the old one held. The data folder's lock file is never copied
// or moved.
#include <string>
#include <vector>

#include "filestore/store.h"
#include "util/error.h"

namespace filestore {

// Copies the data folder into the new one. A path naming the current folder (in any spelling)
// changes nothing; a folder inside the current one is refused. The copy commits when the
// last-data-path file names the new folder; a copy that fails before takes away the files and
// folders it made (files of the new folder that it replaced stay replaced).
util::Status SetDataPathWithMigration(FileStore& fs, const std::string& new_path);
// Renames the entries of the data folder into the new one. The move happens whole or not at all:
// it commits when the last-data-path file names the new folder (renamed into place, its folder
// synced), and every failure before that, or of that, puts every entry back.
util::Status SetDataPath(FileStore& fs, const std::string& new_path);
// Settles a move that a cut, or an undo that failed, left unfinished (the store records a move
// beside the last-data-path file until it has happened or has been undone): the entries it moves
// are gathered into the folder the last-data-path file names when that is the move's new
// folder, else into its old folder, and the file is made to name that folder. Gives that folder,
// or "" when no move was recorded. Run at start, before the data folder is chosen.
std::string SettleDataFolderMove();
// The two folders of a recorded move (the old one first), or none: the start takes their locks
// before it settles the move.
std::vector<std::string> RecordedMoveFolders();
// Copies one file whole through a temporary file renamed over the destination, which gets the
// source's permission bits (also when it existed).
util::Status copyFile(const std::string& src, const std::string& dst);

}  // namespace filestore
