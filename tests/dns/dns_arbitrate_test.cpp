/*
 * Checks how the DNS engine chooses between the answers of two upstream groups, "cn" and "global".
 * Each table row describes both sides; build() turns them into group results that go straight into
 * arbitrate(), so no query is sent. The outcome is compared by group, response bytes or error
 * text, and by the poison counter. fakeCountry stands in for the address lookup throughout, and
 * the last tests pin the log lines and the classification helpers the choice rests on.
 */
#include <gtest/gtest.h>

#include "dns/dnspolicy/dns_engine.h"
#include "dns/message_builder.h"

namespace tessaro::dnspolicy {
namespace {

using dnstest::Msg;

// 1.x is China, 9.x the US, 133.x Japan; everything else cannot be placed.
std::string fakeCountry(std::span<const uint8_t> ip) {
  if (ip.size() != 4) return "";
  if (ip[0] == 1) return "cn";
  // The padding here and the lower case above mean that country codes must be trimmed and
  // case-folded before they are compared.
  if (ip[0] == 9) return " US ";
  if (ip[0] == 133) return "JP";
  // ZZ counts as unplaced, neither local nor foreign, which is what the rows using octets 50 and
  // 60 rely on.
  return "ZZ";
}

// A side that is not present becomes an empty optional, while one with err set is a group that
// answered with a failure; err takes precedence over rcode and first.
struct Side {
  bool present = true;
  std::string err;             // non-empty: the group failed
  int rcode = 0;
  std::vector<uint8_t> first;  // first octets of the A records
};

struct ArbCase {
  std::string label;
  std::string country;
  bool strict;
  std::string name;
  Side cn, global;
  std::string wantGroup;  // empty: an error is expected
  std::string wantError;
  uint64_t wantPoisoned = 0;
};

// gtest finds this by argument lookup and prints the label in place of the raw bytes of the
// parameter.
void PrintTo(const ArbCase& c, std::ostream* os) { *os << c.label; }

std::optional<groupResult> build(const Side& s, const std::string& group) {
  if (!s.present) return std::nullopt;
  groupResult r;
  r.group = group;
  if (!s.err.empty()) {
    r.err = Error::New(s.err);
    // A failed group returns before a response or addresses are filled in, so it carries only its
    // name and error.
    return r;
  }
  std::vector<dnstest::Record> records;
  for (uint8_t o : s.first) records.push_back(o == 8 ? dnstest::A(8, 7, 198, 45) : dnstest::A(o, 2, 3, 4));
  r.response = dnstest::response(1, "x.y", s.rcode, records);
  for (const auto& rec : records) r.ips.push_back(rec.data);
  return r;
}

std::vector<ArbCase> arbCases() {
  const Side none{false, "", 0, {}};
  return {
      {"CnPlacedLocallyWinsOverGlobal", "CN", false, "a.example.", {true, "", 0, {1}}, {true, "", 0, {9}}, "cn", "", 0},
      {"CnOnlyAbroadIsSuspicious", "CN", false, "a.example.", {true, "", 0, {9}}, {true, "down", 0, {}}, "",
       "suspicious cn-only answer for non-cn domain: a.example.", 0},
      {"CnOnlyAbroadForDotCnName", "CN", false, "a.example.cn.", {true, "", 0, {9}}, {true, "down", 0, {}}, "cn", "", 0},
      {"StrictRefusesUnplacedCnOnly", "CN", true, "a.example.", {true, "", 0, {50}}, none, "",
       "remote DNS failed; refusing an unclassified local-only answer for a.example.", 0},
      {"StrictAcceptsLocalSuffixCnOnly", "CN", true, "网站.中国.", {true, "", 0, {50}}, none, "cn", "", 0},
      {"CnNameErrorGlobalHasAddresses", "CN", false, "a.example.", {true, "", 3, {}}, {true, "", 0, {50}}, "global", "", 0},
      {"GlobalNameErrorCnHasAddresses", "CN", false, "a.example.", {true, "", 0, {50}}, {true, "", 3, {}}, "cn", "", 0},
      {"PoisonedCnDropsToGlobal", "CN", false, "a.example.", {true, "", 0, {8}}, {true, "", 0, {9}}, "global", "", 1},
      {"PoisonedCnAndFailedGlobal", "CN", false, "a.example.", {true, "", 0, {8}}, {true, "timeout", 0, {}}, "",
       "both groups failed global=timeout", 1},
      {"BothFailedNamesBoth", "CN", false, "a.example.", {true, "refused", 0, {}}, {true, "timeout", 0, {}}, "",
       "both groups failed: cn=refused global=timeout", 0},
      {"BothAbsent", "CN", false, "a.example.", none, none, "", "both groups failed", 0},
      {"GlobalOnly", "CN", false, "a.example.", {true, "x", 0, {}}, {true, "", 0, {50}}, "global", "", 0},
      {"CnAbroadGlobalLocalIsPollution", "CN", false, "a.example.", {true, "", 0, {9}}, {true, "", 0, {1}}, "global", "", 0},
      {"BothUnplacedPrefersCnAddresses", "CN", false, "a.example.", {true, "", 0, {50}}, {true, "", 0, {60}}, "cn", "", 0},
      {"BothUnplacedStrictPrefersGlobal", "CN", true, "a.example.", {true, "", 0, {50}}, {true, "", 0, {60}}, "global", "", 0},
      {"BothEmptyTakesCn", "CN", false, "a.example.", {true, "", 0, {}}, {true, "", 0, {}}, "cn", "", 0},
      {"JapanGlobalLocalBeatsCn", "jp", false, "a.example.", {true, "", 0, {50}}, {true, "", 0, {133}}, "global", "", 0},
      {"JapanCnLocalWins", "JP", false, "a.example.", {true, "", 0, {133}}, {true, "", 0, {133}}, "cn", "", 0},
      {"JapanUnplacedLocalName", "JP", false, "a.example.jp.", {true, "", 0, {50}}, {true, "", 0, {60}}, "cn", "", 0},
      {"JapanUnplacedOtherName", "JP", false, "a.example.", {true, "", 0, {50}}, {true, "", 0, {60}}, "global", "", 0},
      {"JapanOnlyCnAbroadIsFine", "JP", false, "a.example.", {true, "", 0, {9}}, none, "cn", "", 0},
  };
}

class Arbitration : public testing::TestWithParam<ArbCase> {};

TEST_P(Arbitration, ChoosesOrRefuses) {
  const ArbCase& c = GetParam();
  std::vector<std::string> logs;
  DnsEngine engine(NewDnsCache(0), NewUpstreamPool(), [&](const std::string& l) { logs.push_back(l); });
  engine.SetCountryLookup(fakeCountry);
  engine.SetLocalCountry(c.country);
  engine.SetStrictRemoteFailures(c.strict);
  // Without a filter the rows with octet 8 would be judged as ordinary unplaced addresses and the
  // poison counter would stay 0.
  engine.SetPoisonFilter(NewPoisonFilter());
  auto cn = build(c.cn, "cn");
  auto global = build(c.global, "global");
  auto got = engine.arbitrate(c.name, cn, global);
  if (c.wantGroup.empty()) {
    ASSERT_FALSE(got) << got->group;
    EXPECT_EQ(got.error().message(), c.wantError);
  } else {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->group, c.wantGroup);
    // Comparing the bytes as well as the name catches a result that is labelled with one group but
    // carries the other's response.
    EXPECT_EQ(got->response, c.wantGroup == "cn" ? cn->response : global->response);
  }
  // This is checked for refusals too: a poisoned cn answer beside a failed global group still
  // counts 1.
  EXPECT_EQ(engine.GetStats().Poisoned, c.wantPoisoned);
}

INSTANTIATE_TEST_SUITE_P(Table, Arbitration, testing::ValuesIn(arbCases()),
                         [](const auto& info) { return info.param.label; });

TEST(ArbitrationLogs, RcodeShortcutSkipsClassificationAndPollutionIsLogged) {
  std::vector<std::string> logs;
  DnsEngine engine(NewDnsCache(0), NewUpstreamPool(), [&](const std::string& l) { logs.push_back(l); });
  engine.SetCountryLookup(fakeCountry);
  // No local country is set, so the CN default applies. Rcode 3 against a side with addresses
  // settles the choice before any address is classified, hence the empty log.
  ASSERT_TRUE(engine.arbitrate("a.", build({true, "", 3, {}}, "cn"), build({true, "", 0, {9}}, "global")));
  EXPECT_TRUE(logs.empty());
  ASSERT_TRUE(engine.arbitrate("a.", build({true, "", 0, {9}}, "cn"), build({true, "", 0, {1}}, "global")));
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "DNS arbitrate a.: cn_ips=[9.2.3.4] cn_geo=Global, global_ips=[1.2.3.4] global_geo=CN");
  EXPECT_EQ(logs[1], "DNS pollution suspected for a.: cn returned global IPs, using global group");
}

