/*
 * Checks that causes and payloads survive wrapping, that system errors map to the missing-file
 * sentinel, and that Result reports its two states. The sentinel test goes through a real ReadFile
 * call, so it covers that function's error path too.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/file.h"

namespace zelqora::base {
namespace {

struct Status {
  int code;
};

TEST(Error, WrappingKeepsTheCauseFindable) {
  Error sentinel = Error::New("agent credentials revoked");
  Error wrapped = Wrap("outer", Wrap("bootstrap: refresh", sentinel));
  EXPECT_EQ(wrapped.Message(), "outer: bootstrap: refresh: agent credentials revoked");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::New("agent credentials revoked")));  // identity, not text
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(wrapped.ok());
}

TEST(Error, PayloadsAreFoundThroughWrapping) {
  Error api = Error::WithPayload("CMP API error 401", Status{401});
  Error wrapped = Wrap("refresh", api);
  // The payload sits one level down, since Wrap's own node carries none.
  ASSERT_NE(wrapped.As<Status>(), nullptr);
  EXPECT_EQ(wrapped.As<Status>()->code, 401);
  EXPECT_EQ(Error::New("x").As<Status>(), nullptr);
}

TEST(Error, MissingFilesMatchErrNotExist) {
  auto r = ReadFile("/nonexistent/dir/file");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNotExist()));
  // The system's text, not the sentinel's "file does not exist", which is only the cause.
  EXPECT_EQ(r.error().Message(), "no such file or directory");
  EXPECT_FALSE(Error::FromErrno(EACCES).Is(ErrNotExist()));
  EXPECT_EQ(Error::FromErrno(EACCES).Errno(), EACCES);
}

TEST(Result, HoldsValueOrError) {
  Result<int> v = 7;
  Result<int> e = Error::New("boom");
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  // A Result with a value hands out an empty Error, and for an Error ok() means success.
  EXPECT_TRUE(v.error().ok());
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "boom");
}

}  // namespace
}  // namespace zelqora::base
