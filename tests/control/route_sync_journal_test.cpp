/*
 * Checks how the route journal's metric and prefixes are derived, and how the file is written,
 * read back and refused. A sample state goes to disk through the real writer or through encodeWith
 * after one deliberate change, and the reader must accept the first and reject the second with the
 * expected message. Owner, platform and metric hang together, since the metric is computed from
 * the other two and changing one alone breaks the identity check. Write calls return an error that
 * is false on success, which is why a good write sits inside ASSERT_FALSE.
 */
#include "control/route_sync_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "control/tls_fixture.h"

namespace tessaro {
namespace {

constexpr const char* kOwner = "c0ffee00112233445566778899aabbcc";

// The metric is computed from the same owner and platform, so the state stays consistent until a
// test alters one of them. The result is dereferenced unchecked, so platform has to be one that
// routeSyncMetric accepts. path must be the place the journal will be read from, because the
// reader compares it with state_file.
routeSyncState sampleState(const std::string& path, const std::string& platform = "linux") {
  routeSyncState s;
  s.owner = kOwner;
  s.device_id = "dev-1";
  s.platform = platform;
  s.state_file = path;
  s.boot_id = "boot-1";
  s.tun = "ppp0";
  s.if_index = 7;
  s.vpn_ip = "10.0.0.5";
  s.metric = *routeSyncMetric(kOwner, platform);
  // The larger prefix comes first here, so the ascending order checked in the written file cannot
  // come from the order of insertion.
  s.routes = {{"10.2.0.0/16", "created"}, {"10.1.0.0/16", "pending"}};
  return s;
}

TEST(RouteSyncMetricTest, StaysInThePlatformRangeAndFollowsTheOwner) {
  for (const char* owner : {"00000000000000000000000000000000", "ffffffffffffffffffffffffffffffff", kOwner}) {
    auto darwinMetric = routeSyncMetric(owner, "darwin");
    auto linuxMetric = routeSyncMetric(owner, "linux");
    auto windows = routeSyncMetric(owner, "windows");
    ASSERT_TRUE(darwinMetric && linuxMetric && windows);
    EXPECT_EQ(*darwinMetric, *linuxMetric);
    // Darwin and Linux share the range 2^30 to 2^31 - 1, while Windows gets the 16384 values from
    // 32768 to 49151. The all-zero and all-f owners probe the two extremes.
    EXPECT_GE(*darwinMetric, 1073741824u);
    EXPECT_LE(*darwinMetric, 2147483647u);
    EXPECT_GE(*windows, 32768u);
    EXPECT_LE(*windows, 49151u);
  }
  // Two owners that differ in a single hex digit must already get different metrics, since the
  // metric is what tells one session's routes from another's.
  EXPECT_NE(*routeSyncMetric("00000001000000000000000000000000", "linux"),
            *routeSyncMetric("00000002000000000000000000000000", "linux"));
  EXPECT_FALSE(routeSyncMetric("C0FFEE00112233445566778899AABBCC", "linux")) << "upper case is not canonical";
  EXPECT_FALSE(routeSyncMetric("c0ffee", "linux"));
}

TEST(RouteSyncPrefixesTest, LimitsCountAndRefusesOverlaps) {
  std::vector<std::string> many;
  for (int i = 0; i < 257; ++i) many.push_back("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24");
  auto tooMany = routeSyncPrefixes(many);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "route snapshot exceeds 256 routes");
  many.pop_back();
  EXPECT_TRUE(routeSyncPrefixes(many));
  // The wider prefix is passed last but named first in the message, so the wording does not depend
  // on the caller's order.
  auto overlap = routeSyncPrefixes({"10.1.0.0/16", "10.0.0.0/8"});
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().message(), "overlapping gateway CIDRs: 10.0.0.0/8 and 10.1.0.0/16");
  EXPECT_TRUE(routeSyncPrefixes({}));
}

class RouteJournalTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  // Built from dir, so dir must stay declared above it. Nothing here creates the routes directory,
  // which leaves that to the first write.
  std::string path = dir.path() + "/routes/dev-1.json";
};

TEST_F(RouteJournalTest, WritesAPrivateSortedIndentedFileThatReadsBack) {
  routeSyncState s = sampleState(path);
  ASSERT_FALSE(writeRouteSyncState(path, s));
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0600 with none of them set.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  std::string text = testing::readFile(path);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"owner\": ")) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_LT(text.find("10.1.0.0/16"), text.find("10.2.0.0/16"));
  auto back = readRouteSyncState(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->routes, s.routes);
  EXPECT_EQ(back->metric, s.metric);
  EXPECT_EQ(back->if_index, 7);
  // No temporary file is left beside the journal.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() + "/routes"), {}), 1);
}

TEST_F(RouteJournalTest, RefusesToReplaceASymlinkOrSpecialFile) {
  ASSERT_FALSE(writeRouteSyncState(path, sampleState(path)));
  std::string link = dir.path() + "/routes/link.json";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(writeRouteSyncState(link, sampleState(link)).message(), "route journal cannot be a symlink or special file");
  // A directory stands in for the special file, and it gets the same refusal as the link.
  std::string sub = dir.path() + "/routes/sub.json";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(writeRouteSyncState(sub, sampleState(sub)).message(), "route journal cannot be a symlink or special file");
}

