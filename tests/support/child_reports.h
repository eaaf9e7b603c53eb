#pragma once
// The sanitizer reports of a process that a test starts or forks, kept where the test reads them.
//
// In a sanitizer build a child writes its report to its own stderr: for a started server that is a
// log the test deletes with its folder, for a forked child the test's output, and in neither case
// does the test fail on it. A child ended by a signal also skips the leak check that runs at exit.
// Give the child this object's environment (a program it starts) or call InChild() first thing
// after fork (a child that does not exec), end it with EndChild() or EndProgram(), and Check().
// In an ordinary build nothing is ever reported and the ending is the plain one.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testing_support {

class ChildReports {
 public:
  ChildReports();
  ~ChildReports();
  ChildReports(const ChildReports&) = delete;
  ChildReports& operator=(const ChildReports&) = delete;

  // For a program the child starts: NAME=value entries for its environment. They point the
  // sanitizers' logs into this object's folder (after the options of the test's own environment,
  // which they keep) and make SIGTERM run the program's leak check before it ends it.
  std::vector<std::string> Environment() const;
  // The same entries put into `env` (entries it already has of these names are extended).
  void AddTo(std::map<std::string, std::string>& env) const;

  // For a forked child that does not exec, right after fork: what it writes to stderr (its
  // sanitizer reports among it) goes to a file in this object's folder.
  void InChild() const;

  // Every report written so far by the children, each with the file it came from; "" when none.
  std::string Reports() const;
  // Fails the running test with the reports, if there are any.
  void Check() const;

  const std::string& folder() const { return dir_; }

 private:
  std::string dir_;
};

// Ends a forked child that did not exec with `code`, as _exit does (no handler or destructor
// runs); in a build with the leak sanitizer its leak check runs first, reporting where InChild()
// pointed the child's stderr.
[[noreturn]] void EndChild(int code);

// Ends a started program with SIGTERM and waits for it; gives its wait status. With the
// environment of a ChildReports its leak check runs first in a sanitizer build.
int EndProgram(pid_t pid);

}  // namespace testing_support
