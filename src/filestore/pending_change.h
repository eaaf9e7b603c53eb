#pragma once
// Changes of several files that happen whole or not at all: deleting a novel, a volume or a
// chapter, and moving a chapter to another volume.
//
// Each such change has one commit point, a single rename: a deletion renames what it removes
// out of sight, into a hidden folder, and a move renames the chapter's folder into the other
// volume. Before the rename the change has not happened; once the rename and the syncs of both
// folders hold, it has. What the change does besides (the chapter orders, the novel's volume
// order, the chapter's own record) comes before the rename where no listing sees it, or after
// it; a step after the commit that fails is undone with the rename before the error is given.
//
// A change first writes what it is about to do (its intent) into a folder of its own in the
// hidden folder ".pending": the novel's own (so that it goes with the novel wherever the data
// folder goes) or, for the deletion of a whole novel, the data folder's. What a deletion takes
// out goes into that folder as "item". The folder goes when the change is done; when a step and
// its undo both fail, or the process ends in between, the next opening of the store settles it
// from where the commit's rename left things (MendPendingChanges): a change whose rename holds
// is finished, one whose rename does not is rolled back. No listing reads a hidden folder.
#include <span>
#include <string>
#include <string_view>

#include "filestore/store.h"
#include "util/error.h"
#include "util/json.h"

namespace filestore {

// The hidden folder of the novel's pending changes, and the data folder's.
std::string NovelPendingPath(const FileStore& fs, const std::string& novel_id);
std::string StorePendingPath(const FileStore& fs);

// What the next start made of a change that a previous run left.
enum class Settled {
  kFinished,   // the change stands whole
  kTakenBack,  // nothing of it is left
  kDropped,    // its records are gone: nothing to finish or take back
};

// A kind of change: its name in the intent ("op"), what the log calls it and the record it is
// about, and how the next opening of the store settles one that a previous run left, from where
// its commit's rename left things. Every kind is one of ChangeKinds(), and a change begins only
// as one of those, so that each change a start finds is settled by its own kind.
struct ChangeKind {
  std::string_view op;    // "chapter-delete"
  std::string_view name;  // "chapter delete"
  // The record, for the log ("chapter c of volume v in novel n"); `novel` as for settle.
  std::string (*record)(const std::string& novel, const util::json::Value& intent);
  // Settles the change: `novel` is the novel whose hidden folder holds it, its mutex held (empty
  // for the data folder's); `taken`: what the change took out of sight is in the change's folder.
  Settled (*settle)(FileStore& fs, const std::string& novel, const util::json::Value& intent, bool taken);
};

// Every kind of change (filestore/removals.cpp).
std::span<const ChangeKind* const> ChangeKinds();

class PendingChange {
 public:
  // Makes the change's folder in `pending_dir` (made when missing) and writes the intent (its
  // fields, with the kind's "op") into it, synced. Nothing that any listing reads is changed. A
  // kind that is not one of ChangeKinds() begins nothing.
  static util::Result<PendingChange> Begin(const ChangeKind& kind, const std::string& pending_dir,
                                           util::json::Value intent);

  PendingChange() = default;
  PendingChange(PendingChange&&) noexcept;
  PendingChange& operator=(PendingChange&&) noexcept;
  PendingChange(const PendingChange&) = delete;
  PendingChange& operator=(const PendingChange&) = delete;
  // A change left without Finish or LeaveForNextStart is finished (its folder goes).
  ~PendingChange();

  // The commit of a deletion: `path` goes into the change's folder in one rename that lasts
  // (util::RenameUndo::MoveLasting).
  // False when there is nothing at `path` (nothing is changed then).
  util::Result<bool> TakeOut(const std::string& path);
  // Undoes TakeOut: what was taken out goes back where it was, synced.
  util::Status PutBack();
  // The change is done, or was given up with nothing of it left: its folder goes, with what was
  // taken out. A failure is logged; the next opening of the store removes what is left.
  void Finish();
  // A step and its undo failed: the change's folder stays for the next opening of the store to
  // settle. `why` goes to the log.
  void LeaveForNextStart(const std::string& why);

 private:
  std::string dir_;   // <pending_dir>/<id>
  std::string from_;  // where TakeOut took the item from
  bool taken_ = false;
  bool open_ = false;
};

// Settles every change that a previous run left in a hidden folder, each by its kind (deletions
// whose rename holds are finished and the others taken back, moves are finished or taken back by
// where the chapter's folder is), with one log line each. A change of no known kind is kept and
// logged, and so is a hidden folder, or a change in it, that is a link or a file (what it points
// to is none of the store's changes). Also removes the chat sessions of novels whose deletion is
// recorded (a novel's folder without "meta.md" that holds nothing but chat sessions). Failures
// are logged.
void MendPendingChanges(FileStore& fs);

}  // namespace filestore
