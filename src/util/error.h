#pragma once
// Failures as values: an error message with the system error number (when the
// failure came from the file system or another system call) and a kind, so
// that callers can test what a wrapped failure was caused by.
#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

namespace util {

// What a failure was, for callers that act on it; the message says it to people.
enum class ErrorKind {
  kNone,        // nothing a caller tests for
  kNotFound,    // the record, file or entry asked for does not exist
  kInvalid,     // the input was refused
  kConflict,    // the change clashes with the stored state
  kIo,          // a system call failed (other than a missing file)
  kJsonSyntax,  // text that is not JSON
  kJsonType,    // JSON whose value has the wrong type for its field
};

struct Error {
  std::string message;
  int sys_errno = 0;  // errno of the underlying system failure, 0 when none
  ErrorKind kind = ErrorKind::kNone;

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::kNone) : message(std::move(msg)), kind(k) {}

  // A failure of a system call on a path, worded "<op> <path>: <reason>".
  static Error Sys(std::string_view op, std::string_view path, int err);

  // The same failure with a step in front of it: "<prefix>: <message>".
  Error Wrap(std::string_view prefix) const;

  bool IsNotExist() const { return sys_errno == ENOENT || kind == ErrorKind::kNotFound; }
  bool Is(ErrorKind k) const { return kind == k; }
  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg, ErrorKind kind = ErrorKind::kNone) {
  return std::unexpected<Error>(Error(std::move(msg), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Lower-case text of a system error number ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace util
