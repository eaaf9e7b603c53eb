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
  kIo,          // a system call failed (other than a missing file or a full disk)
  kNoSpace,     // the disk (or the user's quota) is full
  kJsonSyntax,  // text that is not JSON
  kJsonType,    // JSON whose value has the wrong type for its field
};

// Which record a kNotFound failure found missing, so that a handler can tell "the novel is gone"
// from "the chapter is gone" without reading the message.
enum class Record {
  kNone,  // no record named (a file or entry)
  kNovel,
  kVolume,
  kChapter,
  kSnapshot,
  kScene,
  kAsset,
  kSession,
  kProvider,
  kModel,
};

struct Error {
  std::string message;
  int sys_errno = 0;  // errno of the underlying system failure, 0 when none
  ErrorKind kind = ErrorKind::kNone;
  Record record = Record::kNone;  // with kNotFound: the record that is missing

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::kNone) : message(std::move(msg)), kind(k) {}

  // A failure of a system call on a path, worded "<op> <path>: <reason>".
  static Error Sys(std::string_view op, std::string_view path, int err);

  // The same failure with a step in front of it: "<prefix>: <message>".
  Error Wrap(std::string_view prefix) const;

  // A record that is missing: kind kNotFound naming it.
  static Error Missing(Record r, std::string msg) {
    Error e(std::move(msg), ErrorKind::kNotFound);
    e.record = r;
    return e;
  }

  bool IsNotExist() const { return sys_errno == ENOENT || kind == ErrorKind::kNotFound; }
  bool Is(ErrorKind k) const { return kind == k; }
  // True when the failure is that record `r` is missing (not a file below it).
  bool IsMissing(Record r) const { return kind == ErrorKind::kNotFound && record == r; }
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
