/*
 * Pins the rules of the exit SDK's value types: which identifiers, registrations and session-open
 * commands are accepted, which error a refusal carries, and how records, snapshots and codes
 * become text. No engine, network or store takes part. The validation tests start from a value
 * that passes and then break it; goodRegistration serves both, since a command is checked against
 * a registration, an account and the time.
 */
#include "netexit/exit_sdk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace tessaro::exitsdk {
namespace {

using namespace std::chrono_literals;

// Length runs from 1 to 128: 128 letters pass, 129 and the empty text fail. The accented letter is
// two bytes above ASCII and is refused, as are a space and a slash.
TEST(ExitValidID, AcceptsOnlyShortAsciiIdentifiers) {
  EXPECT_TRUE(control::ValidID(std::string(128, 'a')));
  EXPECT_TRUE(control::ValidID("Az09_:-."));
  EXPECT_FALSE(control::ValidID(std::string(129, 'a')));
  EXPECT_FALSE(control::ValidID(""));
  EXPECT_FALSE(control::ValidID("caf\xc3\xa9"));
  EXPECT_FALSE(control::ValidID("a b"));
  EXPECT_FALSE(control::ValidID("a/b"));
}

control::Registration goodRegistration() {
  control::Registration r;
  r.GatewayID = "gw-1";
  r.DeviceID = "dev-1";
  r.Enabled = r.DeviceAuthenticated = r.DataTLS = true;
  r.RuntimeID = "rt-1";
  r.RuntimeProtocol = 1;
  // The needed capability stands second, so a check that looked only at the first entry would fail
  // the good case.
  r.Capabilities = {"other", "runtime_fencing_v1"};
  return r;
}

TEST(ExitRegistration, RefusesProtocolFaultsBeforeCapabilities) {
  EXPECT_TRUE(goodRegistration().Validate("dev-1").ok());

  auto noCap = goodRegistration();
  noCap.Capabilities = {"other"};
  EXPECT_TRUE(errorIs(noCap.Validate("dev-1"), control::ErrCapability));

  // Breaks two rules at once, being disabled and lacking the capability. Getting ErrProtocol shows
  // that the protocol checks come first.
  auto disabledNoCap = noCap;
  disabledNoCap.Enabled = false;
  EXPECT_TRUE(errorIs(disabledNoCap.Validate("dev-1"), control::ErrProtocol));

  EXPECT_TRUE(errorIs(goodRegistration().Validate("dev-2"), control::ErrProtocol));
  auto badRuntime = goodRegistration();
  // An unsupported runtime protocol counts as a missing capability, while a registration for
  // another device counts as a protocol fault.
  badRuntime.RuntimeProtocol = 2;
  EXPECT_TRUE(errorIs(badRuntime.Validate("dev-1"), control::ErrCapability));
  EXPECT_EQ(control::ErrCapability.message(), "backend_capability_required");
  EXPECT_EQ(control::ErrProtocol.message(), "control_protocol_invalid");
}

// The change gets both the command and the account, because a command is valid only in relation to
// its account. A row with ok false expects ErrProtocol, whichever rule it breaks.
struct CommandCase {
  friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::function<void(control::Command&, control::Account&)> change;
  bool ok;
};

class ExitCommandValidation : public testing::TestWithParam<CommandCase> {};

TEST_P(ExitCommandValidation, AcceptsOnlyWellFormedSessionOpens) {
  // A fixed time, not the real clock, so the expiry rows can hit the limit exactly.
  const WallTime now = WallTime{} + 1000000s;
  control::Account account;
  account.LeaseID = "lease";
  account.AccountID = "acct";
  account.Username = "user";
  account.AssignedIP = "10.1.2.3";
  account.ExpiresAt = now + 60s;
  control::Command c;
  c.Command = "SSTP_SESSION_OPEN";
  c.StreamType = "sstp";
  c.SessionID = "s1";
  c.GatewayID = "gw-1";
  c.DeviceID = "dev-1";
  // These four fields repeat the account's values; the otherUser row shows that a difference is
  // refused.
  c.LeaseID = "lease";
  c.AccountID = "acct";
  c.Username = "user";
  c.AssignedIP = "10.1.2.3";
  c.ExpiresInMS = 5000;
  c.OneTimeToken = "ott";
  c.DataPort = 443;
  c.DataHost = "relay.example";
  c.PublicCertificateSHA256 = std::string(64, 'a');
  GetParam().change(c, account);
  Error err = c.Validate(account, goodRegistration(), now);
  if (GetParam().ok) {
    EXPECT_TRUE(err.ok()) << err.message();
  } else {
    EXPECT_TRUE(errorIs(err, control::ErrProtocol)) << err.message();
  }
}

// Rows come in pairs around a limit: an expiry of 15000 ms passes and 15001 fails, a host of 253
// characters passes and 254 fails. accountExpired sets the expiry equal to now, so an account
// ending at this very instant is already refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExitCommandValidation,
    testing::ValuesIn(std::vector<CommandCase>{
        {"valid", [](auto&, auto&) {}, true},
        {"expiry15000", [](auto& c, auto&) { c.ExpiresInMS = 15000; }, true},
        {"expiry15001", [](auto& c, auto&) { c.ExpiresInMS = 15001; }, false},
        {"expiry0", [](auto& c, auto&) { c.ExpiresInMS = 0; }, false},
        {"host253", [](auto& c, auto&) { c.DataHost = std::string(253, 'h'); }, true},
        {"host254", [](auto& c, auto&) { c.DataHost = std::string(254, 'h'); }, false},
        {"hostAt", [](auto& c, auto&) { c.DataHost = "user@relay"; }, false},
        {"hostEmpty", [](auto& c, auto&) { c.DataHost = ""; }, false},
        {"wrongCommand", [](auto& c, auto&) { c.Command = "SSTP_SESSION_CLOSE"; }, false},
        {"wrongStream", [](auto& c, auto&) { c.StreamType = "tcp"; }, false},
        {"otherGateway", [](auto& c, auto&) { c.GatewayID = "gw-2"; }, false},
        {"otherUser", [](auto& c, auto&) { c.Username = "someone"; }, false},
        {"accountExpired", [](auto&, auto& a) { a.ExpiresAt = WallTime{} + 1000000s; }, false},
        {"port0", [](auto& c, auto&) { c.DataPort = 0; }, false},
        {"port65536", [](auto& c, auto&) { c.DataPort = 65536; }, false},
        {"badToken", [](auto& c, auto&) { c.OneTimeToken = "a b"; }, false},
        {"digestShort", [](auto& c, auto&) { c.PublicCertificateSHA256 = std::string(63, 'a'); }, false},
        {"digestNotHex", [](auto& c, auto&) { c.PublicCertificateSHA256 = std::string(64, 'g'); }, false},
    }),
    [](const auto& info) { return info.param.name; });

