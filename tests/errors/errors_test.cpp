/*
 * Checks the table of error codes, the text an AppError gives, and the captured stack trace. The
 * table test compares the library's own code objects with literal values, so a changed code,
 * status or message shows up here. The other tests build errors from those codes with New and read
 * back what it filled in or what the setters stored.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorCodes, TableValues) {
  struct Case {
    const errors::ErrorCode& code;
    const char* text;
    int status;
    const char* message;
  } cases[] = {
      {errors::ErrAuthFailed, "AUTH_FAILED", 401, "认证失败"},
      {errors::ErrPermissionDenied, "AUTH_PERMISSION_DENIED", 403, "权限不足"},
      {errors::ErrInvalidRequest, "BIZ_INVALID_REQUEST", 400, "请求参数无效"},
      {errors::ErrValidationFailed, "VALIDATION_FAILED", 400, "数据验证失败"},
      {errors::ErrResourceNotFound, "RESOURCE_NOT_FOUND", 404, "请求的资源不存在"},
      {errors::ErrResourceAlreadyExists, "RESOURCE_ALREADY_EXISTS", 409, "资源已存在"},
      {errors::ErrInternalServerError, "INTERNAL_SERVER_ERROR", 500, "服务器内部错误"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code.Code, c.text);
    EXPECT_EQ(c.code.HTTPStatus, c.status) << c.text;
    EXPECT_EQ(c.code.Message, c.message) << c.text;
    // The description's wording is left open; it only has to be there.
    EXPECT_FALSE(c.code.Description.empty()) << c.text;
  }
}

TEST(AppError, ErrorText) {
  // Parts without a value drop out together with their label: an empty message with a cause leaves
  // code and error, and a default AppError gives an empty string.
  EXPECT_EQ(errors::New(errors::ErrValidationFailed, "x").Error(), "code=VALIDATION_FAILED, message=x");
  EXPECT_EQ(errors::New(errors::ErrValidationFailed, "x", util::Error("disk full")).Error(),
            "code=VALIDATION_FAILED, message=x, error=disk full");
  EXPECT_EQ(errors::New(errors::ErrInternalServerError, "", util::Error("boom")).Error(),
            "code=INTERNAL_SERVER_ERROR, error=boom");
  EXPECT_EQ(errors::AppError{}.Error(), "");
}

TEST(AppError, NewFillsStackAndTimeAndChainsSetters) {
  auto before = util::Time::Now();
  auto e = errors::New(errors::ErrResourceNotFound, "章节不存在");
  EXPECT_TRUE(e.Context.empty());
  EXPECT_FALSE(e.StackTrace.empty());
  // The start is cut to whole seconds, so a timestamp kept only to the second still passes: 10.7
  // is compared as 10.
  EXPECT_LE(before.TruncateToSeconds(), e.Timestamp);
  // The result of the chain is dropped and e itself is read below, so each setter has to change e
  // and not a copy.
  e.WithContext("resource_type", "章节").WithContext("resource_id", "c1").WithRequestID("r").WithUserID("u");
  EXPECT_EQ(e.Context.at("resource_id"), "c1");
  EXPECT_EQ(e.RequestID, "r");
  EXPECT_EQ(e.UserID, "u");
}

TEST(CaptureStackTrace, DropsTwoLinesPerSkippedFrameAndStaysBounded) {
  std::string all = errors::CaptureStackTrace(0);
  std::string skipped = errors::CaptureStackTrace(1);
  EXPECT_LE(all.size(), 4096u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(all.rfind("thread ", 0), 0u) << all.substr(0, 80);
  EXPECT_NE(skipped.rfind("thread ", 0), 0u) << "the header line and one more are dropped";
  // A skip beyond the text's lines gives the whole text.
  EXPECT_EQ(errors::CaptureStackTrace(10000).rfind("thread ", 0), 0u);
}

}  // namespace
