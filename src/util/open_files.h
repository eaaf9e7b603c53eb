#pragma once
// The process's limit of open files (descriptors).

namespace util {

// Raises the soft limit of open files to the hard limit, as servers do: every connection holds a
// descriptor, and the soft limit a process is started with (often 1,024) is quickly spent.
// Gives the soft limit in force afterwards (unchanged when it cannot be raised).
long RaiseOpenFileLimit();

}  // namespace util