struct JournalRow {
  const char* name;
  // A function rather than a fixed string, because the journal has to contain its own path and the
  // scratch directory is known only when the test runs.
  std::function<std::string(const std::string& path)> text;  // journal content
  // Part of the expected message; the reader may add detail around it.
  const char* error;
};

class RouteJournalReadTest : public ::testing::TestWithParam<JournalRow> {};

// Encodes without going through writeRouteSyncState, so a state that breaks the rules can still be
// turned into journal text. The metric is not recomputed after the change.
std::string encodeWith(const std::string& path, const std::function<void(routeSyncState&)>& change) {
  routeSyncState s = sampleState(path);
  change(s);
  return encodeRouteSyncState(s);
}

TEST_P(RouteJournalReadTest, RefusesBadJournals) {
  testing::ScratchDir dir;
  std::string path = dir.path() + "/j.json";
  testing::writeFile(path, GetParam().text(path));
  // With a private mode set, the refusal must come from the content and not from the permission
  // check.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto r = readRouteSyncState(path);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(GetParam().error), std::string::npos) << r.error().message();
}

// One message serves several mismatches, so these rows prove that a journal is refused but not
// which field was at fault.
const char* const kIdentity = "invalid route journal identity or ownership fingerprint";

// Each row spoils one thing. TooLarge pads with spaces, which JSON would allow, so that size alone
// is wrong. MetricOfAnotherOwner flips the lowest bit, giving a plausible number that does not
// match the owner. MetricOfAnotherPlatform keeps a metric of at least 2^30 where Windows allows at
// most 49151.
INSTANTIATE_TEST_SUITE_P(
    Rows, RouteJournalReadTest,
    ::testing::ValuesIn(std::vector<JournalRow>{
        {"UnknownMember", [](const std::string& p) {
           std::string t = encodeWith(p, [](routeSyncState&) {});
           // Position 1 is just after the opening brace, so the text stays valid JSON and the
           // unknown name is the sole problem.
           return t.insert(1, "\"extra\":1,"); }, "unknown field \"extra\""},
        {"SecondValue", [](const std::string& p) { return encodeWith(p, [](routeSyncState&) {}) + " {}"; },
         "trailing route journal data"},
        {"TooLarge", [](const std::string& p) { return encodeWith(p, [](routeSyncState&) {}) + std::string(kMaxRouteJournalBytes, ' '); },
         "invalid route journal size"},
        {"MetricOfAnotherOwner", [](const std::string& p) { return encodeWith(p, [](routeSyncState& s) { s.metric ^= 1; }); }, kIdentity},
        {"MetricOfAnotherPlatform", [](const std::string& p) { return encodeWith(p, [](routeSyncState& s) { s.platform = "windows"; }); }, kIdentity},
        {"OtherPath", [](const std::string& p) { return encodeWith(p, [](routeSyncState& s) { s.state_file = "/var/run/x.json"; }); }, kIdentity},
        {"VersionTwo", [](const std::string& p) { return encodeWith(p, [](routeSyncState& s) { s.version = 2; }); }, kIdentity},
        {"LeadingZeroVPNAddress", [](const std::string& p) { return encodeWith(p, [](routeSyncState& s) { s.vpn_ip = "10.0.0.05"; }); }, kIdentity},
        {"BadTunName", [](const std::string& p) { return encodeWith(p, [](routeSyncState& s) { s.tun = "-tun"; }); }, kIdentity},
        {"NoRoutesMember", [](const std::string& p) {
           std::string t = encodeWith(p, [](routeSyncState& s) { s.routes.clear(); });
           // Cuts the empty member out together with its leading comma, leaving valid JSON. A
           // missing routes member is thereby told apart from an empty one.
           return t.replace(t.find(",\n  \"routes\": {}"), std::string(",\n  \"routes\": {}").size(), ""); }, kIdentity},
        {"UnknownEntryState", [](const std::string& p) { return encodeWith(p, [](routeSyncState& s) { s.routes["10.3.0.0/16"] = "done"; }); },
         "invalid route journal entry"},
        {"HostBitsInKey", [](const std::string& p) { return encodeWith(p, [](routeSyncState& s) { s.routes["10.3.0.1/16"] = "created"; }); },
         "invalid route journal entry"},
        {"OverlappingKeys", [](const std::string& p) { return encodeWith(p, [](routeSyncState& s) { s.routes["10.0.0.0/8"] = "created"; }); },
         "overlapping gateway CIDRs"},
    }),
    [](const ::testing::TestParamInfo<JournalRow>& info) { return std::string(info.param.name); });

TEST_F(RouteJournalTest, RefusesAPublicModeOrALinkInPlaceOfTheFile) {
  ASSERT_FALSE(writeRouteSyncState(path, sampleState(path)));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(readRouteSyncState(path));
  // Restores the accepted mode, so the next refusal can only be due to the link.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  std::string link = dir.path() + "/routes/link.json";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto r = readRouteSyncState(link);
  ASSERT_FALSE(r);
  // ELOOP is what open reports for a symlink under O_NOFOLLOW, so the link itself is refused
  // although its target is a good journal.
  EXPECT_EQ(r.error().errnum(), ELOOP);
}

}  // namespace
}  // namespace tessaro
