#pragma once
// A capture of the process log for tests (temporary folders: support/temp_dir.h).
#include <string>

#include "support/temp_dir.h"

namespace testing_support {

// Collects everything written to standard error (the process log) while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // What was written so far.
  std::string Text() const;

 private:
  int saved_fd_ = -1;
  std::string path_;
};

}  // namespace testing_support
