/*
 * Exercises the path a route record takes between memory and disk: a target becomes a canonical
 * prefix, a record is validated, a wanted route is matched against a live table, and the journal
 * is encoded, stored and loaded again. The tables pair an input with the exact error text, or the
 * start of it, and an empty text marks the accepted or refused side, depending on the table. The
 * load tests put text in a private file through JournalFile and read it with a fresh routeJournal.
 * Rows build on a valid entry and a matching head, so the marker in both must stay the same or
 * many rows would fail for the wrong reason.
 */
#include "hostnet/route_journal.h"
#include "route_test_fixture.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/test_dir_helper.h"

namespace tessaro {
namespace {

using testing_routes::R;
// The name is handed to GoogleTest as the test's suffix, so it has to be unique within the table
// and made of letters, digits or underscores.
struct PrefixCase {
  std::string name;
  std::string target;
  std::string want;  // empty: refused
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// PrefixCase. With it, a failure shows the row's name instead of the raw bytes of the struct.
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }

class RoutePrefixTable : public ::testing::TestWithParam<PrefixCase> {};

// The error must quote the target exactly as it was passed in, blanks included, so the expected
// text is built from the row and a refused row needs no text of its own.
TEST_P(RoutePrefixTable, CanonicalisesOrRefusesTheTarget) {
  const auto& c = GetParam();
  auto got = routePrefix(c.target);
  if (c.want.empty()) {
    // The streamed value is evaluated only when the assertion fails, which is when got holds a
    // prefix, so the dereference is valid there. The success branch reads the error in the same
    // way.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), "invalid IPv4 route \"" + c.target + "\"");
  } else {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, RoutePrefixTable,
                         ::testing::ValuesIn(std::vector<PrefixCase>{
                             {"DefaultWord", "default", "0.0.0.0/0"},
                             {"BareAddress", "10.0.0.1", "10.0.0.1/32"},
                             {"HostBitsMasked", "10.1.2.3/8", "10.0.0.0/8"},
                             {"DefaultPrefix", "0.0.0.0/0", "0.0.0.0/0"},
                             {"IPv6", "fe80::1", ""},
                             {"MappedIPv6", "::ffff:10.0.0.1", ""},
                             {"LengthTooLong", "10.0.0.0/33", ""},
                             {"Empty", "", ""},
                             {"LeadingZeroOctet", "10.0.0.01", ""},
                             {"TrailingBlank", "10.0.0.1 ", ""},
                         }),
                         [](const auto& info) { return info.param.name; });

struct ValidateCase {
  std::string name;
  ownedRoute route;
  std::string want;  // empty: valid
};

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class ValidateTable : public ::testing::TestWithParam<ValidateCase> {};

// A valid record yields an Error with an empty message, so this one comparison covers both the
// accepted and the refused rows.
TEST_P(ValidateTable, ChecksPrefixInterfaceAndGatewayInOrder) {
  const auto& c = GetParam();
  Error err = validateOwnedRoute(c.route);
  EXPECT_EQ(err.message(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Records, ValidateTable,
    ::testing::ValuesIn(std::vector<ValidateCase>{
        {"TunnelRouteWithoutGateway", R("0.0.0.0/0", "", "utun4", 12), ""},
        {"BridgeInterface", R("192.168.2.0/24", "192.168.1.1", "bridge100", 9), ""},
        {"AddressWithoutLength", R("10.0.0.1", "", "en0", 4), "invalid recorded route prefix \"10.0.0.1\""},
        {"DefaultWord", R("default", "", "en0", 4), "invalid recorded route prefix \"default\""},
        {"UnmaskedPrefix", R("10.1.0.0/8", "", "en0", 4), "invalid recorded route prefix \"10.1.0.0/8\""},
        {"TrailingSpaceInName", R("10.0.0.0/8", "", "en0 ", 4), "invalid recorded route interface \"en0 \""},
        {"OptionLikeName", R("10.0.0.0/8", "", "-x", 4), "invalid recorded route interface \"-x\""},
        {"SlashInName", R("10.0.0.0/8", "", "a/b", 4), "invalid recorded route interface \"a/b\""},
        {"NewlineInName", R("10.0.0.0/8", "", "en0\nx", 4), "invalid recorded route interface \"en0\\nx\""},
        {"EmptyName", R("10.0.0.0/8", "", "", 4), "invalid recorded route interface \"\""},
        {"ZeroIndex", R("10.0.0.0/8", "", "en0", 0), "invalid recorded route interface \"en0\""},
        {"IPv6Gateway", R("10.0.0.0/8", "::1", "en0", 4), "invalid recorded gateway \"::1\""},
        {"MappedGateway", R("10.0.0.0/8", "::ffff:10.0.0.1", "en0", 4),
         "invalid recorded gateway \"::ffff:10.0.0.1\""},
        // The prefix is checked before the interface.
        {"PrefixBeforeInterface", R("bogus", "", "", 0), "invalid recorded route prefix \"bogus\""},
    }),
    [](const auto& info) { return info.param.name; });

// The two live routes differ only in their gateway, and the wanted route names none. Picking
// either could change a route that belongs to someone else, so the lookup has to fail instead of
// returning the first.
TEST(RouteAt, RefusesTwoUnscopedRoutesWithTheSamePrefix) {
  std::vector<ownedRoute> live = {R("10.0.0.0/8", "192.168.1.1", "en0", 4), R("10.0.0.0/8", "192.168.1.2", "en0", 4)};
  auto got = routeAt(live, R("10.0.0.0/8", "", "en0", 4));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ambiguous routes for 10.0.0.0/8; refusing to modify them");
}

// An unscoped route is identified by its prefix alone, so asking for utun4 with index 12 still
// finds the one through en0. A scoped route also needs its interface index, while its name plays
// no part: "whatever" with index 5 finds the en1 route.
TEST(RouteAt, TellsScopedFromUnscopedAndScopedByIndex) {
  ownedRoute unscoped = R("0.0.0.0/0", "192.168.1.1", "en0", 4);
  ownedRoute scopedEn0 = unscoped;
  scopedEn0.Scoped = true;
  ownedRoute scopedEn1 = R("0.0.0.0/0", "10.9.0.1", "en1", 5);
  scopedEn1.Scoped = true;
  // The scoped en0 route stands first on purpose: a lookup that ignored Scoped would meet it
  // before the unscoped one.
  std::vector<ownedRoute> live = {scopedEn0, unscoped, scopedEn1};

  auto got = routeAt(live, R("0.0.0.0/0", "", "utun4", 12));
  // The result has two layers: the outer one holds an error, as for ambiguous routes, and the
  // inner one is empty when no route matches. Both must be checked before the double dereference.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, unscoped);

  ownedRoute want = R("0.0.0.0/0", "", "whatever", 5);
  want.Scoped = true;
  got = routeAt(live, want);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, scopedEn1);

  // The prebuilt index has to agree with routeAt on the same wanted route.
  routeTableIndex index(live);
  auto viaIndex = index.lookup(want);
  ASSERT_TRUE(viaIndex && *viaIndex);
  EXPECT_EQ(**viaIndex, scopedEn1);

  // Finding nothing is a success with an empty inner value, not an error.
  auto none = routeAt(live, R("10.0.0.0/8", "", "en0", 4));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Comparing the whole text fixes the member order as well as the values. The tunnel route has no
// gateway and is not scoped, so both members are absent; the scoped route has neither marker nor
// tag, and its entry has no previous route, so those are left out too.
TEST(RouteJournalJson, WritesMembersInOrderAndOmitsZeroValues) {
  ownedRoute full = R("0.0.0.0/0", "", "utun4", 12);
  full.Scoped = false;
  full.Marker = 1073741825;
  full.Tagged = true;
  routeJournalState state;
  state.Marker = 1073741825;
  state.Entries.push_back({full, "vpn", R("0.0.0.0/0", "192.168.1.1", "en0", 4)});
  ownedRoute scoped = R("10.0.0.0/8", "192.168.1.1", "en0", 4);
  scoped.Scoped = true;
  state.Entries.push_back({scoped, "exclude", std::nullopt});
  EXPECT_EQ(encodeJsonCompact(routeJournalStateToJson(state)),
            "{\"version\":1,\"marker\":1073741825,\"entries\":["
            "{\"route\":{\"prefix\":\"0.0.0.0/0\",\"interface\":\"utun4\",\"interface_index\":12,"
            "\"marker\":1073741825,\"tagged\":true},\"kind\":\"vpn\","
            "\"previous\":{\"prefix\":\"0.0.0.0/0\",\"gateway\":\"192.168.1.1\",\"interface\":\"en0\","
            "\"interface_index\":4}},"
            "{\"route\":{\"prefix\":\"10.0.0.0/8\",\"gateway\":\"192.168.1.1\",\"interface\":\"en0\","
            "\"interface_index\":4,\"scoped\":true},\"kind\":\"exclude\"}]}");

  // Members left out of the text must come back as their zero values, or the entries would not
  // compare equal after the round trip.
  auto back = routeJournalStateFromJson(routeJournalStateToJson(state));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Marker, state.Marker);
  EXPECT_EQ(back->Entries, state.Entries);

  // The journal's own writer, entry by entry, writes the same text, also
  // for names the encoder escapes and for none at all.
  EXPECT_EQ(encodeRouteJournal(state), encodeJsonCompact(routeJournalStateToJson(state)));
  // Entries pile up over the loop, so each round encodes the earlier names again along with the
  // new one. The names hold markup characters, a quote, multi-byte UTF-8 and a control byte, which
  // are places where two encoders could easily differ.
  for (const std::string name : {"e<n>&0", "en\"0", "\xc3\xa9n0", "e\xe2\x80\xa8n0", "en\x01"}) {
    state.Entries.push_back({R("10.1.0.0/16", "192.168.1.1", name, 5), "exclude", std::nullopt});
    EXPECT_EQ(encodeRouteJournal(state), encodeJsonCompact(routeJournalStateToJson(state))) << name;
  }
  EXPECT_EQ(encodeRouteJournal(routeJournalState{}), encodeJsonCompact(routeJournalStateToJson(routeJournalState{})));
}

// A journal file with the given content, private as the store requires.
struct JournalFile {
  // Must stay above path, whose initialiser calls dir.path(): members are initialised in the order
  // of their declaration.
  TempDir dir;
  std::string path = dir.path() + "/owned-routes-v1.json";
  // The temporary stream is destroyed at the end of its statement, so the content is flushed and
  // the file closed before the mode changes. Opening truncates, so a second write replaces the
  // first. Without the mode change the usual umask could leave the file readable by others, and
  // load would refuse it before looking at the content.
  void write(const std::string& content) {
    std::ofstream(path) << content;
    ::chmod(path.c_str(), 0600);
  }
  // Builds a new routeJournal for each call, so a result depends only on the file and not on an
  // earlier load.
  Result<routeJournalState> load() {
    routeJournal j;
    j.path = path;
    return j.load();
  }
};

// A route that passes the ownership check: it is tagged, not scoped, and its marker equals the one
// in the default head of journalWith. Changing either marker alone makes the rows built on it fail
// as foreign routes.
const std::string kOwnedVpn =
    "{\"prefix\":\"0.0.0.0/0\",\"interface\":\"utun4\",\"interface_index\":12,\"marker\":1073741825,\"tagged\":true}";

// Both parts are pasted in as raw JSON without any check, so a row can supply broken members.
// Empty entries give an empty array, and a row that passes its own head must supply both version
// and marker.
std::string journalWith(const std::string& entries, const std::string& head = "\"version\":1,\"marker\":1073741825") {
  return "{" + head + ",\"entries\":[" + entries + "]}";
}

struct LoadCase {
  std::string name;
  std::string content;
  std::string want;  // empty: loads; "<path>" stands for the file's path
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class JournalLoadTable : public ::testing::TestWithParam<LoadCase> {};

// Only the start of the message is compared, up to the length of the expected text. "invalid route
// ownership record" therefore accepts whatever detail follows it, and a row need not repeat that.
TEST_P(JournalLoadTable, RefusesTheWholeJournalOnOneBadRule) {
  const auto& c = GetParam();
  JournalFile f;
  f.write(c.content);
  auto got = f.load();
  std::string want = c.want;
  // The file lies in a directory known only at run time, so its path is filled in here. The 6 is
  // the length of the placeholder, and only its first occurrence is replaced.
  if (auto at = want.find("<path>"); at != std::string::npos) want.replace(at, 6, f.path);
  if (want.empty()) {
    EXPECT_TRUE(got) << got.error().message();
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().substr(0, want.size()), want) << got.error().message();
  }
}

// Each refused row departs from a good journal in one respect, so its message shows which rule
// fired. OtherMarker, for example, is one higher in the route than in the head. A previous route
// is accepted under kind "vpn" but refused under "server", and it must share the entry's prefix,
// carry no tag and be a valid record itself. Unknown members and data after the closing brace are
// errors rather than being ignored.
INSTANTIATE_TEST_SUITE_P(
    Files, JournalLoadTable,
    ::testing::ValuesIn(std::vector<LoadCase>{
        {"OwnedVpnEntry", journalWith("{\"route\":" + kOwnedVpn + ",\"kind\":\"vpn\"}"), ""},
        {"VpnEntryWithPrevious",
         journalWith("{\"route\":" + kOwnedVpn +
                     ",\"kind\":\"vpn\",\"previous\":{\"prefix\":\"0.0.0.0/0\",\"gateway\":\"192.168.1.1\","
                     "\"interface\":\"en0\",\"interface_index\":4}}"),
         ""},
        {"VersionTwo", journalWith("", "\"version\":2,\"marker\":1073741825"), "invalid route journal: <path>"},
        {"MarkerZero", journalWith("", "\"version\":1,\"marker\":0"), "invalid route journal: <path>"},
        {"NoVersion", "{\"marker\":5,\"entries\":[]}", "invalid route journal: <path>"},
        {"UntaggedEntry",
         journalWith("{\"route\":{\"prefix\":\"0.0.0.0/0\",\"interface\":\"utun4\",\"interface_index\":12,"
                     "\"marker\":1073741825},\"kind\":\"vpn\"}"),
         "invalid route ownership record"},
        {"ScopedEntry",
         journalWith("{\"route\":{\"prefix\":\"0.0.0.0/0\",\"interface\":\"utun4\",\"interface_index\":12,"
                     "\"scoped\":true,\"marker\":1073741825,\"tagged\":true},\"kind\":\"vpn\"}"),
         "invalid route ownership record"},
        {"OtherMarker",
         journalWith("{\"route\":{\"prefix\":\"0.0.0.0/0\",\"interface\":\"utun4\",\"interface_index\":12,"
                     "\"marker\":1073741826,\"tagged\":true},\"kind\":\"vpn\"}"),
         "invalid route ownership record"},
        {"DuplicatePrefix",
         journalWith("{\"route\":" + kOwnedVpn + ",\"kind\":\"vpn\"},{\"route\":" + kOwnedVpn + ",\"kind\":\"vpn\"}"),
         "duplicate route journal entry: 0.0.0.0/0"},
        {"UnknownKind", journalWith("{\"route\":" + kOwnedVpn + ",\"kind\":\"tunnel\"}"), "invalid route kind"},
        {"ServerWithPrevious",
         journalWith("{\"route\":" + kOwnedVpn +
                     ",\"kind\":\"server\",\"previous\":{\"prefix\":\"0.0.0.0/0\",\"gateway\":\"192.168.1.1\","
                     "\"interface\":\"en0\",\"interface_index\":4}}"),
         "invalid replaced route record"},
        {"TaggedPrevious",
         journalWith("{\"route\":" + kOwnedVpn +
                     ",\"kind\":\"vpn\",\"previous\":{\"prefix\":\"0.0.0.0/0\",\"gateway\":\"192.168.1.1\","
                     "\"interface\":\"en0\",\"interface_index\":4,\"tagged\":true}}"),
         "invalid replaced route record"},
        {"PreviousAtOtherPrefix",
         journalWith("{\"route\":" + kOwnedVpn +
                     ",\"kind\":\"vpn\",\"previous\":{\"prefix\":\"10.0.0.0/8\",\"gateway\":\"192.168.1.1\","
                     "\"interface\":\"en0\",\"interface_index\":4}}"),
         "invalid replaced route record"},
        {"InvalidPrevious",
         journalWith("{\"route\":" + kOwnedVpn +
                     ",\"kind\":\"vpn\",\"previous\":{\"prefix\":\"0.0.0.0/0\",\"gateway\":\"::1\","
                     "\"interface\":\"en0\",\"interface_index\":4}}"),
         "invalid recorded gateway \"::1\""},
        {"UnmaskedRoute",
         journalWith("{\"route\":{\"prefix\":\"10.0.0.1\",\"interface\":\"en0\",\"interface_index\":4,"
                     "\"marker\":1073741825,\"tagged\":true},\"kind\":\"exclude\"}"),
         "invalid recorded route prefix \"10.0.0.1\""},
        {"UnknownMember", journalWith("{\"route\":" + kOwnedVpn + ",\"kind\":\"vpn\",\"note\":1}"),
         "read recovery state <path>: json: unknown field \"note\""},
        {"TrailingData", journalWith("") + "{}", "trailing data in recovery state: <path>"},
        {"NegativeMarker", journalWith("", "\"version\":1,\"marker\":-1"),
         "read recovery state <path>: json: cannot unmarshal number -1 into field marker"},
    }),
    [](const auto& info) { return info.param.name; });

// A missing file gives marker 0, a value that is refused when a file contains it, as the
// MarkerZero row shows. The caller thus gets a usable empty state on a first run.
TEST(JournalLoad, MissingFileIsAnEmptyJournalAndAPublicFileIsRefused) {
  JournalFile f;
  auto empty = f.load();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->Version, 1);
  EXPECT_EQ(empty->Marker, 0u);
  EXPECT_TRUE(empty->Entries.empty());

  // The content is valid, so the wider file mode is the only thing left to refuse.
  f.write(journalWith(""));
  ::chmod(f.path.c_str(), 0644);
  auto refused = f.load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "recovery state must be private: " + f.path);
}

// The journal as its writer writes it is read without a JSON tree; the
// same journal written otherwise (blanks, another member order, escaped
// texts, a number past a member's type) reads as the JSON reader reads it.
TEST(JournalLoad, AJournalReadsTheSameAsWrittenAndAsAnyOtherJSON) {
  routeJournalState state;
  state.Marker = 1073741825;
  ownedRoute vpn = R("0.0.0.0/0", "", "utun4", 12);
  vpn.Marker = state.Marker;
  vpn.Tagged = true;
  state.Entries.push_back({vpn, "vpn", R("0.0.0.0/0", "192.168.1.1", "en0", 4)});
  for (const std::string name : {"en0", "e<n>&0", "\xc3\xa9n0"}) {
    // Each name gets its own prefix because the loader refuses two entries for the same one.
    ownedRoute direct = R(name == "en0" ? "10.1.0.0/16" : name == "e<n>&0" ? "10.2.0.0/16" : "10.3.0.0/16",
                          "192.168.1.1", name, 4);
    // Without the journal's marker and the tag the loader would reject the entry as not owned.
    direct.Marker = state.Marker;
    direct.Tagged = true;
    state.Entries.push_back({direct, "exclude", std::nullopt});
  }
  const std::string written = encodeRouteJournal(state);
  std::string reordered = written;
  // The 31 is the length of the text being searched for, so the swap replaces exactly these two
  // members.
  reordered.replace(reordered.find("\"version\":1,\"marker\":1073741825"), 31, "\"marker\":1073741825,\"version\":1");
  std::string spaced = written;
  spaced.insert(spaced.find("\"entries\""), " ");
  JournalFile f;
  // The last variant cuts off the closing two characters and puts them back with a newline after
  // them, so it differs from the written text by that newline only.
  for (const std::string& text : {written, reordered, spaced, written.substr(0, written.size() - 2) + "]}\n"}) {
    SCOPED_TRACE(text);
    f.write(text);
    auto loaded = f.load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Marker, state.Marker);
    EXPECT_EQ(loaded->Entries, state.Entries);
  }
  // Past its type, as written or not: refused by the JSON reader's words.
  std::string huge = written;
  // The first match is in the replaced route of the first entry, since the tunnel route's own
  // index is 12. The 19 is the length of the matched text, and the new number is one above the
  // largest signed 64-bit value.
  huge.replace(huge.find("\"interface_index\":4"), 19, "\"interface_index\":9223372036854775808");
  f.write(huge);
  auto refused = f.load();
  ASSERT_FALSE(refused);
  // The message begins with the file's path, so the test searches for the part that follows.
  EXPECT_NE(refused.error().message().find("cannot unmarshal number 9223372036854775808 into field interface_index"),
            std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace tessaro
