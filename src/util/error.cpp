/*
 * Turns system error numbers into worded, classified errors, and puts context in front of existing
 * ones.
 */
#include "util/error.h"

#include <cctype>
#include <cstring>

namespace util {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf unwritten, so only its result is
  // used.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::Sys(std::string_view op, std::string_view path, int err) {
  Error e(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err));
  e.sys_errno = err;
  e.kind = err == ENOENT                   ? ErrorKind::kNotFound
           : (err == ENOSPC || err == EDQUOT) ? ErrorKind::kNoSpace
                                              : ErrorKind::kIo;
  return e;
}

Error Error::Wrap(std::string_view prefix) const {
  // The copy keeps errno, kind and record, so IsNotExist() answers as before.
  Error e = *this;
  e.message = std::string(prefix) + ": " + message;
  return e;
}

}  // namespace util
