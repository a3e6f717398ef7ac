// A private network namespace for tests that need real interfaces: the
// function runs on a new thread that first leaves the process's namespace
// (unshare(CLONE_NEWNET) acts on the calling thread only). The namespace
// and every device made in it disappear when the thread has ended and the
// descriptors opened there are closed, so nothing is left on the machine
// and tests running at the same time never see each other's devices.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/ipv4.h"

namespace tessaro::testing {

// Runs `fn` inside a fresh network namespace and waits for it. An error
// only when the namespace could not be made (then `fn` did not run); what
// `fn` throws is thrown again here.
Error runInPrivateNetns(const std::function<void()>& fn);

// Moves the calling thread into a fresh network namespace and brings its
// loopback up. Called before any other thread exists, it moves the whole
// program: threads join the namespace of the thread that starts them.
Error enterPrivateNetnsWithLoopback();

// In the calling thread's namespace: a route to `prefix` through `device`.
Error addDeviceRoute(IPv4Prefix prefix, const std::string& device);
// The MTU the kernel reports for `device`; -1 when it cannot be read.
int interfaceMTU(const std::string& device);

// An IPv4/UDP datagram with a correct header checksum (UDP checksum 0).
std::vector<uint8_t> udpDatagram(IPv4Addr src, uint16_t srcPort, IPv4Addr dst, uint16_t dstPort,
                                 std::span<const uint8_t> payload);

// A UDP socket bound to addr:port in the calling thread's namespace, with a
// receive time limit; -1 on failure.
int boundUdpSocket(IPv4Addr addr, uint16_t port, int receiveTimeoutMs);

}  // namespace tessaro::testing
