#pragma once
// Paths: joining and cleaning them lexically, and asking what is there.
#include <initializer_list>
#include <string>
#include <string_view>

namespace util {

// Joins path elements with "/" and cleans the result lexically: repeated
// separators, "." elements and "x/.." pairs are removed, no trailing separator.
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string CleanPath(std::string_view path);
// The folder that holds path, lexically: "." for a bare name, "/" for a name in the root.
std::string DirOf(const std::string& path);
// A name for a temporary file beside path (".<name>.tmp-<pid>-<n>.quillory") that no other writer
// of this machine uses at the same time: the process id and a counter of this process. The last
// part is a marker that no writer types, so that a leftover one can be told from the writer's own
// files and removed when the store next opens.
std::string TempPathBeside(const std::string& path);
// What a file name says of the temporary file it may be.
struct TempName {
  enum class Form {
    kNone,      // no temporary file's name
    kMarked,    // ".<name>.tmp-<pid>-<n>.quillory", as TempPathBeside makes them
    kUnmarked,  // ".<name>.tmp-<pid>-<n>", as earlier builds made them (and a writer may type)
  } form = Form::kNone;
  long pid = 0;               // the writer's process id
  std::string_view target;    // <name>: the file it was written for
};
// Reads a whole file name strictly: the dot, a name that is not empty, ".tmp-", the digits of a
// process id (no leading zero), "-", the digits of a counter, and the marker when there is one;
// anything else is kNone.
TempName ReadTempName(std::string_view name);
// True when the path's status can be read (file or folder).
bool PathExists(const std::string& path);
bool IsDir(const std::string& path);

}  // namespace util
