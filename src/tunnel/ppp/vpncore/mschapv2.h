// MS-CHAPv2 response arithmetic (RFC 2759): the NT-Response the client
// sends and the authenticator response it expects back in Success.
//
// MD4 and single DES come from OpenSSL's legacy provider, loaded into a
// library context of this module's own so that the process's default
// context (and everything TLS does with it) keeps its provider set.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace tessaro::vpncore {

// Spreads 56 key bits over 8 bytes (7 per byte, high bits) and sets each
// byte's low bit for odd parity.
std::array<uint8_t, 8> desKey(std::span<const uint8_t, 7> k);

// The user name as it enters the challenge hash: a "DOMAIN\" prefix is
// dropped (RFC 2759 section 4), because servers hash the bare account name.
std::string_view challengeUserName(std::string_view username);

// The password as UTF-16 little-endian: characters beyond the BMP become
// surrogate pairs, every ill-formed UTF-8 byte becomes U+FFFD.
std::vector<uint8_t> passwordUTF16LE(std::string_view password);

// First 8 bytes of SHA-1(peer challenge | authenticator challenge | user).
Result<std::array<uint8_t, 8>> ChallengeHash(std::span<const uint8_t> peerChallenge,
                                             std::span<const uint8_t> authenticatorChallenge,
                                             std::string_view username);

// MD4 over the UTF-16LE password.
Result<std::array<uint8_t, 16>> NtPasswordHash(std::string_view password);

// GenerateNTResponse: 24 bytes. Both challenges must be 16 bytes.
Result<std::vector<uint8_t>> NTResponse(std::span<const uint8_t> authenticatorChallenge,
                                        std::span<const uint8_t> peerChallenge, std::string_view username,
                                        std::string_view password);

// GenerateAuthenticatorResponse: "S=" and 40 upper-case hex digits.
Result<std::string> AuthenticatorResponse(std::string_view password, std::span<const uint8_t> ntResponse,
                                          std::span<const uint8_t> peerChallenge,
                                          std::span<const uint8_t> authenticatorChallenge,
                                          std::string_view username);

// True when the Success message's text carries "S=<40 hex>" equal to the
// expected authenticator response (hex compared without regard to case,
// in constant time). The rest of the message ("M=...") is not read.
bool authenticatorResponseMatches(std::span<const uint8_t> successMessage, std::string_view expected);

// Fills `out` from the cryptographically secure generator; an error when
// the generator fails, so no predictable challenge is ever sent.
Error randomBytes(std::span<uint8_t> out);

}  // namespace tessaro::vpncore
