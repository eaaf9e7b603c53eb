#pragma once
// Failures as values: an error message with the system error number (when the
// failure came from the file system or another system call) and an optional
// kind tag, so that callers can test what a wrapped failure was caused by.
#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

namespace util {

struct Error {
  std::string message;
  int sys_errno = 0;  // errno of the underlying system failure, 0 when none
  std::string kind;   // a short tag a caller may test for (for example "not_found")

  Error() = default;
  explicit Error(std::string msg, std::string kind_tag = {}) : message(std::move(msg)), kind(std::move(kind_tag)) {}

  // A failure of a system call on a path, worded "<op> <path>: <reason>".
  static Error Sys(std::string_view op, std::string_view path, int err);

  // The same failure with a step in front of it: "<prefix>: <message>".
  Error Wrap(std::string_view prefix) const;

  bool IsNotExist() const { return sys_errno == ENOENT || kind == "not_found"; }
  bool Is(std::string_view k) const { return kind == k; }
  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg, std::string kind = {}) {
  return std::unexpected<Error>(Error(std::move(msg), std::move(kind)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Lower-case text of a system error number ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace util
