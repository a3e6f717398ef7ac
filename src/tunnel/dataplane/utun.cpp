/*
 * Opens a tunnel device, registers it with the host under a utun name, configures it, and moves
 * packets through it. Creation installs the device first and then registers it; closing detaches
 * it first, then closes it, then tells the host. Reads and writes take a shared reference to the
 * device under deviceMu and do their I/O after releasing that lock, so closing need not wait for
 * them. Configuration issues each change twice, as a host command and as a call on the kernel
 * device, and stops at the first failure.
 */
#include "tunnel/dataplane/utun.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "base/i18n.h"
#include "platform/command_runner.h"
#include "platform/mac_host_sim.h"
#include "runtime/format.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {

// The open device: one packet per read or write behind utun's 4-byte header,
// one reader and one writer at a time, every write bounded by its deadline.
class unixTunDevice {
 public:
  unixTunDevice(std::unique_ptr<LinuxTunDevice> file, bool packetHeader, Duration writeTimeout)
      : file_(std::move(file)), packetHeader_(packetHeader), writeTimeout_(writeTimeout) {}

  int fd() const { return file_->fd(); }
  LinuxTunDevice& file() { return *file_; }

  // Strips the header by shifting the packet to the front, with memmove because the ranges
  // overlap. A 1504-byte frame returns 1500. The buffer therefore needs 4 bytes more than the
  // largest packet expected.
  Result<size_t> Read(std::span<uint8_t> buffer) {
    auto n = ReadFrame(buffer);
    if (!n || !packetHeader_) return n;
    std::memmove(buffer.data(), buffer.data() + kUtunHeaderLen, *n - kUtunHeaderLen);
    return *n - kUtunHeaderLen;
  }

  // One frame as the descriptor carries it: with the header, the packet
  // stays behind it at offset 4 (the count includes the header).
  Result<size_t> ReadFrame(std::span<uint8_t> buffer) {
    if (buffer.empty()) return Fail(Error::New(TranslateGlobal("buffer_empty")));
    // Held for the whole read, which may block. Writers use a different mutex and Close takes
    // neither, so both can proceed meanwhile.
    std::lock_guard lock(readMu_);
    auto n = file_->readFrame(buffer);
    if (!n) {
      // Close sets the flag before it closes the descriptor, so an error caused by closing is
      // reported as a closed file and not as a raw I/O error.
      if (closed_.load()) return Fail(ErrFileClosed);
      return Fail(n.error());
    }
    // Read subtracts the header length from this count; a shorter frame would make that unsigned
    // result wrap.
    if (packetHeader_ && *n < kUtunHeaderLen) return Fail(ErrUnexpectedEOF);
    return *n;
  }

  Result<size_t> Write(std::span<const uint8_t> packet) {
    // An empty packet succeeds without touching the device; otherwise a bare header would go out
    // as a frame.
    if (packet.empty()) return 0;
    std::lock_guard lock(writeMu_);
    // Taken after the lock is acquired, so time spent waiting for another writer does not use up
    // this packet's allowance.
    const auto deadline = std::chrono::steady_clock::now() + writeTimeout_;
    // Every packet is labelled IPv4: only IPv4 is negotiated on the link.
    // Header and packet go out in one gathered write, without a copy.
    static constexpr uint8_t kHeader[kUtunHeaderLen] = {0, 0, 0, static_cast<uint8_t>(kUtunAFInet)};
    const size_t frameLen = packet.size() + (packetHeader_ ? kUtunHeaderLen : 0);
    auto n = packetHeader_ ? file_->writeFrame(std::span<const uint8_t, kUtunHeaderLen>(kHeader), packet, deadline)
                           : file_->writeFrame(packet, deadline);
    if (!n) {
      if (closed_.load()) return Fail(ErrFileClosed);
      return Fail(n.error());
    }
    // The device counts the header but callers do not: a 1400-byte packet must report 1404 here,
    // and 1400 is returned.
    if (*n != frameLen) return Fail(ErrShortWrite);
    return packet.size();
  }

  Error Close() {
    // The exchange lets only the first caller close the descriptor; later or concurrent calls
    // return success at once, possibly before that close has finished.
    if (closed_.exchange(true)) return {};
    return file_->close();
  }

