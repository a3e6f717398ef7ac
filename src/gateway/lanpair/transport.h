// The LAN-pairing wire protocol: pinned-key mutual TLS 1.3 between a visitor
// and a paired gateway, an 8-byte request naming one LAN target, a one-byte
// reply, then a TCP relay with half-close.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/lan_pair_config.h"  // ValidPublicKey
#include "base/unique_fd.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/ipv4.h"

typedef struct ssl_st SSL;

namespace tessaro::lanpair {

inline constexpr const char* kALPN = "tessaro-lan-pair/1";

using PublicKey = std::array<uint8_t, 32>;
using KeyPolicy = std::function<bool(const PublicKey&)>;

struct Target {
  std::string Protocol;  // "tcp" or "udp"
  IPv4Addr Address;
  uint16_t Port = 0;

  Result<std::array<uint8_t, 8>> encode() const;
};

// The request decoder (the 8 bytes already read).
Result<Target> decodeTarget(std::span<const uint8_t, 8> request);

// One TLS configuration (and its self-signed certificate) per start.
struct TLSConfig;
using TLSConfigPtr = std::shared_ptr<TLSConfig>;

// privateKey: the 32-byte seed followed by the 32-byte public key.
Result<TLSConfigPtr> ServerTLS(std::span<const uint8_t> privateKey, KeyPolicy policy);
Result<TLSConfigPtr> ClientTLS(std::span<const uint8_t> privateKey, std::span<const uint8_t> gatewayPublicKey);

// A TLS stream over a TCP socket (non-blocking underneath; every call waits
// with poll until done, the context ends, or the deadline passes).
class TLSStream {
 public:
  ~TLSStream();
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  // Reads at most buf.size() bytes; 0 means the peer closed its sending side.
  Result<size_t> read(std::span<uint8_t> buf);
  Error writeAll(std::span<const uint8_t> data);
  // Sends close_notify: the peer reads end of stream, this side may still read.
  Error closeWrite();
  // Closes the socket without a close alert.
  void abort();
  int fd() const { return fd_.get(); }
  const PublicKey& peerKey() const { return peer_; }

 private:
  friend struct StreamAccess;
  TLSStream(UniqueFd fd, SSL* ssl, ContextPtr ctx) : fd_(std::move(fd)), ssl_(ssl), ctx_(std::move(ctx)) {}
  UniqueFd fd_;
  SSL* ssl_;
  ContextPtr ctx_;
  PublicKey peer_{};
};

// Authorises the target for the visitor's key and opens the LAN connection
// (a connected TCP socket).
using DialFunc = std::function<Result<UniqueFd>(const ContextPtr&, const PublicKey&, const Target&)>;

// The gateway side of one accepted TCP connection, from handshake to the
// end of the relay.
Error Serve(const ContextPtr& ctx, UniqueFd conn, const TLSConfigPtr& config, const DialFunc& dial);
// The visitor side over a TCP connection to the gateway: the TLS stream of
// an accepted target.
Result<std::unique_ptr<TLSStream>> Open(const ContextPtr& ctx, UniqueFd conn, const TLSConfigPtr& config,
                                        const Target& target);
// Relays both directions with half-close until both ended.
Error ProxyTCP(const ContextPtr& ctx, TLSStream& tls, int socket);

}  // namespace tessaro::lanpair
