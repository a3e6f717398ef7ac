// The native half of the sleep and wake observer on this platform:
// systemd-logind's PrepareForSleep signal on the system D-Bus, with a
// "delay" sleep inhibitor so that the machine waits (up to logind's own
// limit) until the program has taken its tunnel down.
//
// Each registration has a numeric token that comes back with every report.
// Reports arrive on the observer's own GLib loop thread, through the
// callback given at start; the callback must not block. The bus is the
// one DBUS_SYSTEM_BUS_ADDRESS names, else the standard system bus socket.
#pragma once

#include <cstdint>
#include <string>

namespace tessaro {

// `resumed`: 1 after wake, 0 before sleep.
using NativePowerCallback = void (*)(uint64_t token, int resumed);

// Why a registration failed, as a kind the controller says in the user's
// language (this layer has no words of its own), with the system's text
// for a failure of no known kind.
enum class PowerStartFailure {
  kNone,
  kNoSystemBus,       // nothing answers at the system bus's address
  kSystemBusSilent,   // the bus took the connection but answered no call
  kNoLogind,          // no logind on the bus
  kInhibitorDenied,   // logind refused this process the delay inhibitor
  kOther,             // `detail` says what
};
struct PowerStartRefusal {
  PowerStartFailure kind = PowerStartFailure::kNone;
  std::string detail;  // the system's (GLib's) text, in English
};

// Connects to the system bus, takes the delay inhibitor and subscribes to
// PrepareForSleep. Returns 1 when registered, 0 when not (no system bus,
// no logind, inhibitor refused); `why` (optional) then says why.
int SSTPStartSystemPower(uint64_t token, NativePowerCallback callback, PowerStartRefusal* why = nullptr);
// Unsubscribes, releases the inhibitor and closes the connection. An
// unknown token does nothing.
void SSTPStopSystemPower(uint64_t token);
// The oldest report before sleep has been handled: releases the delay
// inhibitor that sleep held. The wake report takes a new one for the next
// sleep, even while the last sleep is still being handled.
void SSTPSystemPowerSleepHandled(uint64_t token);
// Whether the token's observer holds the delay inhibitor now.
bool SSTPSystemPowerInhibitorHeld(uint64_t token);

}  // namespace tessaro
