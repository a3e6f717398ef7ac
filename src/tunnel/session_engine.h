// The narrow seams between the session core and the parts that plug into it:
// the PPP engine, the SSTP message dispatch of the message loop, and the LAN
// gateway's service-reply filter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/time.h"
#include "tunnel/signal.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {

class Harborline;

// Identity of one connection generation, passed by value to every thread
// that works for that connection.
struct sstpConnSession {
  ConnPtr conn;
  uint64_t generation = 0;
};

// What the session needs of its PPP engine. The engine sends its frames with
// Harborline::sendSstpDataPacketForSessionWithGateway (or
// sendSstpDataPacket) and receives them through the message dispatch below.
class PppEngine {
 public:
  virtual ~PppEngine() = default;
  // Called once per generation before negotiation: the engine works for
  // `session` only, ends its work when `sessionDone` closes, starts in the
  // dead phase with echo identifier 1.
  virtual void prepareForSession(const sstpConnSession& session, SignalPtr sessionDone) = 0;
  // LCP, authentication and IPCP; blocks until they are done or failed.
  virtual Error StartPPPNegotiation() = 0;
  // True once Stop() has been called.
  virtual bool isStopped() const = 0;
  // Ends negotiation and the engine's own threads and waits for them.
  // Idempotent; may be called from any thread but the engine's own.
  virtual void Stop() = 0;
  // Waits up to `limit` until the control packets handed to the engine so
  // far have been handled, then returns the error negotiation failed with
  // (as StartPPPNegotiation returns it), or none. An engine that ends a
  // connection on a fatal error thereby lets the one who saw the
  // connection end learn the reason.
  virtual Error settledFailure(Duration limit) {
    (void)limit;
    return {};
  }
  // An LCP Echo-Request that probes the link (RFC 1661 section 5.8): the
  // PPP frame to send, and the identifier the peer's Echo-Reply carries.
  // nullopt while LCP is not open (an engine without LCP never probes).
  struct LinkEcho {
    std::vector<uint8_t> frame;
    uint8_t id = 0;
  };
  virtual std::optional<LinkEcho> lcpEchoRequest() { return std::nullopt; }
};
using PppEnginePtr = std::shared_ptr<PppEngine>;
using PppEngineFactory =
    std::function<PppEnginePtr(Harborline& session, const std::string& username, const std::string& password)>;

// The dispatch of the SSTP messages the session reads. Called for each
// message by the thread that read it (the message loop, the network set-up
// wait, the health probe), never for two messages of one generation at
// once; `body` is the message body (for data packets the PPP frame) and is
// valid only during the call. An error ends the reading of that generation.
class SstpMessageDispatch {
 public:
  virtual ~SstpMessageDispatch() = default;
  virtual Error dispatch(Harborline& session, const sstpConnSession& generation, uint16_t msgType,
                         std::span<const uint8_t> body) = 0;
};

// The LAN gateway's filter for IPv4 replies leaving through the tunnel.
// writeServiceReply calls `write` at most once, and only when it admits the
// packet; `current` tells whether the generation is still live.
class ServiceReplyGate {
 public:
  virtual ~ServiceReplyGate() = default;
  struct Outcome {
    bool admitted = false;
    Error err;
  };
  virtual Outcome writeServiceReply(std::span<const uint8_t> ipv4Packet, const std::function<Error()>& write,
                                    const std::function<bool()>& current) = 0;
};

// What the session needs of the LAN gateway on the data path: the
// service-reply filter above for sent IPv4, and for received IPv4 the
// admission check and the service-restricted write. Implemented by the
// gateway manager's adapter; tests use a fake.
class SessionGateway : public ServiceReplyGate {
 public:
  // The configured mode of the gateway section ("nat", "nat_services",
  // "paired_services", or empty).
  virtual std::string configuredMode() const = 0;
  // Whether a packet that arrived from the tunnel may enter the LAN; true
  // at once when the gateway is neither enabled nor in a service mode.
  virtual bool AllowsPacket(std::span<const uint8_t> packet) = 0;
  // Under the gateway's lock: returns no error without writing when
  // `current` reports false or the service rules refuse the packet; else
  // returns the result of `write`.
  virtual Error writeServicePacket(std::span<const uint8_t> packet, const std::function<Error()>& write,
                                   const std::function<bool()>& current) = 0;
};

// "nat_services" and "paired_services" restrict the tunnel to shared services.
inline bool gatewayRestrictsServices(const SessionGateway* gateway) {
  if (gateway == nullptr) return false;
  const std::string mode = gateway->configuredMode();
  return mode == "nat_services" || mode == "paired_services";
}

}  // namespace tessaro
