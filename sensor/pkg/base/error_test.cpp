#include "sensor/pkg/base/error.h"

#include <gtest/gtest.h>

namespace vyn {
namespace {

const Error kUnchanged = Error::Sentinel("override unchanged");

TEST(Error, WrapPrintsContextAndKeepsSentinelReachable) {
  Error e = Error::Wrap("failed to sync overrides", Error::Wrap("failed to load", kUnchanged));
  EXPECT_EQ(e.Message(), "failed to sync overrides: failed to load: override unchanged");
  EXPECT_TRUE(Is(e, kUnchanged));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error::New("override unchanged"), kUnchanged));
  EXPECT_FALSE(Is(Error(), kUnchanged));
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(Error, JoinedErrorsAreSearchedAndPrintedLineByLine) {
  Error other = Error::Sentinel("other");
  Error joined = Error::Join({Error::New("a"), Error(), Error::Wrap("ctx", other)});
  EXPECT_EQ(joined.Message(), "a\nctx: other");
  EXPECT_TRUE(Is(joined, other));
  EXPECT_FALSE(Error::Join({Error(), Error()}));
  Error single = Error::New("x");
  EXPECT_TRUE(Error::Join({single}).SameAs(single));
}

TEST(Error, ResultHelpers) {
  Result<int> bad = Failf("bad port {}", 70000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad port 70000");
  Status ok = Ok();
  EXPECT_FALSE(ErrorOf(ok));
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

}  // namespace
}  // namespace vyn
