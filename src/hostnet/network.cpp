/*
 * Builds the network manager from its dependencies and gives its other parts their way to run
 * system tools. runDNSCommand and runDirectCommand both create a BoundedCommand, whose time limit
 * starts at construction, and run it through the host's runner, handing back the output together
 * with the error. The host is looked up on first use when none was given, so host() is the way to
 * reach it rather than the field.
 */
#include "hostnet/network.h"

#include "hostnet/network_windows_journal.h"

namespace tessaro {

BoundedCommand::BoundedCommand(std::string program, std::vector<std::string> args)
    : program_(std::move(program)),
      args_(std::move(args)),
      deadline_(std::chrono::steady_clock::now() + kNetworkCommandTimeout) {}

CommandResult BoundedCommand::run(CommandRunner& runner, bool mergeOutput, std::optional<std::string> input) const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  // With the 20 s limit, a command started 3 s after it was built gets 17 s; one started after 25
  // s has -5 s left and is raised to 1 ms.
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  CommandSpec spec;
  spec.program = program_;
  spec.args = args_;
  spec.stdinData = std::move(input);
  spec.timeout = left;
  spec.mergeOutput = mergeOutput;
  return runner.run(spec);
}

BoundedCommand boundedNetworkCommand(std::string program, std::vector<std::string> args) {
  return BoundedCommand(std::move(program), std::move(args));
}

// Members are initialised in the order the class declares them, not the order of this list. The
// default collaborators receive this manager while the path fields are still unset, so they may
// keep the reference but must not use it during construction. The resolver's lambda likewise asks
// for the host only when called.
NetworkManager::NetworkManager(NetworkManagerDeps deps)
    : config(deps.config),
      logger(std::move(deps.logger)),
      translator(deps.translator),
      host_(std::move(deps.host)),
      clock_(deps.clock ? std::move(deps.clock) : systemClock()),
      routes_(std::move(deps.routes)),
      serverResolver_(deps.serverResolver ? std::move(deps.serverResolver)
                                          : hostServerAddressResolver([this] { return host(); }, deps.config)),
      recoveryRoutes_(deps.recoveryRoutes ? std::move(deps.recoveryRoutes) : newJournalRecoveryRoutes(*this)),
      windowsRoutes_(deps.windowsRoutes ? std::move(deps.windowsRoutes)
                                        : std::make_shared<windowsPowerShellRouteBackend>(this)),
      routeJournalPath_(std::move(deps.routeJournalPath)),
      baselinePath_(std::move(deps.baselinePath)),
      ipv6StatePath_(std::move(deps.ipv6StatePath)),
      windowsJournalPath_(std::move(deps.windowsJournalPath)) {}

NetworkManager::~NetworkManager() = default;

const HostPtr& NetworkManager::host() {
  // The route monitor's thread and the session's may ask first at once.
  std::lock_guard lock(hostMu_);
  // A host once set is not replaced here, so the returned reference can still be read after the
  // lock is released.
  if (!host_) host_ = processHost();
  return host_;
}

CommandRunner& NetworkManager::runner() { return *host()->tools(); }

InterfaceLister& NetworkManager::lister() { return *host()->interfaces(); }

void NetworkManager::pause(Duration d) { clock_->sleepFor(d, pauseInterrupt_); }

MonoTime NetworkManager::now() const { return clock_->monotonicNow(); }

CommandOutput NetworkManager::runDNSCommand(const std::string& input, const std::string& program,
                                            const std::vector<std::string>& args) {
  auto cmd = boundedNetworkCommand(program, args);
  std::optional<std::string> stdinData;
  // Empty input is passed as no input at all, not as an empty string.
  if (!input.empty()) stdinData = input;
  CommandResult r = cmd.run(runner(), true, std::move(stdinData));
  return CommandOutput{std::move(r.output), std::move(r.err)};
}

CommandOutput NetworkManager::runDirectCommand(const std::string& program, const std::vector<std::string>& args) {
  auto cmd = boundedNetworkCommand(program, args);
  // Error text is kept out of the output, so callers that parse it see only what the tool printed
  // as its result.
  CommandResult r = cmd.run(runner(), false);
  return CommandOutput{std::move(r.output), std::move(r.err)};
}

Error NetworkManager::SetupTunInterface() {
  logKey(LevelDebug, "creating_tun_interface", config ? config->TunInterface : std::string());
  // The real utun device is created by the session; this only names a stand-in.
  logKey(LevelDebug, "creating_tun_interface_macos");
  tunName = "utun-sim";
  tunFd = -1;
  logKey(LevelDebug, "tun_created_simulated", tunName);
  logKey(LevelDebug, "note_tun_macos_integration");
  logKey(LevelDebug, "protocol_layer_ready");
  return {};
}

}  // namespace tessaro
