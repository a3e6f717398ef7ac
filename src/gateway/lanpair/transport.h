// The LAN-pairing wire protocol: pinned-key mutual TLS 1.3 between a visitor
// and a paired gateway, an 8-byte request naming one LAN target, a one-byte
// reply, then a TCP relay with half-close.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/lan_pair_config.h"  // ValidPublicKey
#include "base/unique_fd.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/ipv4.h"
#include "runtime/time.h"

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
// How long a UDP relay served under this configuration may stay silent in
// both directions (60 s unless changed; tests shorten it).
void setUDPIdle(const TLSConfigPtr& config, Duration idle);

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
  // Reads and writes after this time fail with ETIMEDOUT; none: no limit.
  void setDeadline(std::optional<MonoTime> deadline);

 private:
  friend struct StreamAccess;
  TLSStream(UniqueFd fd, SSL* ssl, ContextPtr ctx) : fd_(std::move(fd)), ssl_(ssl), ctx_(std::move(ctx)) {}
  std::optional<MonoTime> deadline();
  UniqueFd fd_;
  SSL* ssl_;
  ContextPtr ctx_;
  PublicKey peer_{};
  // One reader and one writer may run at once: each SSL call is made under
  // this lock, the waits between calls are not.
  std::mutex sslMu_;
  std::mutex deadlineMu_;
  std::optional<MonoTime> deadline_;
};

// End of stream of a datagram view.
extern const Error ErrEOF;
// The largest IPv4 UDP payload.
inline constexpr size_t kMaxDatagram = 65507;

// Length-prefixed datagrams over a TLS stream: one reader and one writer at
// a time, a frame never interleaved with another.
class DatagramConn {
 public:
  explicit DatagramConn(std::unique_ptr<TLSStream> stream) : stream_(std::move(stream)) {}
  // One frame into buf: its length; ErrEOF at a clean end; "short buffer"
  // (the frame is skipped, the stream stays usable) when buf is too small.
  Result<size_t> Read(std::span<uint8_t> buf);
  Result<size_t> Write(std::span<const uint8_t> payload);
  void Close() { stream_->abort(); }
  TLSStream& stream() { return *stream_; }

 private:
  std::unique_ptr<TLSStream> stream_;
  std::mutex readMu_, writeMu_;
};

// Relays datagrams between the framed stream and a connected UDP socket
// until either side ends or 60 s pass without traffic (both a normal end).
Error proxyUDP(const ContextPtr& ctx, DatagramConn& framed, int udp, Duration idle = std::chrono::seconds(60));

// Authorises the target for the visitor's key and opens the LAN connection
// (a connected TCP socket).
using DialFunc = std::function<Result<UniqueFd>(const ContextPtr&, const PublicKey&, const Target&)>;

// The gateway side of one accepted TCP connection, from handshake to the
// end of the relay.
Error Serve(const ContextPtr& ctx, UniqueFd conn, const TLSConfigPtr& config, const DialFunc& dial);
// The visitor side over a TCP connection to the gateway: the TLS stream of
// an accepted target (wrap it in DatagramConn for a UDP target).
Result<std::unique_ptr<TLSStream>> Open(const ContextPtr& ctx, UniqueFd conn, const TLSConfigPtr& config,
                                        const Target& target);
// Relays both directions with half-close until both ended.
Error ProxyTCP(const ContextPtr& ctx, TLSStream& tls, int socket);

}  // namespace tessaro::lanpair
