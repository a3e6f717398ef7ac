// PPP engines for tests: one that records how the session drives it and
// returns a scripted negotiation result released by the test, and the
// program's own engine reporting a phase the test chooses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <functional>
#include <string>

#include "tunnel/ppp_session.h"
#include "tunnel/session_engine.h"

namespace tessaro::fakes {

class FakePppEngine : public PppEngine {
 public:
  void prepareForSession(const sstpConnSession& session, SignalPtr sessionDone) override {
    std::lock_guard lock(mu_);
    prepared = session;
    preparedDone = std::move(sessionDone);
    ++prepareCalls;
  }
  // Blocks until release() or Stop(), then returns the scripted result.
  Error StartPPPNegotiation() override {
    std::unique_lock lock(mu_);
    ++negotiations;
    cv_.wait(lock, [&] { return released_ || stopped_; });
    return stopped_ && !released_ ? Error::New("PPP stopped") : result_;
  }
  bool isStopped() const override {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  std::optional<LinkEcho> lcpEchoRequest() override {
    std::lock_guard lock(mu_);
    return lcpEcho;
  }
  void release(Error result = {}) {
    {
      std::lock_guard lock(mu_);
      result_ = std::move(result);
      released_ = true;
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  sstpConnSession prepared;
  SignalPtr preparedDone;
  int prepareCalls = 0;
  int negotiations = 0;
  std::optional<LinkEcho> lcpEcho;  // what lcpEchoRequest gives (none: LCP not open)

 private:
  std::condition_variable cv_;
  Error result_;
  bool released_ = false;
  bool stopped_ = false;
};

// A factory that gives the session no PPP engine: the call set-up ends
// after SSTP (tests of the SSTP layer alone).
inline PppEngineFactory noPPPEngine() {
  return [](Harborline&, const std::string&, const std::string&) { return PppEnginePtr{}; };
}

// The program's PPP engine, reporting the phase `phase` gives to the data
// path instead of its own (IPv4 flows without a negotiation first).
class PhasedPPPEngine : public PPPSessionEngine {
 public:
  PhasedPPPEngine(Harborline& session, std::string username, std::string password, std::function<PPPPhase()> phase)
      : PPPSessionEngine(session, std::move(username), std::move(password)), phase_(std::move(phase)) {}
  PPPPhase phase() const override { return phase_(); }

 private:
  std::function<PPPPhase()> phase_;
};

inline PppEngineFactory phasedPPPEngine(std::function<PPPPhase()> phase) {
  return [phase](Harborline& session, const std::string& username, const std::string& password) -> PppEnginePtr {
    return std::make_shared<PhasedPPPEngine>(session, username, password, phase);
  };
}

// The program's PPP engine, in its data phase from the start.
inline PppEngineFactory dataPhasePPPEngine() {
  return phasedPPPEngine([] { return PPPPhaseDataTransfer; });
}

}  // namespace tessaro::fakes