TEST(Geo, ClassificationAndLocalNames) {
  auto ip = [](uint8_t a) { return ByteBuf{a, 1, 1, 1}; };
  // One local and one foreign address tie, and an empty country means CN. With 133.x added below,
  // foreign wins two to one.
  EXPECT_EQ(classifyIPsByIPLocCountry(fakeCountry, {ip(1), ip(9)}, ""), GeoClassification::Local) << "a tie is local";
  EXPECT_EQ(classifyIPsByIPLocCountry(fakeCountry, {ip(1), ip(9), ip(133)}, "cn"), GeoClassification::Foreign);
  // Two ZZ addresses and a two-byte one leave nothing placed, so the result is Unknown and not
  // Foreign.
  EXPECT_EQ(classifyIPsByIPLocCountry(fakeCountry, {ip(50), ip(60), ByteBuf{1, 2}}, "CN"), GeoClassification::Unknown);
  EXPECT_EQ(classifyIPsByIPLocCountry(nullptr, {ip(1)}, "CN"), GeoClassification::Unknown);
  LocalCountryHit hit = hasLocalCountryIPByIPLoc(fakeCountry, {ip(50), ip(9)}, "us");
  EXPECT_TRUE(hit.local);
  hit = hasLocalCountryIPByIPLoc(fakeCountry, {ip(50), ip(9)}, "JP");
  // 9.x has a known country that is not JP, so the hit is placed without being local.
  EXPECT_FALSE(hit.local);
  EXPECT_TRUE(hit.placed);
  EXPECT_EQ(toString(static_cast<GeoClassification>(7)), "Unknown");
  // toString receives no country, so Local prints as CN even when the engine's local country is
  // another one.
  EXPECT_EQ(toString(GeoClassification::Local), "CN");
  EXPECT_EQ(toString(GeoClassification::Foreign), "Global");

  // A bare "cn" or "jp" without a label in front is not local, while a trailing dot, upper case
  // and a padded country code make no difference.
  const std::tuple<const char*, const char*, bool> names[] = {
      {"www.GOV.cn.", "", true}, {"shop.公司", "CN", true}, {"example.com.", "cn", false}, {"cn", "cn", false},
      {"a.jp.", " JP ", true},   {"jp", "jp", false},        {"a.cn", "jp", false}};
  for (auto [name, country, want] : names) EXPECT_EQ(isLikelyLocalDomain(name, country), want) << name << "/" << country;
}

}  // namespace
}  // namespace tessaro::dnspolicy
