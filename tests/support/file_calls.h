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
#include <cstddef>
#include <functional>
#include <string>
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

// Records while it lives; one at a time in a process.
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
  // <folder> not synced after it", ...). Removals of temporary files ("*.tmp-*") count for nothing.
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

  // `path` as the record names it: absolute, its folder's symbolic links resolved.
  static std::string Canonical(const std::string& path);
};

}  // namespace testing_support
