#pragma once
// A record of the calls that decide what a power cut keeps: every fsync (of a file or a folder),
// rename, link, removal and new folder that the test program makes on any thread, in the order
// they were made. The test program's own definitions of those C library functions stand in front
// of the C library's (they call it for the work) and note each call while a recorder lives, so a
// write that goes around the file helpers is seen too.
//
// `Unsynced` reads the record as a power cut would: a file renamed into place whose data was not
// synced before its rename can come back empty; a rename, removal or new folder whose folder was
// not synced after it can be undone.
//
// A recorder can also make calls fail as a failing disk would: an fsync that reports EIO, a write
// that finds the disk full, a rename that cannot be made, an open, a new folder or a removal that
// fails. A failed call does nothing (a failed fsync syncs nothing) and is not recorded; `Failures`
// counts them. `Attempts` lists the calls a piece of work tried, so that a test can run it once
// and then fail each of its calls in turn.
#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace testing_support {

struct FileCall {
  enum class Kind { kFsync, kRename, kLink, kUnlink, kRmdir, kMkdir, kSyncfs };
  Kind kind;
  // fsync: the file or folder synced; rename and link: the source; the others: the path. Absolute,
  // with the folder's symbolic links resolved.
  std::string path;
  std::string to;    // rename and link: the target
  bool dir = false;  // the path was a folder (fsync of a folder, rename of a folder)
};

// The calls a failure can take (Fail) and an attempt can name (Attempts): open and openat (of any
// file or folder), a write of data into a regular file (write, pwrite, writev), fsync and
// fdatasync, rename (by its target), mkdir, unlink of a file and rmdir (or unlinkat) of a folder.
enum class FileOp { kOpen, kWrite, kFsync, kRename, kMkdir, kUnlink, kRmdir };
const char* FileOpName(FileOp op);  // "open", "write", ...

// A call tried while attempts were tracked, failed or not.
struct FileAttempt {
  FileOp op;
  std::string path;    // as the record names paths (a rename: its target)
  std::string stable;  // the path with a temporary file's varying suffix as ".tmp-*"
};

// Which paths a failure takes: those that hold a text (a part of the path), or those that a
// predicate takes (called with the recorder's lock held: it must not use the recorder).
class PathMatch {
 public:
  PathMatch(const char* part) : part_(part) {}
  PathMatch(std::string part) : part_(std::move(part)) {}
  template <class F, class = std::enable_if_t<std::is_invocable_r_v<bool, F, const std::string&> &&
                                              !std::is_convertible_v<F, std::string>>>
  PathMatch(F pred) : pred_(std::move(pred)) {}
  bool operator()(const std::string& path) const;

 private:
  std::string part_;
  std::function<bool(const std::string&)> pred_;
};

// Records while it lives; one at a time in a process. The failures set on it end with it.
class FileCallRecorder {
 public:
  FileCallRecorder();
  ~FileCallRecorder();
  FileCallRecorder(const FileCallRecorder&) = delete;
  FileCallRecorder& operator=(const FileCallRecorder&) = delete;

  std::vector<FileCall> Calls() const;
  void Clear();

  // Every change recorded so far below `root` (a folder; "" for anywhere) that a power cut could
  // take away, one line each ("rename <from> -> <to> before an fsync of <from>", "rename ... with
  // <folder> not synced after it", ...). Removals of temporary files ("*.tmp-*") and of a novel's
  // totals mark (".totals-stale", filestore/stale_totals.h) count for nothing.
  std::vector<std::string> Unsynced(const std::string& root = "") const;
  // The same of the calls before position `before` (what a power cut at that moment could take).
  std::vector<std::string> Unsynced(const std::string& root, long before) const;

  // Calls of that kind whose path (or, for a rename or link, target) lies below `root`.
  size_t Count(FileCall::Kind kind, const std::string& root = "") const;
  // The position of the first rename (or link) to `target`, or -1.
  long RenameTo(const std::string& target) const;
  // The position of the last rename (or link) to `target`, or -1.
  long LastRenameTo(const std::string& target) const;
  // The position of the first fsync of `path` at or after `from`, or -1.
  long FsyncOf(const std::string& path, long from = 0) const;

  // Runs `then` on the renaming thread after each rename recorded from now on (with that rename),
  // before the rename returns to its caller: a test can change the world at that moment.
  void AfterRename(std::function<void(const FileCall&)> then);
  // The same after each new folder recorded from now on, before mkdir returns.
  void AfterMkdir(std::function<void(const FileCall&)> then);

  enum class Repeat { kOnce, kAlways };
  // The `nth` fsync or fdatasync from now of a file or folder whose path (as the record names it,
  // so a temporary file by its own name) matches fails with `err` (kOnce), or that one and every
  // later one (kAlways). Each call counts for every rule it matches; the first rule that fails it
  // gives the error.
  void FailFsync(PathMatch match, int nth = 1, Repeat repeat = Repeat::kOnce, int err = EIO);
  // While on, every write of data into a regular file (write, pwrite, writev; not the standard
  // streams) fails with ENOSPC and writes nothing.
  void SetDiskFull(bool full);
  // The same for the files whose path matches only (until SetDiskFull(false)).
  void SetDiskFullFor(PathMatch where);
  // Every rename from now to a target that matches fails with `err`; nothing is renamed.
  void FailRename(PathMatch target, int err = EIO);
  // The `nth` call of kind `op` from now whose path (a rename: its target; a write: its file)
  // matches fails with `err` (kOnce), or that one and every later one (kAlways); nothing is done.
  // Each call counts for every rule of its kind that it matches; the first that fails it wins.
  void Fail(FileOp op, PathMatch match, int nth = 1, Repeat repeat = Repeat::kOnce, int err = EIO);
  // The `nth` call of kind `op` from now whose path matches ends the process before it is made
  // (_exit with `code`, no handler or destructor runs), as a kill at that moment would: for a
  // child process that a test forks to cut a piece of work short at a chosen call.
  static constexpr int kEndedBefore = 86;
  void EndBefore(FileOp op, PathMatch match, int nth = 1, int code = kEndedBefore);
  // From now on, note every call of the kinds above (see Attempts; Clear empties the list).
  void TrackAttempts();
  // The calls tried below `root` ("" for anywhere) since TrackAttempts, in order, also those failed.
  // Run the work once, then fail each in turn: Fail(a.op, a.stable-matching predicate, nth) with
  // nth counting the earlier attempts of the same op and stable path (NthOf).
  std::vector<FileAttempt> Attempts(const std::string& root = "") const;
  // How many attempts in `attempts` before position i have the same op and stable path, plus one.
  static int NthOf(const std::vector<FileAttempt>& attempts, size_t i);
  // A match for the path of an attempt whatever its temporary-file suffix.
  static PathMatch Matching(const FileAttempt& attempt);
  // `path` with the varying part of a temporary file's name (".tmp-<pid>-<n>") as ".tmp-*".
  static std::string StableName(const std::string& path);

  // How many calls the failures above have failed so far.
  size_t Failures() const;

  // `path` as the record names it: absolute, its folder's symbolic links resolved.
  static std::string Canonical(const std::string& path);
};

}  // namespace testing_support
