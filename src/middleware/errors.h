#pragma once
// The error replies. The structured reply:
//   {"code":-1,"message":...,"error_code":...,"timestamp":...,"request_id":...}
// with the code's HTTP status ("request_id" only when the request has one;
// "details" with the code's description and the stack only when ENVIRONMENT
// is exactly "development"). The short reply {"code":-1,"message":...} is
// written by handlers that answer with a fixed text of their own.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "http/context.h"
#include "util/error.h"

namespace middleware {

// The id the request-id middleware stored for the request, or empty text.
std::string GetRequestID(const http::Context& c);

void WriteError(http::Context& c, const errors::AppError& err);
void WriteValidationError(http::Context& c, std::string_view field, std::string_view message);
// "<resource>不存在", or "请求的资源不存在" when the resource word is empty.
void WriteNotFoundError(http::Context& c, std::string_view resource, std::string_view id);
void WriteInternalServerError(http::Context& c, std::optional<util::Error> cause);
void WriteInvalidRequestError(http::Context& c, std::string_view message, std::optional<util::Error> cause);
void WriteAuthenticationError(http::Context& c, std::string_view message);
void WritePermissionError(http::Context& c, std::string_view message);

// The short reply {"code":-1,"message":<message>} with the given status.
void WriteShortError(http::Context& c, int status, std::string_view message);

// Where the data folder of a request's application is (read at every error reply, so a change of
// folder is followed; the source reads it through the request context and holds no folder of its
// own). Error replies show the paths inside it relative to it, so no reply carries the machine's
// folders.
void SetDataFolderSource(std::function<std::string(const http::Context&)> source);
// The message with every path inside the folder `root` written relative to it ("." for the folder).
std::string RelativeToDataFolder(std::string_view root, std::string_view message);

}  // namespace middleware
