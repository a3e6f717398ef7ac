// Recording fakes for the session's teardown, run and reconnect tests: the
// host network seam, and a log of the session's core events.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/client.h"

namespace tessaro::testing {

// Every call is recorded by name, in order, into a journal that the test
// may share with its hooks so that the order of all steps is visible.
struct CallJournal {
  void add(const std::string& call) {
    std::lock_guard lock(mu);
    calls.push_back(call);
  }
  std::vector<std::string> list() const {
    std::lock_guard lock(mu);
    return calls;
  }
  int count(const std::string& call) const {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  mutable std::mutex mu;
  std::vector<std::string> calls;
};

struct FakeNetworkHost : SessionNetworkHost {
  explicit FakeNetworkHost(std::shared_ptr<CallJournal> j = nullptr)
      : journal(j ? j : std::make_shared<CallJournal>()) {}

  bool recoveryEvidencePresent() override { return evidence; }
  Error repairResidualState(bool finalize) override {
    journal->add(finalize ? "repair(final)" : "repair");
    return repairErr;
  }
  Result<PhysicalNetworkProfile> detectCurrentPhysicalProfile() override { return current; }
  Result<PhysicalNetworkProfile> detectAutomaticPhysicalProfile() override { return automatic; }
  Error restoreNetworkWithProfile(const PhysicalNetworkProfile& p) override {
    journal->add("restoreWithProfile(" + p.InterfaceName + ")");
    return restoreErr;
  }
  bool hasActiveNetworkInterface() override { return active; }
  Error restoreNetwork() override {
    journal->add("restoreNetwork");
    return restoreErr;
  }
  Error restoreNetworkMinimalCleanup() override {
    journal->add("minimalCleanup");
    return restoreErr;
  }
  Error flushDNSCache() override {
    journal->add("flushDNSCache");
    return flushErr;
  }
  Error clearBaseline() override {
    journal->add("clearBaseline");
    if (duringClearBaseline) duringClearBaseline();
    if (!nextClearErrs.empty()) {
      Error err = nextClearErrs.front();
      nextClearErrs.pop_front();
      return err;
    }
    return clearErr;
  }
  Result<std::pair<std::string, std::string>> physicalDefaultGateway() override {
    journal->add("gateway");
    return gateway;
  }
  Result<PhysicalNetworkProfile> managedPhysicalProfile() override { return managed; }
  Result<std::vector<std::string>> routePrefixes() override { return routes; }

  std::shared_ptr<CallJournal> journal;
  bool evidence = false;
  bool active = true;
  Result<PhysicalNetworkProfile> current = Fail(Error::New("no profile"));
  Result<PhysicalNetworkProfile> automatic = Fail(Error::New("no profile"));
  Result<PhysicalNetworkProfile> managed = Fail(Error::New("no profile"));
  Result<std::vector<std::string>> routes = Fail(Error::New("no backend"));
  Result<std::pair<std::string, std::string>> gateway = Fail(Error::New("no default gateway"));
  Error repairErr, restoreErr, flushErr, clearErr;
  std::deque<Error> nextClearErrs;  // what the next clearBaseline calls return, before clearErr
  std::function<void()> duringClearBaseline;
};

// A network host whose physical network is up behind a default gateway:
// the session's teardown and reconnect ask it instead of the host.
inline std::shared_ptr<FakeNetworkHost> networkHostWithGateway() {
  auto fake = std::make_shared<FakeNetworkHost>();
  fake->gateway = std::pair<std::string, std::string>{"192.0.2.1", "en0"};
  return fake;
}

// The session's core events (state changes and log lines), kept alive by
// the test until the session's threads are joined.
struct EventLog {
  // `also` (optional) sees each event too, on the thread that caused it.
  void attach(Harborline& h, std::function<void(const CoreEvent&)> also = nullptr) {
    h.SetEventSink([this, also = std::move(also)](const CoreEvent& e) {
      if (also) also(e);
      std::lock_guard lock(mu);
      events.push_back(e);
    });
  }
  int lines(const std::string& text) const {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& e : events)
      if (e.Message.find(text) != std::string::npos) ++n;
    return n;
  }
  int states(const std::string& status) const {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& e : events)
      if (e.Kind == "state" && e.Status == status) ++n;
    return n;
  }
  bool waitLine(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (lines(text) == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  mutable std::mutex mu;
  std::vector<CoreEvent> events;
};

}  // namespace tessaro::testing
