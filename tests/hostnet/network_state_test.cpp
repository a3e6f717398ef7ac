/*
 * Sets a manager's tunnel descriptor and name by hand, then checks that closeTunInterface leaves
 * both cleared, whether there was nothing to close, the close worked or it failed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hostnet/network.h"
#include "route_test_fixture.h"

namespace tessaro {
namespace {

using testing_routes::LogLines;

TEST(CloseTunInterface, ZeroDescriptorOnlyForgetsTheName) {
  // open takes the lowest free number, so if descriptor 0 was free the probe fills it and the
  // check below still has a live one.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  NetworkManager nm;
  nm.tunFd = 0;
  nm.tunName = "utun4";
  EXPECT_FALSE(nm.closeTunInterface());
  EXPECT_EQ(nm.tunName, "");
  EXPECT_EQ(nm.tunFd, 0);
  // Descriptor 0 (standard input) was not closed.
  EXPECT_NE(::fcntl(0, F_GETFD), -1);
  ::close(probe);
}

TEST(CloseTunInterface, ClosesAnOpenDescriptorOnce) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Must be above 0, which closeTunInterface takes as no tunnel.
  ASSERT_GT(fd, 0);
  NetworkManager nm;
  nm.tunFd = fd;
  nm.tunName = "utun4";
  EXPECT_FALSE(nm.closeTunInterface());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(nm.tunFd, 0);
  EXPECT_EQ(nm.tunName, "");
  EXPECT_FALSE(nm.closeTunInterface());  // a second call touches nothing
}

TEST(CloseTunInterface, FailedCloseIsLoggedReturnedAndStillForgotten) {
  LogLines log;
  NetworkManager nm({.logger = log.logger});
  nm.tunFd = 1 << 20;  // never open
  nm.tunName = "utun4";
  Error err = nm.closeTunInterface();
  ASSERT_TRUE(err);
  // The errno survives, though the fields are cleared as after a success.
  EXPECT_EQ(err.errnum(), EBADF);
  EXPECT_EQ(nm.tunFd, 0);
  EXPECT_EQ(nm.tunName, "");
  // Without a translator the key stands in for the text.
  EXPECT_EQ(log.with("network.close_tun_fd_failed").size(), 1u);
}

}  // namespace
}  // namespace tessaro
