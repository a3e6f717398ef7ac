// The session's side of the data plane: the marker that tells the dispatch a
// tun device is being created, and the delivery of received IPv4 datagrams
// to the tun device, through the LAN gateway's filters when one runs.
#include <mutex>
#include <shared_mutex>

#include "tunnel/client.h"
#include "tunnel/ppp_session.h"
#include "tunnel/dataplane/utun.h"

namespace tessaro {

// Returns null when the connection is stale, the engine was replaced or a device already exists;
// finishTUNInitialization accepts that null.
tunInitializationPtr Harborline::beginTUNInitialization(const PppEnginePtr& ppp, const sstpConnSession& session) {
  if (!ppp || !isConnSessionCurrent(session)) return nullptr;
  std::unique_lock lock(mutex);
  // Tested under the same exclusive lock that sets the marker, so no device can be published in
  // between.
  if (ppp != pppManager || tunInterface) return nullptr;
  auto marker = std::make_shared<tunInitialization>(tunInitialization{ppp, session});
  tunInitializing = marker;
  return marker;
}

void Harborline::finishTUNInitialization(const tunInitializationPtr& initializing) {
  if (!initializing) return;
  std::unique_lock lock(mutex);
  // Compares the marker itself, so a late finish of an older attempt leaves a newer marker alone.
  if (tunInitializing == initializing) tunInitializing.reset();
}

// The device appears and the marker goes under one lock. A packet therefore sees one or the other,
// and never a gap that would be logged as a missing device.
void Harborline::publishConfiguredTUN(const PppEnginePtr& ppp, std::shared_ptr<TunInterface> tun) {
  std::unique_lock lock(mutex);
  tunInterface = std::move(tun);
  if (tunInitializing && tunInitializing->ppp == ppp) tunInitializing.reset();
}

// Packets that are stale, out of phase or filtered are dropped with a success result, so that the
// caller does not take them for a broken link.
Error Harborline::handleIPPacketWithSession(std::span<const uint8_t> data, const PppEnginePtr& ppp,
                                            const std::optional<sstpConnSession>& session,
                                            const IPv4WriteHook& writeHook) {
  PppEnginePtr current;
  std::shared_ptr<TunInterface> tun;
  tunInitializationPtr initializing;
  std::shared_ptr<SessionGateway> gw;
  {
    // One lock gives a consistent picture. The copies keep the objects alive, and the write below
    // runs without the lock.
    std::shared_lock lock(mutex);
    current = pppManager;
    tun = tunInterface;
    initializing = tunInitializing;
    gw = gateway;
  }
  // Only this engine type has the phase that is needed below; a null engine fails the cast as
  // well.
  auto* engine = dynamic_cast<PPPSessionEngine*>(ppp.get());
  if (engine == nullptr) return errConnectionClosing;
  if (ppp != current || (session && !isConnSessionCurrent(*session))) return {};

  const PPPPhase phase = engine->phase();
  logDebugKey("DATA", "data.received_ip_packet_length_phase", data.size(), phase);
  if (phase != PPPPhaseDataTransfer) {
    logRepeatedKey(LevelWarn, "DATA", "data.received_ip_packet_out_of_phase_ignore", phase, PPPPhaseDataTransfer);
    return {};
  }

  // Must be false without a gateway, since the protected path dereferences gw. An unprotected
  // gateway filters in the next line, a protected one inside writeServicePacket.
  const bool isProtected = gatewayRestrictsServices(gw.get());
  if (gw && !isProtected && !gw->AllowsPacket(data)) return {};

  if (tun || writeHook) {
    if (!isProtected) return writeReceivedIPPacket(tun, data, writeHook);
    const sstpConnSession live = session ? *session : currentConnSession();
    // Stays 0 when the gateway does not call write or the write fails, so no written bytes are
    // logged.
    int64_t count = 0;
    auto write = [&]() -> Error {
      if (writeHook) {
        Error err = writeHook(data);
        if (!err) count = static_cast<int64_t>(data.size());
        return err;
      }
      auto n = tun->Write(data);
      if (!n) return n.error();
      count = static_cast<int64_t>(*n);
      return {};
    };
    Error result = gw->writeServicePacket(data, write, [&] { return isConnSessionCurrent(live); });
    return finishReceivedIPPacket(count, data.size(), result);
  }

  // The marker excuses a missing device only for this engine and a connection that is still
  // current.
  if (initializing && initializing->ppp == ppp && isConnSessionCurrent(initializing->session)) {
    logWithLevel(LevelDebug, "DATA", "Dropping IP packet while the current TUN interface is initializing");
    return {};
  }
  if (IsConnected()) {
    logRepeatedKey(LevelError, "", "client.tun_interface_nil");
  } else {
    logWithLevel(LevelDebug, "DATA", "TUN interface closed, connection disconnecting");
  }
  return {};
}

// A hook takes the place of the device. It reports no length, so success counts as the whole
// datagram: 1400 bytes in, 1400 written.
Error Harborline::writeReceivedIPPacket(const std::shared_ptr<TunInterface>& tun, std::span<const uint8_t> data,
                                        const IPv4WriteHook& writeHook) {
  if (writeHook) {
    Error err = writeHook(data);
    return finishReceivedIPPacket(err ? 0 : static_cast<int64_t>(data.size()), data.size(), err);
  }
  if (!tun) return finishReceivedIPPacket(0, data.size(), ErrFileClosed);
  auto n = tun->Write(data);
  if (!n) return finishReceivedIPPacket(0, data.size(), n.error());
  return finishReceivedIPPacket(static_cast<int64_t>(*n), data.size(), {});
}

// A write error reaches the caller only while connected. During a disconnect the device may vanish
// under a packet, so the error is logged at debug level and becomes success.
Error Harborline::finishReceivedIPPacket(int64_t n, size_t size, const Error& err) {
  if (!err) {
    if (n > 0) logDebugKey("DATA", "data.sstp_to_tun_bytes_written", size, n);
    return {};
  }
  if (IsConnected()) {
    logErrorKey("client.write_tun_failed", err);
    return err;
  }
  logWithLevel(LevelDebug, "DATA", "TUN write failed during disconnect: %v", err);
  return {};
}

}  // namespace tessaro
