#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvane {
namespace {

class StatusDetail final : public ErrorDetail {
 public:
  explicit StatusDetail(int c) : code_(c) {}
  int code_;
};

TEST(ErrorTest, WrapKeepsCauseFindableAlongTheChain) {
  Error inner("server said no", std::make_shared<const StatusDetail>(401));
  Error outer = Error::Wrap("upload a.json", Error::Wrap("attempt 1", inner));
  EXPECT_EQ(outer.Message(), "upload a.json: attempt 1: server said no");
  ASSERT_NE(outer.Find<StatusDetail>(), nullptr);
  EXPECT_EQ(outer.Find<StatusDetail>()->code_, 401);
  EXPECT_FALSE(outer.Is<CanceledDetail>());
  EXPECT_EQ(outer.Cause()->Message(), "attempt 1: server said no");

  Error custom = Error::WithCause("api_url is invalid", Error::Canceled());
  EXPECT_EQ(custom.Message(), "api_url is invalid");
  EXPECT_TRUE(custom.Is<CanceledDetail>());
  EXPECT_EQ(Error::Canceled().Message(), "context canceled");
}

TEST(ErrorTest, OperatingSystemErrorsReadLikeTheSystemWordsThem) {
  Error e = Error::FromErrno("open", "/etc/talmora-korvane.json", ENOENT);
  EXPECT_EQ(e.Message(), "open /etc/talmora-korvane.json: no such file or directory");
  EXPECT_EQ(Error::Wrap("load", e).Errno(), ENOENT);
  EXPECT_EQ(Error::FromErrno("mkdir", EACCES).Message(), "mkdir: permission denied");
  EXPECT_EQ(Error("plain").Errno(), 0);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return Fail("odd");
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "odd");
}

}  // namespace
}  // namespace korvane
