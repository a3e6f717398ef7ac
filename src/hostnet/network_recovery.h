// Detection of the physical network profile on macOS, through the network
// services networksetup lists, the default route and ipconfig's view of the
// interfaces. The recovery manager works over a session it does not own;
// the session implements RecoveryClient (a lower folder cannot name it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hostnet/network.h"
#include "hostnet/physical_profile.h"

namespace tessaro {

class RecoveryClient {
 public:
  virtual ~RecoveryClient() = default;
  virtual Config* recoveryConfig() = 0;
  virtual NetworkManager* recoveryNetworkManager() = 0;
  // The session's levelled logging (level as in base/log.h).
  virtual void recoveryLog(int level, std::string_view category, const std::string& text) = 0;
};

// A client that carries only a configuration and a manager and logs nowhere;
// used where the manager detects the profile on its own.
class MinimalRecoveryClient : public RecoveryClient {
 public:
  MinimalRecoveryClient(Config* config, NetworkManager* manager) : config_(config), manager_(manager) {}
  Config* recoveryConfig() override { return config_; }
  NetworkManager* recoveryNetworkManager() override { return manager_; }
  void recoveryLog(int, std::string_view, const std::string&) override {}

 private:
  Config* config_;
  NetworkManager* manager_;
};

class NetworkRecoveryManager {
 public:
  explicit NetworkRecoveryManager(RecoveryClient* client) : client(client) {}

  Result<PhysicalNetworkProfile> DetectCurrentPhysicalProfile();
  struct Gateway {
    std::string router;
    std::string interfaceName;
  };
  Gateway DetectPhysicalGateway();
  Result<PhysicalNetworkProfile> detectAutomaticPhysicalProfileDarwin();
  Result<PhysicalNetworkProfile> detectSelectedPhysicalProfileDarwin(const std::vector<darwinNetworkService>& services,
                                                                     const std::string& interfaceName);
  Result<std::vector<darwinNetworkService>> listDarwinNetworkServices();
  struct Built {
    PhysicalNetworkProfile profile;  // what was built, also on failure
    Error err;
  };
  Built buildDarwinPhysicalProfile(const darwinNetworkService& service);
  bool isDarwinInterfaceActive(const std::string& name);
  Result<std::string> getDarwinInterfaceIPv4(const std::string& name);
  std::string getDarwinDHCPRouter(const std::string& name);
  std::string getDarwinSSID(const std::string& name);

  RecoveryClient* client = nullptr;

 private:
  NetworkManager* manager() const { return client ? client->recoveryNetworkManager() : nullptr; }
};

// The `domain_name_server` entry of an `ipconfig getpacket` dump.
std::vector<std::string> parseDHCPPacketDNSServers(const std::string& packet);

}  // namespace tessaro
