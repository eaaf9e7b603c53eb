#pragma once
// Temporary folders and a capture of the process log for tests.
#include <string>

namespace testing_support {

// A new empty folder under the system's temporary folder, kept after the test.
std::string MakeTempDir(const std::string& prefix = "quillory-test");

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
