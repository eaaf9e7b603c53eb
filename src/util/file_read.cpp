#include "util/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include "util/unique_fd.h"

namespace util {

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd = UniqueFd::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd.Valid()) return Fail(Error::Sys("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) st = {};
  return ReadOpenFile(fd.Get(), path, st);
}

Result<std::string> ReadOpenFile(int fd, const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Fail(Error::Sys("read", path, EISDIR));
  std::string out;
  // Read straight into the text: room for the size the file has (and one byte more, so that the
  // end shows in the same read), grown while the file gives more. A regular file that gave just
  // the size it has is read whole: a file that grew meanwhile fills the byte more.
  const size_t size = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  size_t len = 0;
  size_t room = size > 0 ? size + 1 : 4096;
  for (;;) {
    ssize_t n = 0;
    int err = 0;
    out.resize_and_overwrite(room, [&](char* p, size_t cap) {
      do {
        n = ::read(fd, p + len, cap - len);
      } while (n < 0 && errno == EINTR);
      if (n > 0) len += static_cast<size_t>(n);
      if (n < 0) err = errno;
      return len;
    });
    if (n < 0) return Fail(Error::Sys("read", path, err));
    if (n == 0 || (size > 0 && len == size)) break;
    if (len == room) room *= 2;
  }
  return out;
}

}  // namespace util
