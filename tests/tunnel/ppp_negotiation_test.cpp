// Scenario tables: the frames a server sends against the frames the client
// engine answers with, and where each conversation ends.
#include "tunnel/ppp/ppp_negotiation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "base/i18n.h"
#include "base/log.h"
#include "tunnel/ppp_scenario.h"

namespace tessaro {
namespace {

using ppptest::hex;
using ppptest::normHex;
using ppptest::toHex;

// Markers, not frames: the runner compares a step's input with them and calls start() or
// startIPCP() instead of parsing hex. IPCP needs its own marker because the engine sends no IPCP
// request when authentication ends; the caller has to ask.
constexpr const char* kStart = "START";
constexpr const char* kStartIPCP = "IPCP";

// One turn of the conversation. The output list is matched exactly, so an empty list asserts that
// the client stays silent, and an empty fatal asserts that the step reports no error.
struct Exchange {
  std::string in;                // server frame, or kStart / kStartIPCP
  std::vector<std::string> out;  // client frames, in order
  std::string fatal;             // text of the error that ends the link ("" = none)
};

struct Scenario {
  std::string name;
  std::vector<Exchange> steps;
  std::function<void(const PPPNegotiation&)> check;
};

// RFC 2759 section 9.2 values, so the CHAP Response is predictable.
const auto kAuthChallenge = hex("5B 5D 7C 7D 7B 3F 2F 3E 3C 2C 60 21 32 26 26 28");
const auto kPeerChallenge = hex("21 40 23 24 25 5E 26 2A 28 29 5F 2B 3A 33 7C 7E");
// This value belongs to the two challenges above together with the user name and password set in
// the runner; changing one of the four makes the Response or the server proof in kGoodSuccess stop
// matching.
const std::string kNTResponse = "82 30 9E CD 8D 70 8B 5E A0 8F AA 39 81 CD 83 54 42 33 11 4A 3D 85 D6 DF";
const std::string kGoodSuccess = "S=407A5589115FD0D6209F510FE9C04566932CDA56";

std::string frame(uint16_t protocol, uint8_t code, uint8_t id, const std::vector<uint8_t>& data) {
  return toHex(buildPPPFrame(PPPPacket::make(protocol, code, id, data)));
}
std::string chap(uint8_t code, uint8_t id, std::string_view text) {
  return frame(PPP_PROTOCOL_CHAP, code, id, std::vector<uint8_t>(text.begin(), text.end()));
}
// Builds a Challenge whose size byte is written as given, while at most 16 challenge bytes are
// copied. challenge(5, 8) therefore declares 8 and carries 8 bytes before the name, a consistent
// packet with a size the client must refuse; an empty name leaves nothing after the value.
std::string challenge(uint8_t id, uint8_t valueSize = 16, std::string_view name = "srv") {
  std::vector<uint8_t> d{valueSize};
  d.insert(d.end(), kAuthChallenge.begin(), kAuthChallenge.begin() + std::min<size_t>(valueSize, 16));
  d.insert(d.end(), name.begin(), name.end());
  return frame(PPP_PROTOCOL_CHAP, CHAP_CODE_CHALLENGE, id, d);
}
// The expected answer to a challenge with the same identifier. The leading 0x31 is the value size,
// 49: 16 bytes of peer challenge, 8 zero bytes, 24 bytes of NT response and 1 zero byte. The user
// name follows outside that count and ends with the packet.
std::string response(uint8_t id) {
  auto d = hex("31");
  d.insert(d.end(), kPeerChallenge.begin(), kPeerChallenge.end());
  d.insert(d.end(), 8, 0);
  auto nt = hex(kNTResponse);
  d.insert(d.end(), nt.begin(), nt.end());
  d.push_back(0);
  for (char c : std::string("User")) d.push_back(static_cast<uint8_t>(c));
  return frame(PPP_PROTOCOL_CHAP, CHAP_CODE_RESPONSE, id, d);
}

// The client's first LCP request and the usual opening of a CHAP link.
const Exchange kOpen{kStart, {"FF03C021 0101000E 010405DC 050611223344"}, ""};
// The client's answer repeats the identifier and the options byte for byte, with the code changed
// from 01 to 02. The length covers the four header bytes: 4 + 5 + 4 = 13, written 000D. Rows that
// add or drop an option have to adjust it.
const Exchange kServerAsksMSCHAPv2{"FF03C021 0101000D 0305C22381 010405DC", {"FF03C021 0201000D 0305C22381 010405DC"}, ""};
const Exchange kServerAsksNothing{"FF03C021 01010008 010405DC", {"FF03C021 02010008 010405DC"}, ""};
const Exchange kServerAcks{"FF03C021 0201000E 010405DC 050611223344", {}, ""};
// Identifier 0x64 is 100, the first value the runner's nextMessageID hands out; the following IPCP
// request gets 0x65. LCP requests count from 01 on their own and do not shift these numbers.
// Length 0x16 is 22: a header of 4 and three options of 6.
const Exchange kIPCPStart{kStartIPCP, {"FF038021 01640016 030600000000 810600000000 830600000000"}, ""};

std::vector<Exchange> concat(std::initializer_list<std::vector<Exchange>> parts) {
  std::vector<Exchange> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// LCP opens after both directions are acknowledged: the client has answered the server's request
// and the server has answered the client's. The two halves may arrive in either order; a row below
// swaps them.
const std::vector<Exchange> kCHAPOpen = {kOpen, kServerAsksMSCHAPv2, kServerAcks};
// These constants are built at run time from the ones above. Within one source file initialisation
// runs top to bottom, so a constant moved above something it uses would read objects not yet
// constructed.
const std::vector<Exchange> kAuthenticated = concat(
    {kCHAPOpen, {{challenge(5), {response(5)}, ""}, {chap(CHAP_CODE_SUCCESS, 5, kGoodSuccess), {}, ""}}});
// The server offers an address for the client's first IPCP request.
const std::vector<Exchange> kIPCPNakAddress = {
    kIPCPStart,
    {"FF038021 0364000A 0306C0A81E0A", {"FF038021 01650016 0306C0A81E0A 810600000000 830600000000"}, ""}};
// The shortest way to the network phase: the server names no authentication protocol, so IPCP can
// start straight after LCP. The address tests further down replay it before calling startIPCP().
const std::vector<Exchange> kNoAuthOpen = {kOpen, kServerAsksNothing, kServerAcks};

std::string dotted(IPv4Addr a) {
  return std::to_string(a.value >> 24) + "." + std::to_string((a.value >> 16) & 255) + "." +
         std::to_string((a.value >> 8) & 255) + "." + std::to_string(a.value & 255);
}

auto phaseIs(PPPPhase want) {
  return [want](const PPPNegotiation& n) { EXPECT_EQ(n.phase(), want); };
}

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Scenario. Without it a failing row would be printed as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class PPPScenario : public testing::TestWithParam<Scenario> {};

// Feeds one row to a fresh engine and compares frames and error after each step. A mismatch is
// recorded and the conversation goes on, so later failures of the same row may merely follow from
// the first.
TEST_P(PPPScenario, ClientAnswersServerFrames) {
  const auto& sc = GetParam();
  uint8_t nextID = 100;
  // The failing random source is chosen by the row's name, so a row needs "RandomFailure" in its
  // name to get it, and renaming that row would change what it tests.
  bool randomFails = sc.name.find("RandomFailure") != std::string::npos;
  PPPNegotiation::Settings s;
  s.username = "User";
  s.password = "clientPass";
  s.magicNumber = 0x11223344;
  s.nextMessageID = [&] { return nextID++; };
  // Each draw starts at the first byte of kPeerChallenge, whatever its length. A 16-byte draw
  // yields the whole peer challenge for the Response, and a four-byte draw yields 21 40 23 24,
  // which is the new magic number expected in PicksNewMagicNumberOnNak.
  s.random = [&](std::span<uint8_t> out) -> Error {
    if (randomFails) return Error::New("entropy source failed");
    std::memcpy(out.data(), kPeerChallenge.data(), std::min(out.size(), kPeerChallenge.size()));
    return {};
  };
  PPPNegotiation n(s);
  MonoTime now{};
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const auto& ex = sc.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + ex.in);
    PPPStep step;
    if (ex.in == kStart) step = n.start(now);
    else if (ex.in == kStartIPCP) step = n.startIPCP(now);
    else step = n.handle(ppptest::packetFromFrame(ex.in), now);
    std::vector<std::string> got;
    for (const auto& f : step.frames) got.push_back(toHex(f));
    std::vector<std::string> want;
    for (const auto& f : ex.out) want.push_back(normHex(f));
    EXPECT_EQ(got, want);
    EXPECT_EQ(step.fatal.message(), ex.fatal);
    // ASSERT leaves the test body here, so a row with steps after a fatal error fails at once
    // instead of feeding frames to a dead link, and its check does not run.
    if (step.fatal) {
      ASSERT_EQ(i + 1, sc.steps.size()) << "a fatal error ends the link; the scenario must end here";
    }
  }
  if (sc.check) sc.check(n);
}

const std::string kRepeatedAuthOption =
    "malformed LCP Configure-Request: more than one Authentication-Protocol option";

// The code is that of the frame which caused the failure: 3 for a Configure-Nak, 4 for a
// Configure-Reject.
std::string lcpFailure(int code) { return "peer rejected LCP configuration (code " + std::to_string(code) + ")"; }

std::vector<Scenario> lcpScenarios() {
  const std::string eapRequest = "FF03C021 0102000C 0304C227 010405DC";
  const Exchange nakEAP{eapRequest, {"FF03C021 0302 0009 0305C22381"}, ""};
  // Builds a server that asks for PAP until the client stops countering. Round i uses identifier i
  // + 2, so the first is 02, and an 8-byte request gets a 9-byte Nak because the MS-CHAPv2 option
  // is one byte longer. Taking the count from kMaxAuthNakRounds keeps the row in step with that
  // limit.
  std::vector<Exchange> papForever = {kOpen};
  for (int i = 0; i < kMaxAuthNakRounds; ++i)
    papForever.push_back({"FF03C021 01" + toHex({static_cast<uint8_t>(i + 2)}) + "0008 0304C023",
                          {"FF03C021 03" + toHex({static_cast<uint8_t>(i + 2)}) + "0009 0305C22381"}, ""});
  papForever.push_back({"FF03C021 01200008 0304C023", {}, "unsupported LCP authentication protocol; MS-CHAPv2 required"});

  // Order and scope of the answers matter in these rows. Refused options come back in the order
  // the server sent them, without the acceptable ones: 4 + 4 + 3 = 11 bytes for multilink and
  // callback. When one request holds both an option to refuse and one to counter, the Reject goes
  // first and the Nak waits for the next request. A reply has to carry the identifier of the
  // client's latest request, so a stale Ack, Nak or Reject is ignored.
  return {
      {"OpensWithMSCHAPv2WhenPeerAcksLast", kCHAPOpen,
       [](const PPPNegotiation& n) {
         EXPECT_EQ(n.lcpState(), PPPStateOpened);
         EXPECT_EQ(n.authProtocol(), PPP_PROTOCOL_CHAP);
         EXPECT_EQ(n.phase(), PPPPhaseAuthenticate);
         // The state is already RequestSent although the client has sent no CHAP packet: the
         // server speaks first, and the client is waiting for its Challenge.
         EXPECT_EQ(n.authState(), PPPStateRequestSent);
       }},
      {"OpensWhenPeerAcksFirst", {kOpen, kServerAcks, kServerAsksMSCHAPv2}, phaseIs(PPPPhaseAuthenticate)},
      {"GoesToNetworkWithoutAuthentication", kNoAuthOpen,
       [](const PPPNegotiation& n) {
         EXPECT_EQ(n.phase(), PPPPhaseNetwork);
         EXPECT_EQ(n.authState(), PPPStateInitial);
       }},
      {"NaksEAPThenAcceptsMSCHAPv2", {kOpen, nakEAP, kServerAcks, kServerAsksMSCHAPv2}, phaseIs(PPPPhaseAuthenticate)},
      {"NaksCHAPMD5", {kOpen, {"FF03C021 01030009 0305C22305", {"FF03C021 03030009 0305C22381"}, ""}},
       phaseIs(PPPPhaseEstablish)},
      {"GivesUpOnPeerInsistingOnPAP", papForever, nullptr},
      // A request naming authentication twice is malformed, whatever it names.
      {"FailsOnTwoAuthenticationOptions",
       {kOpen, {"FF03C021 0101000D 0305C22381 0304C023", {}, kRepeatedAuthOption}}, phaseIs(PPPPhaseDead)},
      {"FailsOnMSCHAPv2OfferedTwice",
       {kOpen, {"FF03C021 0101000E 0305C22381 0305C22381", {}, kRepeatedAuthOption}}, phaseIs(PPPPhaseDead)},
      // A Protocol-Reject ends nothing by itself (the stage then runs out);
      // the engine only keeps which protocol the peer refused.
      {"RemembersAProtocolRejectOfCHAP",
       concat({kCHAPOpen, {{challenge(5), {response(5)}, ""}, {"FF03C021 0851000A C223 0205 0004", {}, ""}}}),
       [](const PPPNegotiation& n) {
         // The first two bytes of the Protocol-Reject body, C223, name the refused protocol; what
         // follows is the start of the refused packet. The next row sends a single byte, C2, which
         // names nothing and leaves the record unchanged.
         EXPECT_TRUE(n.protocolRejected(PPP_PROTOCOL_CHAP));
         EXPECT_FALSE(n.protocolRejected(PPP_PROTOCOL_IPCP));
         EXPECT_EQ(n.phase(), PPPPhaseAuthenticate);
       }},
      {"IgnoresAProtocolRejectTooShortToNameOne",
       concat({kCHAPOpen, {{"FF03C021 08510005 C2", {}, ""}}}),
       [](const PPPNegotiation& n) { EXPECT_FALSE(n.protocolRejected(PPP_PROTOCOL_CHAP)); }},
      {"RejectsMultilinkAndCallback",
       {kOpen,
        {"FF03C021 01010013 0305C22381 11040640 0D0306 130300", {"FF03C021 0401000B 11040640 0D0306"}, ""},
        {"FF03C021 01020009 0305C22381", {"FF03C021 02020009 0305C22381"}, ""},
        kServerAcks},
       phaseIs(PPPPhaseAuthenticate)},
      {"RejectsBeforeNakingAuthentication",
       {kOpen, {"FF03C021 0101000C 0304C227 11040640", {"FF03C021 04010008 11040640"}, ""}, nakEAP}, nullptr},
      {"ResendsWithoutRejectedMagicNumber",
       {kOpen,
        {"FF03C021 0401000A 050611223344", {"FF03C021 01020008 010405DC"}, ""},
        {"FF03C021 02010008 010405DC", {}, ""},  // stale Ack of the first request: ignored
        {"FF03C021 02020008 010405DC", {}, ""},
        kServerAsksMSCHAPv2,
        // Without a negotiated magic number the Echo-Reply carries zero.
        {"FF03C021 09070008 00000000", {"FF03C021 0A070008 00000000"}, ""}},
       phaseIs(PPPPhaseAuthenticate)},
      {"ResendsWithoutRejectedMRUAndMagicNumber",
       {kOpen,
        {"FF03C021 0401000E 010405DC 050611223344", {"FF03C021 01020004"}, ""},
        {"FF03C021 02020004", {}, ""},
        kServerAsksNothing},
       phaseIs(PPPPhaseNetwork)},
      {"IgnoresRejectWithOtherIdentifier", {kOpen, {"FF03C021 0409000A 050611223344", {}, ""}}, phaseIs(PPPPhaseEstablish)},
      {"IgnoresNakWithOtherIdentifier", {kOpen, {"FF03C021 03090008 01040578", {}, ""}}, phaseIs(PPPPhaseEstablish)},
      {"FailsOnRejectOfOptionNeverRequested", {kOpen, {"FF03C021 04010008 07020802", {}, lcpFailure(4)}}, nullptr},
      {"FailsOnEmptyNak", {kOpen, {"FF03C021 03010004", {}, lcpFailure(3)}}, nullptr},
      {"AdoptsNakedMRU",
       {kOpen, {"FF03C021 03010008 01040578", {"FF03C021 0102000E 01040578 050611223344"}, ""}}, nullptr},
      {"FailsOnNakedMRUBelowMinimum", {kOpen, {"FF03C021 03010008 01040100", {}, lcpFailure(3)}}, nullptr},
      {"PicksNewMagicNumberOnNak",
       {kOpen, {"FF03C021 0301000A 050611223344", {"FF03C021 0102000E 010405DC 05062140 2324"}, ""}}, nullptr},
      {"IgnoresAckWithDifferentOptions",
       {kOpen, kServerAsksMSCHAPv2, {"FF03C021 0201000E 010405DC 050611223345", {}, ""}},
       [](const PPPNegotiation& n) { EXPECT_EQ(n.lcpState(), PPPStateAckSent); }},
      {"AnswersEchoRequestWithMagicNumber",
       {kOpen, {"FF03C021 0907000C 00000000 01020304", {"FF03C021 0A070008 11223344"}, ""}}, nullptr},
      {"AnswersTerminateRequestAndEnds",
       concat({kAuthenticated, {{"FF03C021 05090004", {"FF03C021 06090004"}, "peer terminated PPP negotiation"}}}),
       phaseIs(PPPPhaseDead)},
      {"TerminateRequestNamesThePeersReasonQuoted",
       concat({kAuthenticated,
               {{"FF03C021 0509000C 51756F7461 0A AABB", {"FF03C021 0609000C 51756F7461 0A AABB"},
                 "peer terminated PPP negotiation: \"Quota\\n\\xaa\\xbb\""}}}),
       phaseIs(PPPPhaseDead)},
      {"FailsOnMalformedLength", {kOpen, {"FF03C021 01010002 010405DC", {}, "malformed LCP packet length"}}, nullptr},
      {"FailsOnMalformedOption", {kOpen, {"FF03C021 01010007 010905", {}, "malformed LCP option"}}, nullptr},
      {"FailsWhenPeerDropsAuthenticationAfterOpen",
       concat({kCHAPOpen, {{"FF03C021 01050008 010405DC", {}, "peer changed authentication after LCP opened"}}}), nullptr},
      {"ReacksSameRequestAfterOpen", concat({kCHAPOpen, {kServerAsksMSCHAPv2}}), phaseIs(PPPPhaseAuthenticate)},
      {"IgnoresUnknownCodesAndProtocols",
       {kOpen, {"FF03C021 0C010008 00000000", {}, ""}, {"FF03C025 01010004", {}, ""}}, phaseIs(PPPPhaseEstablish)},
  };
}

// Covers the exchange after LCP opens. A result has to carry the identifier of the challenge
// answered last: after challenges 1 and 2, a Success for 1 ends the link while a Success for 2 is
// accepted. The Success must also carry a matching S= proof; a message may follow it. In the data
// phase a repeated Success is ignored, but a new Challenge after authentication is fatal.
std::vector<Scenario> chapScenarios() {
  return {
      {"AuthenticatesAndChecksServerProof", kAuthenticated,
       [](const PPPNegotiation& n) {
         EXPECT_EQ(n.authState(), PPPStateOpened);
         EXPECT_EQ(n.phase(), PPPPhaseNetwork);
       }},
      {"AcceptsProofFollowedByMessage",
       concat({kCHAPOpen, {{challenge(5), {response(5)}, ""}, {chap(CHAP_CODE_SUCCESS, 5, kGoodSuccess + " M=Welcome"), {}, ""}}}),
       phaseIs(PPPPhaseNetwork)},
      {"FailsOnFailure",
       concat({kCHAPOpen, {{challenge(5), {response(5)}, ""}, {chap(CHAP_CODE_FAILURE, 5, "E=691 R=0 V=3"), {}, "CHAP authentication failed"}}}),
       phaseIs(PPPPhaseDead)},
      {"FailsOnBadAuthenticator",
       concat({kCHAPOpen,
               {{challenge(5), {response(5)}, ""},
                {chap(CHAP_CODE_SUCCESS, 5, "S=0000000000000000000000000000000000000000"), {}, errCHAPBadAuthenticator.message()}}}),
       [](const PPPNegotiation& n) { EXPECT_NE(n.authState(), PPPStateOpened); }},
      {"FailsOnSuccessWithoutProof",
       concat({kCHAPOpen, {{challenge(5), {response(5)}, ""}, {chap(CHAP_CODE_SUCCESS, 5, "M=ok"), {}, errCHAPBadAuthenticator.message()}}}),
       nullptr},
      {"FailsOnSuccessForOtherChallenge",
       concat({kCHAPOpen,
               {{challenge(5), {response(5)}, ""},
                {chap(CHAP_CODE_SUCCESS, 6, kGoodSuccess), {}, "CHAP result does not match the authentication challenge"}}}),
       nullptr},
      {"FailsOnSuccessBeforeChallenge",
       concat({kCHAPOpen, {{chap(CHAP_CODE_SUCCESS, 1, kGoodSuccess), {}, "CHAP result does not match the authentication challenge"}}}),
       nullptr},
      {"AnswersSecondChallengeAndAcceptsOnlyItsResult",
       concat({kCHAPOpen,
               {{challenge(1), {response(1)}, ""},
                {challenge(2), {response(2)}, ""},
                {chap(CHAP_CODE_SUCCESS, 1, kGoodSuccess), {}, "CHAP result does not match the authentication challenge"}}}),
       nullptr},
      {"AcceptsResultOfLatestChallenge",
       concat({kCHAPOpen,
               {{challenge(1), {response(1)}, ""}, {challenge(2), {response(2)}, ""}, {chap(CHAP_CODE_SUCCESS, 2, kGoodSuccess), {}, ""}}}),
       phaseIs(PPPPhaseNetwork)},
      {"IgnoresRepeatedSuccessAfterDataPhase",
       concat({kAuthenticated,
               kIPCPNakAddress,
               {{"FF038021 0101000A 0306C0A81E01", {"FF038021 0201000A 0306C0A81E01"}, ""},
                {"FF038021 02650016 0306C0A81E0A 810600000000 830600000000", {}, ""},
                {chap(CHAP_CODE_SUCCESS, 5, kGoodSuccess), {}, ""}}}),
       phaseIs(PPPPhaseDataTransfer)},
      {"FailsOnChallengeAfterSuccess",
       concat({kAuthenticated, {{challenge(6), {}, "CHAP reauthentication requires a new PPP session"}}}), nullptr},
      {"FailsOnShortValueSize",
       concat({kCHAPOpen, {{challenge(5, 8), {}, TranslateGlobal("ppp.chap_challenge_format_error")}}}), nullptr},
      {"FailsOnEmptyChallenge",
       concat({kCHAPOpen, {{"FF03C223 01050004", {}, TranslateGlobal("ppp.chap_challenge_insufficient_data")}}}), nullptr},
      {"AnswersChallengeWithoutServerName", concat({kCHAPOpen, {{challenge(5, 16, ""), {response(5)}, ""}}}), nullptr},
      {"FailsOnCHAPWithoutNegotiation",
       concat({kNoAuthOpen, {{challenge(5), {}, "CHAP packet before CHAP was negotiated"}}}), nullptr},
      {"FailsOnMalformedCHAPLength", concat({kCHAPOpen, {{"FF03C223 01050003 10", {}, "malformed CHAP packet length"}}}), nullptr},
      {"RandomFailureSendsNoResponse",
       concat({kCHAPOpen, {{challenge(5), {}, "MS-CHAPv2 peer challenge: entropy source failed"}}}), nullptr},
  };
}

// Rows that need the network phase start from kAuthenticated or kNoAuthOpen. Two rows start
// earlier to show what happens to IPCP that comes too soon: before LCP opens it is dropped, and
// before authentication completes it ends the link.
std::vector<Scenario> ipcpScenarios() {
  auto opened = [](const PPPNegotiation& n) {
    EXPECT_EQ(n.phase(), PPPPhaseDataTransfer);
    EXPECT_TRUE(n.ipcpComplete());
    EXPECT_EQ(dotted(*n.localIP()), "192.168.30.10");
    EXPECT_EQ(dotted(*n.remoteIP()), "192.168.30.1");
    // ASSERT returns from the lambda before the index below is used, so an empty list fails the
    // row without reading past its end.
    ASSERT_EQ(n.dnsServers().size(), 1u);
    EXPECT_EQ(dotted(n.dnsServers()[0]), "192.168.30.1");
  };
  const Exchange peerRequest{"FF038021 0101000A 0306C0A81E01", {"FF038021 0201000A 0306C0A81E01"}, ""};
  // The request shrinks and then fills in. Request 0x64 asks for three options in 22 bytes; the
  // Reject removes the secondary DNS, so 0x65 asks for two in 4 + 6 + 6 = 16 bytes; the Nak
  // supplies both addresses, and 0x66 repeats them for the Ack.
  const std::vector<Exchange> softether = concat(
      {kAuthenticated,
       {kIPCPStart,
        {"FF038021 0464000A 830600000000", {"FF038021 01650010 030600000000 810600000000"}, ""},
        {"FF038021 03650010 0306C0A81E0A 8106C0A81E01", {"FF038021 01660010 0306C0A81E0A 8106C0A81E01"}, ""},
        peerRequest,
        {"FF038021 02660010 0306C0A81E0A 8106C0A81E01", {}, ""}}});
  // The rows fix how a reply changes the next request. A Nak may list its options in another
  // order, yet the request keeps its own: 81 before 03 still gives 03, 81, 83. An option the
  // request lacks is appended at the end. A Nak without address options leads to the same request
  // under a new identifier. A Reject, by contrast, has to follow the request's order or it is
  // ignored.
  return {
      {"NegotiatesAddressAndDNSLikeTheTestServer", softether, opened},
      {"OpensWhenPeerAcksBeforeItsOwnRequest",
       concat({kAuthenticated,
               {kIPCPStart,
                {"FF038021 03640010 0306C0A81E0A 8106C0A81E01", {"FF038021 01650016 0306C0A81E0A 8106C0A81E01 830600000000"}, ""},
                {"FF038021 02650016 0306C0A81E0A 8106C0A81E01 830600000000", {}, ""},
                peerRequest}}),
       opened},
      {"MergesNakInNakOrder",
       concat({kNoAuthOpen,
               {kIPCPStart,
                {"FF038021 03640010 8106 0A000001 0306 0A000005",
                 {"FF038021 01650016 03060A000005 81060A000001 830600000000"}, ""}}}),
       nullptr},
      {"AppendsNakedOptionMissingFromRequest",
       concat({kNoAuthOpen,
               {kIPCPStart,
                {"FF038021 0464000A 830600000000", {"FF038021 01650010 030600000000 810600000000"}, ""},
                {"FF038021 0365000A 83060A000002", {"FF038021 01660016 030600000000 810600000000 83060A000002"}, ""}}}),
       nullptr},
      {"RepeatsRequestWhenNakHasNoAddressOption",
       concat({kNoAuthOpen,
               {kIPCPStart, {"FF038021 03640008 02040000", {"FF038021 01650016 030600000000 810600000000 830600000000"}, ""}}}),
       nullptr},
      {"IgnoresNakForOldRequest",
       concat({kNoAuthOpen,
               {kIPCPStart,
                {"FF038021 0464000A 830600000000", {"FF038021 01650010 030600000000 810600000000"}, ""},
                {"FF038021 0364000A 03060A000005", {}, ""}}}),
       nullptr},
      {"DropsBothRejectedDNSOptionsInOrder",
       concat({kNoAuthOpen,
               {kIPCPStart, {"FF038021 04640010 810600000000 830600000000", {"FF038021 0165000A 030600000000"}, ""}}}),
       nullptr},
      {"IgnoresRejectOutOfRequestOrder",
       concat({kNoAuthOpen, {kIPCPStart, {"FF038021 04640010 830600000000 810600000000", {}, ""}}}),
       [](const PPPNegotiation& n) { EXPECT_FALSE(n.ipcpComplete()); }},
      {"FailsWhenAddressIsRejected",
       concat({kNoAuthOpen, {kIPCPStart, {"FF038021 0464000A 030600000000", {}, "peer rejected required IPCP IP-Address option"}}}),
       nullptr},
      {"FailsOnAckWithoutUsableAddress",
       concat({kNoAuthOpen,
               {kIPCPStart,
                {"FF038021 02640016 030600000000 810600000000 830600000000", {}, "IPCP ACK did not negotiate a usable local IPv4 address"}}}),
       nullptr},
      {"LeavesZeroDNSUnset",
       concat({kNoAuthOpen,
               kIPCPNakAddress,
               {{"FF038021 0101000A 030600000000", {"FF038021 0201000A 030600000000"}, ""},
                {"FF038021 02640016 0306C0A81E0A 810600000000 830600000000", {}, ""},  // answers the superseded request
                {"FF038021 02650016 0306C0A81E0A 810600000000 830600000000", {}, ""}}}),
       [](const PPPNegotiation& n) {
         EXPECT_TRUE(n.ipcpComplete());
         EXPECT_TRUE(n.dnsServers().empty());
         EXPECT_FALSE(n.remoteIP().has_value());
       }},
      {"AcksPeerCompressionOptionUnchanged",
       concat({kNoAuthOpen,
               {kIPCPStart,
                {"FF038021 01010010 030600000000 0206002D0F01", {"FF038021 02010010 030600000000 0206002D0F01"}, ""}}}),
       nullptr},
      {"FailsOnDuplicateAddressInPeerRequest",
       concat({kNoAuthOpen,
               {kIPCPStart,
                {"FF038021 01010010 0306C0A81E01 0306C0A81E02", {},
                 "parse peer IPCP Configure-Request: duplicate IPCP IPv4 option 3"}}}),
       nullptr},
      {"ReacksSameRequestAfterOpen",
       concat({softether, {peerRequest}}), opened},
      {"StopsOnRestartAfterOpen",
       concat({softether, {{"FF038021 0102000A 0306C0A81E01", {}, errIPCPRestartRequiresReconnect.message()}}}),
       [](const PPPNegotiation& n) {
         // The server's request now has identifier 02 instead of 01, which counts as a new
         // negotiation on an open link; the engine stops without answering. The row before it
         // repeats identifier 01 and just gets the same Ack again.
         EXPECT_TRUE(n.stopped());
         EXPECT_EQ(n.ipcpState(), PPPStateStopped);
         EXPECT_EQ(n.phase(), PPPPhaseDead);
       }},
      {"FailsOnIPCPBeforeAuthentication",
       concat({kCHAPOpen, {{"FF038021 0101000A 0306C0A81E01", {}, "IPCP received before authentication completed"}}}),
       nullptr},
      {"DropsRequestBeforeLCPOpens", {kOpen, {"FF038021 0101000A 0306C0A81E01", {}, ""}}, phaseIs(PPPPhaseEstablish)},
      {"IgnoresTerminateRequest",
       concat({softether, {{"FF038021 05070004", {}, ""}}}), opened},
  };
}

// GoogleTest accepts letters, digits and underscores in these names and requires them to be unique
// within an instantiation, so row names hold no spaces or dashes.
std::string scenarioName(const testing::TestParamInfo<Scenario>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(LCP, PPPScenario, testing::ValuesIn(lcpScenarios()), scenarioName);
INSTANTIATE_TEST_SUITE_P(CHAP, PPPScenario, testing::ValuesIn(chapScenarios()), scenarioName);
INSTANTIATE_TEST_SUITE_P(IPCP, PPPScenario, testing::ValuesIn(ipcpScenarios()), scenarioName);

// Addresses a server may assign that cannot serve: as this end of the link
// they end the negotiation; as a name server they are left out with a WARN
// line. Each row: the server Naks with these addresses, the client asks
// for them, and the server Acks that request.
struct AssignedAddresses {
  const char* name;
  const char* local;
  const char* primary;
  const char* secondary;
  const char* fatal;                 // "" when IPCP opens
  std::vector<std::string> dns;      // the DNS set once open
  std::vector<std::string> warning;  // the WARN lines, in order
  const char* language = "en";
  const char* peer = nullptr;  // the server's own address, acknowledged first; none when null
};

void PrintTo(const AssignedAddresses& a, std::ostream* os) { *os << a.name; }

class IPCPAssignedAddresses : public testing::TestWithParam<AssignedAddresses> {};

// The client first repeats even an unfit address in its request, and the decision falls when the
// server acknowledges it. An unfit local address then ends the link, while an unfit name server
// costs just that entry and a warning.
TEST_P(IPCPAssignedAddresses, UnfitAddressesAreRefusedOrLeftOut) {
  const auto& row = GetParam();
  auto option = [](uint8_t type, const char* address) {
    std::vector<uint8_t> o{type, 6};
    appendBE32(o, IPv4Addr::parse(address)->value);
    return o;
  };
  std::vector<uint8_t> offered;
  // The order is the one the client uses in its own request. That lets the same bytes serve as the
  // Nak, as the expected request and as the Ack.
  for (const auto& o : {option(IPCP_OPTION_IP_ADDRESS, row.local), option(IPCP_OPTION_PRIMARY_DNS, row.primary),
                        option(IPCP_OPTION_SECONDARY_DNS, row.secondary)})
    offered.insert(offered.end(), o.begin(), o.end());

  uint8_t nextID = 100;
  // The settings hold a pointer to this object, so it is declared before the engine and outlives
  // it.
  const Translator translator(row.language);
  PPPNegotiation::Settings s;
  // Has to equal the magic number in kServerAcks. With another value the Ack would not match the
  // client's request, LCP would stay unopened and the ASSERT after the replay would fail.
  s.magicNumber = 0x11223344;
  s.nextMessageID = [&] { return nextID++; };
  s.translator = &translator;
  PPPNegotiation n(s);
  for (const auto& ex : kNoAuthOpen) {
    if (ex.in == kStart) n.start(MonoTime{});
    else n.handle(ppptest::packetFromFrame(ex.in), MonoTime{});
  }
  ASSERT_TRUE(n.lcpComplete());
  n.startIPCP(MonoTime{});
  // The server's own request: without options, or with its address.
  std::vector<uint8_t> serverOptions;
  if (row.peer) serverOptions = option(IPCP_OPTION_IP_ADDRESS, row.peer);
  // Sent before the client's address is settled, so the server's address is known when the Ack
  // arrives; ServerAddressAsLocal depends on that. It also completes the server's direction, which
  // lets the later Ack open IPCP.
  n.handle(ppptest::packetFromFrame(frame(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_REQUEST, 1, serverOptions)), MonoTime{});
  // Identifier 100 is that of the request startIPCP() sent, and the counter then gives 101 to the
  // next one. The Nak and the Ack have to use these numbers, as a reply to an older request is
  // ignored.
  PPPStep asked = n.handle(ppptest::packetFromFrame(frame(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_NAK, 100, offered)), MonoTime{});
  ASSERT_EQ(asked.frames.size(), 1u);
  EXPECT_EQ(toHex(asked.frames[0]), frame(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_REQUEST, 101, offered))
      << "the server's offer is asked for as it stands";

  PPPStep acked = n.handle(ppptest::packetFromFrame(frame(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_ACK, 101, offered)), MonoTime{});
  EXPECT_EQ(acked.fatal.message(), row.fatal);
  EXPECT_EQ(n.ipcpComplete(), !*row.fatal);
  std::vector<std::string> dns, warnings;
  for (const auto& a : n.dnsServers()) dns.push_back(dotted(a));
  // Lines of other levels are skipped, so the engine may log more without breaking the rows; the
  // warnings keep their order, primary before secondary.
  for (const auto& line : acked.logs)
    if (line.level == LevelWarn) warnings.push_back(line.text);
  EXPECT_EQ(dns, row.dns);
  EXPECT_EQ(warnings, row.warning);
}

const std::string kSelfWarning = ": it is this tunnel's own or a loopback address, so the DNS proxy would ask itself";
const std::string kUnfitWarning = ": a zero-network, multicast, broadcast or reserved address answers no queries";

INSTANTIATE_TEST_SUITE_P(
    Table, IPCPAssignedAddresses,
    testing::Values(
        AssignedAddresses{"LoopbackLocal", "127.0.0.1", "192.168.30.1", "0.0.0.0",
                          "IPCP ACK did not negotiate a usable local IPv4 address: 127.0.0.1 is a loopback address", {}, {}},
        AssignedAddresses{"MulticastLocal", "224.0.0.1", "192.168.30.1", "0.0.0.0",
                          "IPCP ACK did not negotiate a usable local IPv4 address: 224.0.0.1 is a multicast address", {}, {}},
        AssignedAddresses{"BroadcastLocal", "255.255.255.255", "192.168.30.1", "0.0.0.0",
                          "IPCP ACK did not negotiate a usable local IPv4 address: 255.255.255.255 is a broadcast address",
                          {}, {}},
        AssignedAddresses{"ZeroNetworkLocal", "0.0.0.9", "192.168.30.1", "0.0.0.0",
                          "IPCP ACK did not negotiate a usable local IPv4 address: 0.0.0.9 is a zero-network address", {}, {}},
        AssignedAddresses{"ReservedLocal", "240.0.0.1", "192.168.30.1", "0.0.0.0",
                          "IPCP ACK did not negotiate a usable local IPv4 address: 240.0.0.1 is a reserved address", {}, {}},
        AssignedAddresses{"LinkLocalLocal", "169.254.7.9", "192.168.30.1", "0.0.0.0", "", {"192.168.30.1"}, {}},
        AssignedAddresses{"ServerAddressAsLocal", "192.168.30.1", "10.0.0.53", "0.0.0.0",
                          "IPCP ACK did not negotiate a usable local IPv4 address: 192.168.30.1 is the server's own "
                          "address",
                          {}, {}, "en", "192.168.30.1"},
        AssignedAddresses{"LoopbackDNS", "192.168.30.10", "127.0.0.1", "192.168.30.1", "", {"192.168.30.1"},
                          {"IPCP: leaving out DNS server 127.0.0.1" + kSelfWarning}},
        AssignedAddresses{"OwnAddressDNS", "192.168.30.10", "192.168.30.1", "192.168.30.10", "", {"192.168.30.1"},
                          {"IPCP: leaving out DNS server 192.168.30.10" + kSelfWarning}},
        AssignedAddresses{"OwnAddressDNSInChinese", "192.168.30.10", "192.168.30.10", "0.0.0.0", "", {},
                          {"IPCP: 忽略DNS服务器 192.168.30.10: 它是本隧道自己的地址或回环地址, DNS代理会向自己查询"}, "zh"},
        AssignedAddresses{"MulticastAndBroadcastDNS", "192.168.30.10", "224.0.0.1", "255.255.255.255", "", {},
                          {"IPCP: leaving out DNS server 224.0.0.1" + kUnfitWarning,
                           "IPCP: leaving out DNS server 255.255.255.255" + kUnfitWarning}},
        AssignedAddresses{"ZeroNetworkDNS", "192.168.30.10", "0.1.2.3", "10.0.0.53", "", {"10.0.0.53"},
                          {"IPCP: leaving out DNS server 0.1.2.3" + kUnfitWarning}},
        AssignedAddresses{"ReservedDNS", "192.168.30.10", "10.0.0.53", "250.1.2.3", "", {"10.0.0.53"},
                          {"IPCP: leaving out DNS server 250.1.2.3" + kUnfitWarning}}),
    [](const auto& info) { return std::string(info.param.name); });

// The server's own address, from its Configure-Request: it becomes the
// tunnel's destination and the gateway of the routes through it. One that
// cannot be a unicast peer ends the link without an Ack; 0.0.0.0 is the
// server leaving its address unsaid.
struct PeerAddress {
  const char* name;
  const char* address;
  std::string fatal;   // "" when the request is acknowledged
  std::string remote;  // the peer address kept, "" for none
  const char* local = nullptr;  // the client's address, acknowledged first; none when null
};

void PrintTo(const PeerAddress& a, std::ostream* os) { *os << a.name; }

class IPCPPeerAddress : public testing::TestWithParam<PeerAddress> {};

TEST_P(IPCPPeerAddress, UnfitServerAddressEndsTheLinkUnacknowledged) {
  const auto& row = GetParam();
  std::vector<uint8_t> request{IPCP_OPTION_IP_ADDRESS, 6};
  appendBE32(request, IPv4Addr::parse(row.address)->value);
  uint8_t nextID = 100;
  PPPNegotiation::Settings s;
  s.magicNumber = 0x11223344;
  s.nextMessageID = [&] { return nextID++; };
  PPPNegotiation n(s);
  for (const auto& ex : kNoAuthOpen) {
    if (ex.in == kStart) n.start(MonoTime{});
    else n.handle(ppptest::packetFromFrame(ex.in), MonoTime{});
  }
  ASSERT_TRUE(n.lcpComplete());
  n.startIPCP(MonoTime{});
  // Settles the client's address first, by a Nak that supplies it and an Ack of the request that
  // follows. Without this the engine has no address to compare the server's with, and a clash
  // could not be seen.
  if (row.local) {
    std::vector<uint8_t> offered{IPCP_OPTION_IP_ADDRESS, 6};
    appendBE32(offered, IPv4Addr::parse(row.local)->value);
    n.handle(ppptest::packetFromFrame(frame(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_NAK, 100, offered)), MonoTime{});
    // The request that follows asks for the address and, still unset, both name servers.
    std::vector<uint8_t> asked = offered;
    // Fills out the Ack to match request 101: the address plus two DNS options, each made of type,
    // length 6 and four zero bytes.
    for (uint8_t dns : {IPCP_OPTION_PRIMARY_DNS, IPCP_OPTION_SECONDARY_DNS}) asked.insert(asked.end(), {dns, 6, 0, 0, 0, 0});
    n.handle(ppptest::packetFromFrame(frame(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_ACK, 101, asked)), MonoTime{});
    ASSERT_EQ(n.localIP() ? dotted(*n.localIP()) : "", row.local);
  }
  PPPStep answered =
      n.handle(ppptest::packetFromFrame(frame(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_REQUEST, 7, request)), MonoTime{});
  EXPECT_EQ(answered.fatal.message(), row.fatal);
  std::vector<std::string> sent;
  for (const auto& f : answered.frames) sent.push_back(toHex(f));
  if (!row.fatal.empty()) {
    EXPECT_TRUE(sent.empty()) << "an address the client refuses is never acknowledged";
  } else {
    EXPECT_EQ(sent, std::vector<std::string>{frame(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_ACK, 7, request)});
  }
  EXPECT_EQ(n.remoteIP() ? dotted(*n.remoteIP()) : "", row.remote);
}

const std::string kPeerUnfit = "IPCP Configure-Request did not offer a usable peer IPv4 address: ";

INSTANTIATE_TEST_SUITE_P(
    Table, IPCPPeerAddress,
    testing::Values(PeerAddress{"Loopback", "127.0.0.1", kPeerUnfit + "127.0.0.1 is a loopback address", ""},
                    PeerAddress{"Multicast", "224.0.0.1", kPeerUnfit + "224.0.0.1 is a multicast address", ""},
                    PeerAddress{"Reserved", "240.0.0.1", kPeerUnfit + "240.0.0.1 is a reserved address", ""},
                    PeerAddress{"Broadcast", "255.255.255.255",
                                kPeerUnfit + "255.255.255.255 is a broadcast address", ""},
                    PeerAddress{"ZeroNetwork", "0.1.2.3", kPeerUnfit + "0.1.2.3 is a zero-network address", ""},
                    PeerAddress{"Unsaid", "0.0.0.0", "", ""},
                    PeerAddress{"Private", "192.168.30.1", "", "192.168.30.1"},
                    PeerAddress{"Public", "203.0.113.9", "", "203.0.113.9"},
                    PeerAddress{"LinkLocal", "169.254.0.1", "", "169.254.0.1"},
                    PeerAddress{"ClientsOwnAddress", "192.168.30.10",
                                kPeerUnfit + "192.168.30.10 is the client's own address", "", "192.168.30.10"},
                    PeerAddress{"BesideTheClientsAddress", "192.168.30.1", "", "192.168.30.1", "192.168.30.10"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PPPNegotiation, StartsOnlyOnce) {
  PPPNegotiation n({});
  EXPECT_TRUE(n.start(MonoTime{}).fatal.ok());
  EXPECT_EQ(n.start(MonoTime{}).fatal.message(), "PPP negotiation already started or stopped");
}

// Both frames arrive 7 seconds in. The server's request alone leaves the deadline at 30 seconds,
// and the Ack that opens LCP moves it to 7 + 30 = 37.
TEST(PPPNegotiation, SetsOneDeadlinePerStage) {
  PPPNegotiation::Settings s;
  s.stageTimeout = std::chrono::seconds(30);
  PPPNegotiation n(s);
  MonoTime t0{};
  n.start(t0);
  EXPECT_EQ(n.stageDeadline(), t0 + std::chrono::seconds(30));
  MonoTime t1 = t0 + std::chrono::seconds(7);
  n.handle(ppptest::packetFromFrame("FF03C021 0101000D 0305C22381 010405DC"), t1);
  EXPECT_EQ(n.stageDeadline(), t0 + std::chrono::seconds(30)) << "the LCP deadline holds until LCP opens";
  // This test sets no magic number, so the Ack has to carry zero in that option to match the
  // client's request.
  n.handle(ppptest::packetFromFrame("FF03C021 0201000E 010405DC 050600000000"), t1);
  EXPECT_EQ(n.stageDeadline(), t1 + std::chrono::seconds(30)) << "authentication gets its own full timeout";
}

// After stop() the engine refuses input: the Echo-Request used here gets a reply on a running
// link, as the LCP table shows, but now yields an error.
TEST(PPPNegotiation, StopClearsTheNegotiatedRecord) {
  PPPNegotiation::Settings s;
  PPPNegotiation n(s);
  n.start(MonoTime{});
  n.stop();
  EXPECT_TRUE(n.stopped());
  EXPECT_EQ(n.lcpState(), PPPStateClosed);
  EXPECT_EQ(n.phase(), PPPPhaseDead);
  EXPECT_EQ(n.handle(ppptest::packetFromFrame("FF03C021 0907000C 00000000 01020304"), MonoTime{}).fatal.message(),
            "context canceled");
}

}  // namespace
}  // namespace tessaro
