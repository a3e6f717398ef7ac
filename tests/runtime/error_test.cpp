/*
 * Checks that an error keeps its identity and its errno while it is wrapped and joined. Messages
 * grow from the outside in, but matching goes by sentinel or number and not by text. An empty
 * error stands for success and drops out of a join.
 */
#include "runtime/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "runtime/format.h"

namespace tessaro {
namespace {

const Error ErrSentinel = Error::Sentinel("sentinel");

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  // The conversion to bool reads the other way round from ok(): false means there is no error.
  EXPECT_FALSE(static_cast<bool>(ok));
  EXPECT_EQ(ok.message(), "");
  EXPECT_TRUE(Error::Join({Error{}, Error{}}).ok());
}

TEST(Error, IsSeesSentinelThroughWrapsAndJoins) {
  Error wrapped = Error::Wrap("recover gateway state", Error::Wrap("read journal", ErrSentinel));
  EXPECT_EQ(wrapped.message(), "recover gateway state: read journal: sentinel");
  EXPECT_TRUE(errorIs(wrapped, ErrSentinel));

  Error joined = Error::Join({Error::New("first"), Error{}, wrapped});
  // The empty error in the middle adds no blank line.
  EXPECT_EQ(joined.message(), "first\nrecover gateway state: read journal: sentinel");
  EXPECT_TRUE(errorIs(joined, ErrSentinel));

  // Same text is not the same error.
  EXPECT_FALSE(errorIs(Error::New("sentinel"), ErrSentinel));
  EXPECT_FALSE(errorIs(Error{}, ErrSentinel));
}

TEST(Error, ErrnoSurvivesWrappingAndUsesGoTexts) {
  Error e = Error::Wrap("read", Error::FromErrno(ECONNRESET, "read tcp"));
  EXPECT_EQ(e.errnum(), ECONNRESET);
  EXPECT_EQ(e.message(), "read: read tcp: connection reset by peer");
  EXPECT_EQ(errnoText(EPIPE), "broken pipe");
  EXPECT_EQ(Error::New("x").errnum(), 0);
}

TEST(Error, HasErrnoLooksAtEveryErrorJoined) {
  Error joined = Error::Join({Error::FromErrno(ETIMEDOUT, "read"), Errorf("write: %w", Error::FromErrno(EPIPE))});
  EXPECT_EQ(joined.errnum(), ETIMEDOUT) << "errnum gives the first only";
  // EPIPE sits in the second joined error and under a %w, so the search has to go past the first
  // error and down into the wrap.
  EXPECT_TRUE(errorHasErrno(joined, {EPIPE}));
  // One match from the list is enough: ECONNRESET is absent, ETIMEDOUT is there.
  EXPECT_TRUE(errorHasErrno(joined, {ECONNRESET, ETIMEDOUT}));
  EXPECT_FALSE(errorHasErrno(joined, {ECONNRESET}));
  EXPECT_FALSE(errorHasErrno(Error::New("broken pipe"), {EPIPE})) << "text decides nothing";
  EXPECT_FALSE(errorHasErrno(Error{}, {EPIPE}));
}

}  // namespace
}  // namespace tessaro
