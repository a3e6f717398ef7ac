// An in-memory route table behind the route backend interface, for tests of
// the owned-route journal and its callers. Add refuses a second route with
// the same key (as the kernel does), Delete removes the one route with the
// given route's key and identity; every operation is recorded.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hostnet/route_backend.h"

namespace tessaro {

class FakeRouteTable {
 public:
  // Called before each operation ("add", "delete", "list", "lookup") with
  // its route (empty for "list"), outside the table's lock so it may change
  // the table. nullopt: carry on; an empty Error: report success without
  // doing anything; another Error: fail with it.
  using Intercept = std::function<std::optional<Error>(const std::string& op, const ownedRoute& route)>;

  void set(std::vector<ownedRoute> routes);
  void put(const ownedRoute& route);  // appends without any check
  std::vector<ownedRoute> routes() const;
  // "add 0.0.0.0/0 via 192.168.1.1 on en0", "delete ...", "list", "open-apply", ...
  std::vector<std::string> calls() const;
  void record(const std::string& call);
  void setIntercept(Intercept intercept);

  Error add(const ownedRoute& route);
  Error remove(const ownedRoute& route);
  Result<std::vector<ownedRoute>> list();
  Result<std::optional<ownedRoute>> lookup(const ownedRoute& want);

 private:
  std::optional<Error> intercepted(const std::string& op, const ownedRoute& route);

  mutable std::mutex mu_;
  std::vector<ownedRoute> routes_;
  std::vector<std::string> calls_;
  Intercept intercept_;
};

std::string describeRoute(const ownedRoute& route);

// Only the three required operations.
class FakeRouteBackend : public routeBackend {
 public:
  explicit FakeRouteBackend(std::shared_ptr<FakeRouteTable> table = std::make_shared<FakeRouteTable>())
      : table(std::move(table)) {}
  Error Add(const ownedRoute& route) override { return table->add(route); }
  Error Delete(const ownedRoute& route) override { return table->remove(route); }
  Result<std::vector<ownedRoute>> List() override { return table->list(); }

  std::shared_ptr<FakeRouteTable> table;
};

// With every optional capability: the openers hand out a second backend (with
// the lookup capability) over the same table and record "open-apply"/"close-apply" and
// "open-recovery"/"close-recovery"; Lookup answers by key.
class FakeCapableRouteBackend : public FakeRouteBackend,
                                public routeApplyOpener,
                                public routeRecoveryOpener,
                                public exactRouteLookup {
 public:
  using FakeRouteBackend::FakeRouteBackend;
  Result<routeBackendSession> OpenApply() override;
  Result<routeBackendSession> OpenRecovery() override;
  Result<std::optional<ownedRoute>> Lookup(const ownedRoute& want) override { return table->lookup(want); }

  Error openError;  // returned by both openers when set
};

}  // namespace tessaro
