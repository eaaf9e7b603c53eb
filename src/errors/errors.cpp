/*
 * Defines the fixed error codes and builds AppError values around them. New fills one in and takes
 * the call stack at that moment through CaptureStackTrace, which names the frames with
 * SplitSymbol. Error and ToLogJson later render the value as one line of text or as JSON; neither
 * includes the stack.
 */
#include "errors/errors.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace errors {

// These objects hold strings and are built before main runs, so a static initialiser in another
// source file must not read them.
const ErrorCode ErrAuthFailed{"AUTH_FAILED", 401, "认证失败", "用户名或密码错误"};
const ErrorCode ErrPermissionDenied{"AUTH_PERMISSION_DENIED", 403, "权限不足", "用户没有执行该操作的权限"};
const ErrorCode ErrInvalidRequest{"BIZ_INVALID_REQUEST", 400, "请求参数无效",
                                  "请求参数验证失败，缺少必要字段或格式错误"};
const ErrorCode ErrValidationFailed{"VALIDATION_FAILED", 400, "数据验证失败", "请求数据不符合业务规则"};
const ErrorCode ErrResourceNotFound{"RESOURCE_NOT_FOUND", 404, "请求的资源不存在",
                                    "指定的资源ID在数据库中不存在"};
const ErrorCode ErrResourceAlreadyExists{"RESOURCE_ALREADY_EXISTS", 409, "资源已存在", "尝试创建的资源已存在"};
const ErrorCode ErrInternalServerError{"INTERNAL_SERVER_ERROR", 500, "服务器内部错误",
                                       "服务器处理请求时发生未预期的错误"};

std::string AppError::Error() const {
  std::vector<std::string> parts;
  if (!Code.Code.empty()) parts.push_back("code=" + Code.Code);
  if (!Message.empty()) parts.push_back("message=" + Message);
  if (Err) parts.push_back("error=" + Err->message);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out;
}

// Code and message are written even when empty, unlike in Error(); the cause and the two ids
// appear only when set.
util::json::Ordered AppError::ToLogJson() const {
  util::json::Ordered o = util::json::Ordered::object();
  o["code"] = Code.Code;
  o["message"] = Message;
  if (Err) o["error"] = Err->message;
  o["timestamp"] = Timestamp.FormatNano();
  if (!RequestID.empty()) o["request_id"] = RequestID;
  if (!UserID.empty()) o["user_id"] = UserID;
  return o;
}

namespace {

// "module(mangled+0x1f) [0xaddr]" -> the demangled function and the rest.
std::pair<std::string, std::string> SplitSymbol(const char* sym) {
  std::string s(sym);
  size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
  // "app(+0x1f)" has no name between "(" and "+" and gives "?"; "app(_Z3foov+0x1f)" gives
  // "_Z3foov", which demangles to "foo()". The second half of the pair is the whole symbol line in
  // either case.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return {"?", s};
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                             std::free);
  return {status == 0 && dem ? std::string(dem.get()) : mangled, s};
}

}  // namespace

std::string CaptureStackTrace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  if (n <= 0) return {};
  // backtrace_symbols allocates the array and its strings as one block, so a single free releases
  // both.
  std::unique_ptr<char*, void (*)(void*)> syms(backtrace_symbols(frames, n), std::free);
  if (!syms) return {};
  std::string text = fmt::format("thread {} [running]:\n", static_cast<unsigned long>(pthread_self()));
  for (int i = 0; i < n && text.size() < 4096; ++i) {
    auto [fn, where] = SplitSymbol(syms.get()[i]);
    text += fn + "()\n\t" + where + "\n";
  }
  // The loop tests the size before it appends, so the last frame can run past the limit and is cut
  // here.
  if (text.size() > 4096) text.resize(4096);

  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (true) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  size_t drop = skip > 0 ? static_cast<size_t>(2 * skip) : 0;
  // One frame gives four pieces: header, function, location and the empty piece after the last
  // line feed. With skip 2 the drop is 4 as well, so the whole text is returned instead of
  // nothing.
  if (lines.size() <= drop) return text;
  std::string out;
  for (size_t i = drop; i < lines.size(); ++i) {
    if (i > drop) out += '\n';
    out += lines[i];
  }
  return out;
}

AppError New(const ErrorCode& code, std::string message, std::optional<util::Error> cause) {
  AppError e;
  e.Code = code;
  e.Message = std::move(message);
  e.Err = std::move(cause);
  e.StackTrace = CaptureStackTrace(2);
  e.Timestamp = util::Time::Now();
  return e;
}

}  // namespace errors
