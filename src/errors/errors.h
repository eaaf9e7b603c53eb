#pragma once
// The error model behind the structured error reply: seven fixed error codes
// and `AppError`, which carries one of them with the message shown to the
// writer, the cause (never shown), the call stack at creation and the request
// it belongs to.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "util/error.h"
#include "util/rfc3339.h"

namespace errors {

struct ErrorCode {
  std::string Code;
  int HTTPStatus = 0;
  std::string Message;      // the default message
  std::string Description;  // shown only in development replies
};

extern const ErrorCode ErrAuthFailed;            // AUTH_FAILED, 401
extern const ErrorCode ErrPermissionDenied;      // AUTH_PERMISSION_DENIED, 403
extern const ErrorCode ErrInvalidRequest;        // BIZ_INVALID_REQUEST, 400
extern const ErrorCode ErrValidationFailed;      // VALIDATION_FAILED, 400
extern const ErrorCode ErrResourceNotFound;      // RESOURCE_NOT_FOUND, 404
extern const ErrorCode ErrResourceAlreadyExists; // RESOURCE_ALREADY_EXISTS, 409
extern const ErrorCode ErrInternalServerError;   // INTERNAL_SERVER_ERROR, 500

class AppError : public logging::LoggableError {
 public:
  ErrorCode Code;
  std::string Message;
  std::optional<util::Error> Err;  // the cause
  std::string StackTrace;
  std::map<std::string, std::string> Context;  // extra facts; written into no reply and no log line
  util::Time Timestamp;
  std::string RequestID;
  std::string UserID;

  AppError& WithContext(const std::string& key, std::string value) {
    Context[key] = std::move(value);
    return *this;
  }
  AppError& WithRequestID(std::string id) {
    RequestID = std::move(id);
    return *this;
  }
  AppError& WithUserID(std::string id) {
    UserID = std::move(id);
    return *this;
  }

  // "code=<Code>, message=<Message>, error=<cause>", each part only when it applies.
  std::string Error() const;

  util::json::Ordered ToLogJson() const override;
  std::string LogRequestID() const override { return RequestID; }
  std::string LogUserID() const override { return UserID; }
};

// A new AppError with the call stack of its maker, an empty context and the time now.
AppError New(const ErrorCode& code, std::string message, std::optional<util::Error> cause = std::nullopt);

// The calling thread's stack as text (at most 4096 bytes; two lines per frame after a header
// line), with the first 2 × skip lines dropped; the whole text when it has no more lines than that.
std::string CaptureStackTrace(int skip);

}  // namespace errors
