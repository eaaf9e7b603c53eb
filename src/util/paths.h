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
// A name for a temporary file beside path (".<name>.tmp-<pid>-<n>") that no other writer of this
// machine uses at the same time: the process id and a counter of this process. A leftover one is
// removed when the store next opens.
std::string TempPathBeside(const std::string& path);
// True when the path's status can be read (file or folder).
bool PathExists(const std::string& path);
bool IsDir(const std::string& path);

}  // namespace util