 private:
  std::unique_ptr<LinuxTunDevice> file_;
  std::atomic<bool> closed_{false};
  bool packetHeader_;
  Duration writeTimeout_;
  std::mutex readMu_;
  std::mutex writeMu_;
};

namespace {

class NewLinuxTun : public TunDeviceOpener {
 public:
  Result<std::unique_ptr<LinuxTunDevice>> open() override { return LinuxTunDevice::Open(); }
};

}  // namespace

// Null dependencies are replaced here, so the other methods use host_ and opener_ without checking
// them.
TunInterface::TunInterface(std::string name_, int mtu_, LogFunc logFunc_, TunInterfaceDeps deps)
    : name(std::move(name_)),
      mtu(mtu_),
      logFunc(std::move(logFunc_)),
      host_(deps.host ? std::move(deps.host) : processHost()),
      opener_(deps.device ? std::move(deps.device) : std::make_shared<NewLinuxTun>()),
      writeTimeout_(deps.writeTimeout),
      verbose_(deps.verbose),
      realUserId_(deps.realUserId) {}

TunInterface::~TunInterface() { (void)Close(); }

void TunInterface::log(const std::string& line) const {
  if (logFunc) logFunc(line);
}

Error TunInterface::Create() {
  auto device = opener_->open();
  if (!device) return Error::WithCauses(TranslateGlobal("create_pf_system_socket_failed", device.error()), {device.error()});
  if (Error err = attachDevice(std::move(*device))) return err;
  log(TranslateGlobal("tun_created_success"));
  return {};
}

// Takes ownership of the device and publishes it with the kernel's name, which appearOnHost then
// replaces with the host's. On success the interface is open but not yet configured.
Error TunInterface::attachDevice(std::unique_ptr<LinuxTunDevice> device) {
  const std::string kernelName = device->name();
  auto dev = std::make_shared<unixTunDevice>(std::move(device), true, writeTimeout_);
  {
    std::unique_lock lock(deviceMu);
    if (!byteDevice) {
      name = kernelName;
      fd = dev->fd();
      byteDevice = dev;
    } else {
      // A device is already installed and stays untouched; only the newcomer is closed, outside
      // the lock since no other thread can see it.
      lock.unlock();
      (void)dev->Close();
      return Error::New("TUN device is already initialized");
    }
  }
  // On failure Close detaches the device again. onHost_ is still false at this point, so the host
  // is not asked to release something it never adopted.
  if (Error err = appearOnHost(kernelName)) {
    (void)Close();
    return err;
  }
  return {};
}

// The device the kernel really opened appears on the host as the Mac's
// next utun interface, which is the name the rest of the program uses.
Error TunInterface::appearOnHost(const std::string& device) {
  auto utun = host_->adoptTunnelDevice(device);
  if (!utun) return Errorf("register tunnel device %s: %w", device, utun.error());
  // The host was called without deviceMu; the lock covers only the name and flag, which must
  // change together because forgetOnHost reads both.
  std::unique_lock lock(deviceMu);
  name = *utun;
  onHost_ = true;
  return {};
}

// The returned reference keeps the device object alive through a blocked read or write, even if
// Close drops byteDevice in the meantime.
std::shared_ptr<unixTunDevice> TunInterface::getUnixTunDevice() const {
  std::shared_lock lock(deviceMu);
  return byteDevice;
}

std::string TunInterface::GetName() const {
  std::shared_lock lock(deviceMu);
  return name;
}

int TunInterface::GetFileDescriptor() const {
  std::shared_lock lock(deviceMu);
  return fd;
}

Result<size_t> TunInterface::Read(std::span<uint8_t> buffer) {
  auto dev = getUnixTunDevice();
  if (!dev) return Fail(ErrFileClosed);
  return dev->Read(buffer);
}

Result<size_t> TunInterface::ReadFrame(std::span<uint8_t> buffer) {
  auto dev = getUnixTunDevice();
  if (!dev) return Fail(ErrFileClosed);
  return dev->ReadFrame(buffer);
}

Result<size_t> TunInterface::Write(std::span<const uint8_t> packet) {
  auto dev = getUnixTunDevice();
  if (!dev) return Fail(ErrFileClosed);
  return dev->Write(packet);
}

