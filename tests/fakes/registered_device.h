// A device registered with the control API, as its enrolment leaves the
// configuration: its identity, its device account and the VPN server, with
// the server's certificate checked and the default route left alone.
#pragma once

#include <string>

#include "base/config.h"

namespace tessaro::fakes {

inline constexpr const char* kRegisteredDeviceID = "00112233445566778899aabbccddeeff";

inline Config registeredDeviceConfig() {
  Config c = DefaultConfig();
  c.DeviceID = kRegisteredDeviceID;
  c.AccountID = "acct-1";
  c.LocalIP = "10.0.0.5";
  c.Username = std::string("device_") + kRegisteredDeviceID;
  c.Password = "pw";
  c.VerifyCert = true;
  c.SetDefaultRoute = false;
  c.ServerHost = "203.0.113.7";
  return c;
}

}  // namespace tessaro::fakes
