/*
 * Checks the MS-CHAPv2 arithmetic with fixed inputs and no connection. One known exchange is
 * recomputed stage by stage, from challenge hash and password hash to the client's response and
 * the server's proof, so a break shows at the stage that caused it. Further tests take the helpers
 * underneath: user name trimming, DES key spreading, password encoding and the comparison of a
 * Success message. The shared constants are the inputs and expected results of that one exchange.
 */
#include "tunnel/ppp/vpncore/mschapv2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaro::vpncore {
namespace {

// Skips whatever is not a hex digit, so samples can be written with spaces; an odd digit left at
// the end is dropped without notice.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// RFC 2759 section 9.2.
const auto kAuthChallenge = hex("5B 5D 7C 7D 7B 3F 2F 3E 3C 2C 60 21 32 26 26 28");
const auto kPeerChallenge = hex("21 40 23 24 25 5E 26 2A 28 29 5F 2B 3A 33 7C 7E");
const auto kNTResponse = hex("82 30 9E CD 8D 70 8B 5E A0 8F AA 39 81 CD 83 54 42 33 11 4A 3D 85 D6 DF");
constexpr std::string_view kAuthResponse = "S=407A5589115FD0D6209F510FE9C04566932CDA56";

TEST(MSCHAPv2, ReproducesTheRFC2759SampleComputation) {
  auto challenge = ChallengeHash(kPeerChallenge, kAuthChallenge, "User");
  ASSERT_TRUE(challenge) << challenge.error().message();
  EXPECT_EQ(std::vector<uint8_t>(challenge->begin(), challenge->end()), hex("D0 2E 43 86 BC E9 12 26"));

  auto hash = NtPasswordHash("clientPass");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(std::vector<uint8_t>(hash->begin(), hash->end()), hex("44 EB BA 8D 53 12 B8 D6 11 47 44 11 F5 69 89 AE"));

  auto response = NTResponse(kAuthChallenge, kPeerChallenge, "User", "clientPass");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(*response, kNTResponse);

  // Fed with the constant response instead of the one computed above, so this stage is judged
  // independently.
  auto auth = AuthenticatorResponse("clientPass", kNTResponse, kPeerChallenge, kAuthChallenge, "User");
  ASSERT_TRUE(auth) << auth.error().message();
  EXPECT_EQ(*auth, kAuthResponse);
}

// Only the part after the backslash enters the hash: a client that hashed CORP\User would disagree
// with a server that hashes User. A name with an @ suffix has to stay whole.
TEST(MSCHAPv2, DropsTheDomainPrefixFromTheHashedUserName) {
  auto plain = NTResponse(kAuthChallenge, kPeerChallenge, "User", "clientPass");
  auto domain = NTResponse(kAuthChallenge, kPeerChallenge, "CORP\\User", "clientPass");
  ASSERT_TRUE(plain && domain);
  EXPECT_EQ(*plain, *domain);
  auto auth = AuthenticatorResponse("clientPass", kNTResponse, kPeerChallenge, kAuthChallenge, "CORP\\User");
  ASSERT_TRUE(auth);
  EXPECT_EQ(*auth, kAuthResponse);
  EXPECT_EQ(challengeUserName("User@DEFAULT"), "User@DEFAULT");
}

// 0x44 is 0100010 0: its first seven bits hold two ones, so the parity bit is set, giving 0x45.
// The leftover 0 starts the next byte, followed by the top six bits of 0xEB: 0111010 and parity 1,
// giving 0x75.
TEST(MSCHAPv2, DesKeySpreadsSevenBytesWithOddParity) {
  const uint8_t k[7] = {0x44, 0xEB, 0xBA, 0x8D, 0x53, 0x12, 0xB8};
  auto key = desKey(std::span<const uint8_t, 7>(k, 7));
  // Each byte keeps 7 key bits in its high bits and odd parity overall.
  EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()), hex("45 75 EF 51 D5 98 4A 70"));
  for (uint8_t b : key) EXPECT_EQ(__builtin_popcount(b) % 2, 1);
}

struct Utf16Row {
  const char* name;
  std::string password;
  std::vector<uint8_t> want;
};

class PasswordEncoding : public testing::TestWithParam<Utf16Row> {};

TEST_P(PasswordEncoding, BecomesUTF16LittleEndian) {
  EXPECT_EQ(passwordUTF16LE(GetParam().password), GetParam().want);
}

// U+1F600 lies 0xF600 above 0x10000, which splits into D83D and DE00, stored low byte first.
// Malformed UTF-8 fails nothing: each bad byte becomes U+FFFD (FD FF), so a three-byte encoded
// surrogate yields three of them.
INSTANTIATE_TEST_SUITE_P(
    Rows, PasswordEncoding,
    testing::ValuesIn(std::vector<Utf16Row>{
        {"Ascii", "ab", {0x61, 0, 0x62, 0}},
        {"TwoByte", "\xC3\xA9", {0xE9, 0}},
        {"Cjk", "\xE5\xAF\x86", {0xC6, 0x5B}},
        {"BeyondBmpAsSurrogatePair", "\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}},
        {"LoneContinuationIsReplacement", "\x80" "a", {0xFD, 0xFF, 0x61, 0}},
        {"TruncatedSequenceIsOneReplacementPerByte", "\xE5\xAF", {0xFD, 0xFF, 0xFD, 0xFF}},
        {"EncodedSurrogateIsRejected", "\xED\xA0\x80", {0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}},
        {"OverlongIsRejected", "\xC0\xAF", {0xFD, 0xFF, 0xFD, 0xFF}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct SuccessRow {
  const char* name;
  std::string message;
  bool matches;
};

class AuthenticatorCheck : public testing::TestWithParam<SuccessRow> {};

TEST_P(AuthenticatorCheck, AcceptsOnlyTheExpectedResponse) {
  const auto& row = GetParam();
  std::vector<uint8_t> msg(row.message.begin(), row.message.end());
  EXPECT_EQ(authenticatorResponseMatches(msg, kAuthResponse), row.matches);
}

// Hex case is ignored and text may follow after a space, but a character directly behind the last
// digit refuses the message, as does a missing digit.
INSTANTIATE_TEST_SUITE_P(
    Rows, AuthenticatorCheck,
    testing::ValuesIn(std::vector<SuccessRow>{
        {"Bare", "S=407A5589115FD0D6209F510FE9C04566932CDA56", true},
        {"WithMessage", "S=407A5589115FD0D6209F510FE9C04566932CDA56 M=Access granted", true},
        {"LowerCaseHex", "S=407a5589115fd0d6209f510fe9c04566932cda56", true},
        {"OneDigitWrong", "S=407A5589115FD0D6209F510FE9C04566932CDA57", false},
        {"Truncated", "S=407A5589115FD0D6209F510FE9C04566932CDA5", false},
        {"TrailingGarbage", "S=407A5589115FD0D6209F510FE9C04566932CDA56X", false},
        {"Missing", "M=Access granted", false},
        {"Empty", "", false},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Both challenges are 16 bytes; 8 must come back as an error, not as a response computed from
// short input.
TEST(MSCHAPv2, RejectsChallengesOfTheWrongSize) {
  auto r = NTResponse(std::vector<uint8_t>(8), kPeerChallenge, "User", "clientPass");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace tessaro::vpncore
