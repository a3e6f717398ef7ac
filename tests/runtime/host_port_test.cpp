// "host:port" split as Go's net.SplitHostPort splits it: the rows are that
// function's documented results (its own test tables), not this code's.
#include "runtime/host_port.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

// One address with either its two halves or the complete error message.
struct SplitRow {
  const char* address;
  const char* host;  // with `port`, the split; unused when `error` is set
  const char* port;
  const char* error;  // "" for a split
};

// Prints the address alone, which is enough to identify a row in a failure, as these rows have no
// names.
void PrintTo(const SplitRow& r, std::ostream* os) { *os << '"' << r.address << '"'; }

class SplitHostPort : public ::testing::TestWithParam<SplitRow> {};

TEST_P(SplitHostPort, SplitsOrRefusesAsGoDoes) {
  const SplitRow& row = GetParam();
  auto split = splitHostPort(row.address);
  // Looks at the first character, so an empty string selects the branch that expects a split.
  if (*row.error) {
    // The text after ASSERT_FALSE is evaluated only when the assertion fails, which is when a
    // split exists to be read.
    ASSERT_FALSE(split) << "split into \"" << split->first << "\" and \"" << split->second << "\"";
    EXPECT_EQ(split.error().message(), row.error);
    // Rows that expect an error leave host and port empty, so they must not reach the comparisons
    // below.
    return;
  }
  ASSERT_TRUE(split) << split.error().message();
  // The host comes back without its brackets: "[::1]:53" yields "::1".
  EXPECT_EQ(split->first, row.host);
  EXPECT_EQ(split->second, row.port);
}

// The last colon marks the port, and a closing bracket must stand directly before it. In
// "[foo]:[bar]:baz" the first bracket is followed by an earlier colon, which gives too many
// colons; in "[foo]:[bar]baz" that colon is the last one, so the stray '[' is reported instead.
// The empty address is the one case whose message lacks the "address ...:" prefix.
INSTANTIATE_TEST_SUITE_P(
    Model, SplitHostPort,
    ::testing::Values(
        // Accepted: neither host nor port is checked, either may be empty.
        SplitRow{"localhost:80", "localhost", "80", ""}, SplitRow{"localhost:http", "localhost", "http", ""},
        SplitRow{"127.0.0.1:53", "127.0.0.1", "53", ""}, SplitRow{"[::1]:53", "::1", "53", ""},
        SplitRow{"[fe80::1%lo0]:80", "fe80::1%lo0", "80", ""}, SplitRow{"[127.0.0.1]:53", "127.0.0.1", "53", ""},
        SplitRow{":80", "", "80", ""}, SplitRow{"[]:80", "", "80", ""}, SplitRow{"golang.org:", "golang.org", "", ""},
        SplitRow{"[::1]:", "::1", "", ""}, SplitRow{":", "", "", ""},
        // Missing port.
        SplitRow{"", "", "", "missing port in address"},
        SplitRow{"golang.org", "", "", "address golang.org: missing port in address"},
        SplitRow{"[::1]", "", "", "address [::1]: missing port in address"},
        SplitRow{"[foo:bar]", "", "", "address [foo:bar]: missing port in address"},
        SplitRow{"[foo:bar]baz", "", "", "address [foo:bar]baz: missing port in address"},
        SplitRow{"[foo]bar:baz", "", "", "address [foo]bar:baz: missing port in address"},
        SplitRow{"[::1]]:80", "", "", "address [::1]]:80: missing port in address"},
        // Too many colons.
        SplitRow{"::1", "", "", "address ::1: too many colons in address"},
        SplitRow{"fe80::1%lo0:80", "", "", "address fe80::1%lo0:80: too many colons in address"},
        SplitRow{"[::1]:53:54", "", "", "address [::1]:53:54: too many colons in address"},
        SplitRow{"[foo]:[bar]:baz", "", "", "address [foo]:[bar]:baz: too many colons in address"},
        // Brackets.
        SplitRow{"[::1:80", "", "", "address [::1:80: missing ']' in address"},
        SplitRow{"a[b]:80", "", "", "address a[b]:80: unexpected '[' in address"},
        SplitRow{"x[:80", "", "", "address x[:80: unexpected '[' in address"},
        SplitRow{"[foo]:[bar]baz", "", "", "address [foo]:[bar]baz: unexpected '[' in address"},
        SplitRow{"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
        SplitRow{"a]:80", "", "", "address a]:80: unexpected ']' in address"},
        SplitRow{"foo]bar:baz", "", "", "address foo]bar:baz: unexpected ']' in address"}));

}  // namespace
}  // namespace tessaro