// Streaming these records gives a fixed text, so a log line or a failed assertion cannot show a
// token or verifier.
TEST(ExitSecretRecords, PrintOnlyPlaceholders) {
  DeviceGrant grant;
  grant.Token = "secret-token";
  grant.Identity.OwnerID = "owner";
  control::Command cmd;
  cmd.OneTimeToken = "secret-ott";
  control::Account acct;
  acct.Verifier = "secret-verifier";
  std::ostringstream os;
  os << grant << "|" << grant.Identity << "|" << cmd << "|" << acct << "|" << SessionRequest{};
  EXPECT_EQ(os.str(),
            "[exit device grant]|[exit identity]|[exit command]|[exit account]|[exit session request]");
}

// Code and scope vanish from the JSON when empty, but runID stays as an empty string. The exact
// text also pins the order of the fields.
TEST(ExitSnapshot, LeavesOutEmptyCodeAndScopeButKeepsRunID) {
  Snapshot s;
  s.SchemaVersion = 1;
  s.SDKVersion = std::string(kSDKVersion);
  s.State = "off";
  EXPECT_EQ(encodeJsonCompact(s.toJson()),
            R"({"schemaVersion":1,"sdkVersion":"0.1.0-p4.1","runID":"","sequence":0,"state":"off","sessions":0,"bytesIn":0,"bytesOut":0})");
  // With code and scope set, both must be written and read back for the two snapshots to compare
  // equal.
  s.Code = "closed";
  s.Scope = "platform_pool";
  s.BytesIn = 7;
  auto back = Snapshot::fromJson(s.toJson());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

TEST(ExitCodes, CodeTextIsTheCodeAndSurvivesWrapping) {
  EXPECT_EQ(codeOf(codes::IdentityConflict), "identity_conflict");
  EXPECT_EQ(codeOf(Error::Wrap("store", codes::Closed)), "closed");
  // The same text in a new error is not the code: codeOf recognises the error value itself, even
  // inside a wrap, and reports others as internal_failure.
  EXPECT_EQ(codeOf(Error::New("identity_conflict")), "internal_failure");
  EXPECT_EQ(codeOf(Error{}), "");
}

TEST(ExitDeniedPrefixes, CoverTheSpecialPurposeRanges) {
  const auto& list = packetgateway::deniedPrefixes();
  ASSERT_EQ(list.size(), 15u);
  auto denied = [&](std::string_view text) {
    auto addr = *IPv4Addr::parse(text);
    for (const auto& p : list) {
      if (p.contains(addr)) return true;
    }
    return false;
  };
  EXPECT_TRUE(denied("100.127.255.255"));
  EXPECT_TRUE(denied("198.19.0.1"));
  EXPECT_TRUE(denied("255.255.255.255"));
  EXPECT_FALSE(denied("100.128.0.1"));
  EXPECT_FALSE(denied("8.8.8.8"));
}

}  // namespace
}  // namespace tessaro::exitsdk
