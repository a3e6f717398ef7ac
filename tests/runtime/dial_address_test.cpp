// Socket addresses read as a dialer reads them: the spellings of one address
// come out as that address, names stay names, and what cannot be dialled is
// refused with Go's words.
#include "runtime/dial_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace tessaro {
namespace {

struct DialRow {
  const char* written;
  int defaultPort;     // -1: none
  const char* host;    // as parsed
  int port;
  const char* dialed;  // dialedHost(): where a connection goes
  bool address;        // whether the host is an address (ip set)
  const char* error;   // "" when read
};

void PrintTo(const DialRow& r, std::ostream* os) { *os << '"' << r.written << '"'; }

class ParseDialAddress : public ::testing::TestWithParam<DialRow> {};

TEST_P(ParseDialAddress, ReadsTheAddressAConnectionGoesTo) {
  const DialRow& row = GetParam();
  auto at = parseDialAddress(row.written, row.defaultPort < 0 ? std::nullopt
                                                             : std::optional<uint16_t>(row.defaultPort));
  if (*row.error) {
    ASSERT_FALSE(at) << at->dialedHost();
    EXPECT_EQ(at.error().message(), row.error);
    return;
  }
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at->host, row.host);
  EXPECT_EQ(at->port, row.port);
  EXPECT_EQ(at->dialedHost(), row.dialed);
  EXPECT_EQ(at->ip.has_value(), row.address);
  EXPECT_EQ(at->dialed().has_value(), row.address || !*row.host);
  if (auto to = at->dialed()) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(to->get());
    EXPECT_EQ(ntohs(v4->sin_port), row.port) << "the port is the same at either family's offset";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, ParseDialAddress,
    ::testing::Values(
        DialRow{"127.0.0.1:53", -1, "127.0.0.1", 53, "127.0.0.1", true, ""},
        DialRow{"[::1]:53", -1, "::1", 53, "::1", true, ""},
        // An IPv4-mapped IPv6 address is the IPv4 address its packets reach.
        DialRow{"[::ffff:127.0.0.1]:25353", -1, "::ffff:127.0.0.1", 25353, "127.0.0.1", true, ""},
        DialRow{"[::FFFF:7f00:1]:53", -1, "::FFFF:7f00:1", 53, "127.0.0.1", true, ""},
        // Short and numeric IPv4 forms, as inet_aton reads them.
        DialRow{"127.1:53", -1, "127.1", 53, "127.0.0.1", true, ""},
        DialRow{"0x7f.1:53", -1, "0x7f.1", 53, "127.0.0.1", true, ""},
        DialRow{"2130706433:53", -1, "2130706433", 53, "127.0.0.1", true, ""},
        DialRow{"127.0.1:53", -1, "127.0.1", 53, "127.0.0.1", true, ""},
        // Service names.
        DialRow{"localhost:domain", -1, "localhost", 53, "localhost", false, ""},
        DialRow{"127.0.0.1:DOMAIN", -1, "127.0.0.1", 53, "127.0.0.1", true, ""},
        DialRow{"dns.example:domain-s", -1, "dns.example", 853, "dns.example", false, ""},
        // Blanks around the address and its parts; no host is this machine.
        DialRow{" 127.0.0.1:53\t", -1, "127.0.0.1", 53, "127.0.0.1", true, ""},
        DialRow{"127.0.0.1 : 53", -1, "127.0.0.1", 53, "127.0.0.1", true, ""},
        DialRow{":53", -1, "", 53, "127.0.0.1", false, ""},
        DialRow{" :53", -1, "", 53, "127.0.0.1", false, ""},
        // Names stay names, those that look almost numeric too.
        DialRow{"dns.example:53", -1, "dns.example", 53, "dns.example", false, ""},
        DialRow{"1.2.3.4x:53", -1, "1.2.3.4x", 53, "1.2.3.4x", false, ""},
        DialRow{"deadbeef:53", -1, "deadbeef", 53, "deadbeef", false, ""},
        DialRow{"[fe80::1%eth0]:53", -1, "fe80::1%eth0", 53, "fe80::1%eth0", false, ""},
        // A host alone, at the default port where there is one.
        DialRow{"127.0.0.1", 53, "127.0.0.1", 53, "127.0.0.1", true, ""},
        DialRow{"::ffff:127.0.0.1", 53, "::ffff:127.0.0.1", 53, "127.0.0.1", true, ""},
        DialRow{"[::1]", 53, "::1", 53, "::1", true, ""},
        DialRow{"dns.example", 853, "dns.example", 853, "dns.example", false, ""},
        DialRow{"127.0.0.1", -1, "", 0, "", false, "address 127.0.0.1: missing port in address"},
        DialRow{"[foo]", 53, "", 0, "", false, "address [foo]: missing port in address"},
        DialRow{"a:b:c", 53, "", 0, "", false, "address a:b:c: too many colons in address"},
        // Ports that are neither numbers nor known services.
        DialRow{"127.0.0.1:http", -1, "", 0, "", false, "unknown port \"http\""},
        DialRow{"127.0.0.1:65536", -1, "", 0, "", false, "unknown port \"65536\""},
        DialRow{"127.0.0.1:", -1, "", 0, "", false, "unknown port \"\""}));

}  // namespace
}  // namespace tessaro