Error TunInterface::Close() {
  std::shared_ptr<unixTunDevice> dev;
  {
    std::unique_lock lock(deviceMu);
    // Detaching under the lock means one caller gets the device and a repeated call finds null and
    // returns success. The close itself runs unlocked.
    dev = std::move(byteDevice);
    byteDevice.reset();
    fd = -1;
  }
  if (!dev) return {};
  Error err = dev->Close();
  // The host is told only after a successful close; if closing fails, the interface stays
  // registered there.
  if (!err) forgetOnHost();
  return err;
}

// On a Mac a utun device and every route through it vanish when its
// descriptor is closed; the host learns it here.
void TunInterface::forgetOnHost() {
  std::string ifname;
  {
    std::unique_lock lock(deviceMu);
    if (!onHost_) return;
    // Cleared before the host is called, so a second caller returns early and the release happens
    // once per registration.
    onHost_ = false;
    ifname = name;
  }
  (void)host_->releaseTunnelDevice(ifname);
}

// An absent address or an mtu of zero or less keeps the earlier value, so a later call may change
// just one setting.
Error TunInterface::Configure(std::optional<IPv4Addr> local, std::optional<IPv4Addr> remote, int mtu_) {
  if (local) localIP = local;
  if (remote) remoteIP = remote;
  if (mtu_ > 0) mtu = mtu_;
  return configureMacOS();
}

namespace {

// Only the text is folded, so the needle must be given in lower case.
bool containsFold(const std::string& text, std::string_view needle) {
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != text.end();
}

}  // namespace

// Brings the link up, then sets the MTU, then the address. Steps already done are not undone on
// failure; calling again repeats them all.
Error TunInterface::configureMacOS() {
  const unsigned uid = realUserId_.value_or(::getuid());
  if (uid != 0) return Error::New(TranslateGlobal("configure_network_requires_admin"));
  const std::string ifname = GetName();
  auto dev = getUnixTunDevice();
  // The simulated Mac records the command; the Linux device gets the same
  // change so that real packets flow.
  auto applyKernel = [&](const std::function<Error(LinuxTunDevice&)>& apply) -> Error {
    // With no open device the kernel half is skipped and counts as success, so the host commands
    // alone decide the result.
    if (!dev) return {};
    return apply(dev->file());
  };

  Error err = runCommand("ifconfig", {ifname, "up"});
  if (!err) err = applyKernel([](LinuxTunDevice& d) { return d.setUp(); });
  if (err) {
    if (containsFold(err.message(), "permission denied"))
      return Error::WithCauses(TranslateGlobal("enable_interface_permission_denied"), {err});
    return Error::WithCauses(TranslateGlobal("enable_interface_failed", err), {err});
  }
  err = runCommand("ifconfig", {ifname, "mtu", std::to_string(mtu)});
  if (!err) err = applyKernel([this](LinuxTunDevice& d) { return d.setMTU(mtu); });
  if (err) return Error::WithCauses(TranslateGlobal("set_mtu_failed", err), {err});
  // Without a local address the interface ends up enabled with its MTU set, and this still
  // succeeds.
  if (localIP) {
    const std::string local = localIP->toString();
    // The destination of the point-to-point link is the local address
    // itself; routes, not the peer address, steer traffic into the tunnel.
    err = runCommand("ifconfig", {ifname, "inet", local, local, "netmask", "255.255.255.255"});
    if (!err)
      err = applyKernel([this](LinuxTunDevice& d) {
        return d.setPointToPoint(*localIP, *localIP, IPv4Addr{0xFFFFFFFFu});
      });
    if (err) return Error::WithCauses(TranslateGlobal("set_point_to_point_failed", err), {err});
    log(TranslateGlobal("tun_point_to_point_config"));
  }
  log(TranslateGlobal("macos_tun_config_done"));
  return {};
}

// The joined string serves logging only; the arguments are passed on as separate items. Failures
// are logged regardless of verbose_, while successful commands and their output appear only with
// it.
Error TunInterface::runCommand(const std::string& program, const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  if (verbose_) log(Sprintf("Executing command: %s %s", program, joined));
  CommandSpec spec;
  spec.program = program;
  spec.args = args;
  spec.mergeOutput = true;
  CommandResult result = host_->tools()->run(spec);
  if (result.err) {
    log(Sprintf("Command execution failed: %s %s, error: %v, output: %s", program, joined, result.err, result.output));
    return result.err;
  }
  if (verbose_ && !result.output.empty()) log(Sprintf("Command output: %s", result.output));
  return {};
}

}  // namespace tessaro
