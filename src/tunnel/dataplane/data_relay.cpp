#include "tunnel/dataplane/data_relay.h"

#include <chrono>

#include "base/i18n.h"
#include "runtime/format.h"
#include "tunnel/client.h"
#include "tunnel/dataplane/utun.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {

std::vector<uint8_t> RelayBufferPool::get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  std::vector<uint8_t> b;
  b.reserve(kNewCapacity);
  return b;
}

void RelayBufferPool::put(std::vector<uint8_t> buffer) {
  std::lock_guard lock(mu_);
  free_.push_back(std::move(buffer));
}

size_t RelayBufferPool::pooled() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

std::shared_ptr<DataRelay> NewDataRelay(std::shared_ptr<TunInterface> tun, Harborline& session, bool verbose,
                                        DataRelay::LogFunc logFunc) {
  return std::shared_ptr<DataRelay>(new DataRelay(std::move(tun), session, verbose, std::move(logFunc)));
}

DataRelay::DataRelay(std::shared_ptr<TunInterface> tun, Harborline& session, bool verbose_, LogFunc logFunc_)
    : tunInterface(std::move(tun)), harborline(session), verbose(verbose_), logFunc(std::move(logFunc_)) {
  if (session.config != nullptr) {
    config = session.config;
  } else {
    defaultConfig = DefaultConfig();
    config = &defaultConfig;
  }
  std::shared_ptr<SessionGateway> gw;
  {
    std::shared_lock lock(session.mutex);
    gw = session.gateway;
  }
  // In the service modes every frame goes through the gateway's reply
  // filter, bound to the generation that is live now.
  if (gatewayRestrictsServices(gw.get())) {
    this->session = session.currentConnSession();
    gateway = std::move(gw);
  }
}

DataRelay::~DataRelay() {
  running.store(false);
  // Normally the teardown has closed the device already. A relay destroyed
  // without that (a session dropped without its teardown) would otherwise
  // wait for ever on a read: nothing can use this relay's device any more,
  // so close it to end the read.
  bool blocked = false;
  {
    std::lock_guard lock(threadMu_);
    blocked = thread_.joinable() && finished_ && !finished_->load();
  }
  if (blocked && tunInterface) (void)tunInterface->Close();
  join();
}

Error DataRelay::Start() {
  std::lock_guard lock(threadMu_);
  bool expected = false;
  // A thread of an earlier Start that has not left yet would otherwise see
  // `running` again and read beside the new one.
  if (thread_.joinable() && !finished_->load()) return Error::New(TranslateGlobal("tun.data_relay_already_running"));
  if (!running.compare_exchange_strong(expected, true))
    return Error::New(TranslateGlobal("tun.data_relay_already_running"));
  if (thread_.joinable()) thread_.join();
  if (logFunc) logFunc("Starting simplified PPP data relay (TUN->SSTP unidirectional forwarding)...");
  finished_ = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, finished = finished_] {
    tunToSstp();
    finished->store(true);
  });
  return {};
}

void DataRelay::Stop() {
  if (logFunc) logFunc("Starting to stop PPP data relay...");
  running.store(false);
  if (logFunc) logFunc("PPP data relay stopped");
}

void DataRelay::join() {
  std::thread t;
  {
    std::lock_guard lock(threadMu_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void DataRelay::tunToSstp() {
  auto log = [this](const std::string& line) {
    if (logFunc) logFunc(line);
  };
  log("TUN -> SSTP data transmission started (direct send mode)");
  struct Stopped {
    std::function<void(const std::string&)> log;
    ~Stopped() { log("TUN -> SSTP data transmission stopped"); }
  } stopped{log};

  // The frame is built where the packet lands. The buffer holds room for
  // the SSTP header, then the device's frame: utun's 4-byte header, which
  // the PPP prefix overwrites in place, and the packet. One byte more than a
  // packet may have: a read that fills it was cut short by the device and
  // is dropped instead of sent corrupted.
  static_assert(kRelayFramePrefix.size() == kUtunHeaderLen);
  constexpr size_t kRoom = kSstpDataHeaderLen;
  constexpr size_t kReadSpan = kRelayReadBuffer + 1;
  // The setting is read again for every packet; the buffer comes from the
  // pool when it is on at the start.
  const bool pooled = config->EnableZeroCopy;
  std::vector<uint8_t> buffer = pooled ? bufferPool.get() : std::vector<uint8_t>();
  buffer.resize(kRoom + kReadSpan);
  struct GiveBack {
    RelayBufferPool* pool;
    std::vector<uint8_t>& buffer;
    ~GiveBack() {
      if (pool) pool->put(std::move(buffer));
    }
  } giveBack{pooled ? &bufferPool : nullptr, buffer};
  const std::span<uint8_t> deviceFrame(buffer.data() + kRoom, kReadSpan);
  log(Sprintf("TUN read buffer: %d bytes (simplified direct transmission)", kRelayReadBuffer));
  while (running.load()) {
    auto n = tunInterface->ReadFrame(deviceFrame);
    if (!n) {
      if (running.load()) {
        log(Sprintf("Failed to read data from TUN: %v", n.error()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    if (*n <= kUtunHeaderLen || !running.load()) continue;
    const size_t packetLen = *n - kUtunHeaderLen;
    if (packetLen > kRelayMaxPacket) {
      if (auto stats = harborline.sendStats) stats->addOversize();
      log(Sprintf("Dropping oversize packet from TUN: more than %d bytes", kRelayMaxPacket));
      continue;
    }
    std::copy(kRelayFramePrefix.begin(), kRelayFramePrefix.end(), deviceFrame.begin());
    std::span<uint8_t> packet(buffer.data(), kRoom + kRelayFramePrefix.size() + packetLen);
    std::vector<uint8_t> fresh;
    if (!config->EnableZeroCopy) {
      // Without zero copy every frame is a buffer of its own.
      fresh.assign(packet.begin(), packet.end());
      packet = fresh;
    }
    Error err = gateway ? harborline.sendSstpDataPacketInPlaceForSession(session, packet, gateway.get())
                        : harborline.sendSstpDataPacketInPlace(packet);
    if (err) {
      if (running.load()) {
        log(Sprintf("Failed to send data via SSTP: %v", err));
        harborline.handleDataRelayEnd(session, err);
        return;
      }
      continue;
    }
    if (verbose) log(Sprintf("TUN -> SSTP (direct): %d bytes", packetLen));
  }
}

}  // namespace tessaro
