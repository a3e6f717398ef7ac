/*
 * Runs SystemInterfaceLister against the real machine and expects one entry per name, with a
 * loopback called lo that is up.
 */
#include "platform/interfaces.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(SystemInterfaceLister, ListsLoopbackWithItsAddressAndFlags) {
  SystemInterfaceLister lister;
  auto list = lister.list();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  const NetworkInterface* lo = nullptr;
  for (const auto& ni : *list) {
    if (ni.name == "lo") lo = &ni;
    for (const auto& other : *list) {
      // Comparing addresses skips only the element itself, so two entries sharing a name still
      // fail.
      if (&other != &ni) {
        EXPECT_NE(other.name, ni.name) << "interface listed twice";
      }
    }
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->loopback());
  EXPECT_TRUE(lo->up());
  EXPECT_FALSE(lo->pointToPoint());
  EXPECT_GT(lo->index, 0u);
  ASSERT_FALSE(lo->ipv4.empty());
  EXPECT_EQ(lo->ipv4[0].addr.value, 0x7F000001u);
  EXPECT_EQ(lo->ipv4[0].prefixBits, 8);
}

}  // namespace
}  // namespace tessaro
