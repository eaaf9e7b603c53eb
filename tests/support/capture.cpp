/*
 * Points file descriptor 2 at a file in a temporary folder while the object lives, keeping a
 * duplicate to restore; stderr is flushed before each switch and each read, so buffered text lands
 * on the right side.
 */
#include "support/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "util/fileio.h"

namespace testing_support {

StderrCapture::StderrCapture() {
  path_ = MakeTempDir("quillory-stderr") + "/stderr.txt";
  std::fflush(stderr);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  saved_fd_ = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_fd_, 2);
  ::close(saved_fd_);
}

std::string StderrCapture::Text() const {
  std::fflush(stderr);
  auto text = util::ReadFile(path_);
  return text ? *text : std::string();
}

}  // namespace testing_support
