/*
 * Keeps a list of routes and a log of calls behind one mutex, and answers route operations from
 * them. The four operations, add, remove, list and lookup, share one path: record the call, ask
 * the intercept, then lock and work on the list. A call the intercept fails is therefore still in
 * the log. The lock is dropped between these steps, so another thread or the intercept itself may
 * change the list before the operation reads it.
 */
#include "fake_route_backend.h"

#include <cerrno>

namespace tessaro {

namespace {

bool sameKey(const ownedRoute& a, const ownedRoute& b) {
  return a.Prefix == b.Prefix && a.Scoped == b.Scoped && (!a.Scoped || a.Index == b.Index);
}

}  // namespace

std::string describeRoute(const ownedRoute& r) {
  std::string s = r.Prefix;
  if (!r.Gateway.empty()) s += " via " + r.Gateway;
  s += " on " + r.Interface;
  if (r.Scoped) s += " scoped";
  if (r.Tagged) s += " tagged";
  if (r.Marker != 0) s += " marker " + std::to_string(r.Marker);
  return s;
}

void FakeRouteTable::set(std::vector<ownedRoute> routes) {
  std::lock_guard lock(mu_);
  routes_ = std::move(routes);
}

void FakeRouteTable::put(const ownedRoute& route) {
  std::lock_guard lock(mu_);
  routes_.push_back(route);
}

std::vector<ownedRoute> FakeRouteTable::routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

std::vector<std::string> FakeRouteTable::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeRouteTable::record(const std::string& call) {
  std::lock_guard lock(mu_);
  calls_.push_back(call);
}

void FakeRouteTable::setIntercept(Intercept intercept) {
  std::lock_guard lock(mu_);
  intercept_ = std::move(intercept);
}

std::optional<Error> FakeRouteTable::intercepted(const std::string& op, const ownedRoute& route) {
  // The hook is copied under the lock and run after it is released. A hook that calls put() or
  // set() locks mu_ again, which would deadlock if it were still held here.
  Intercept hook;
  {
    std::lock_guard lock(mu_);
    hook = intercept_;
  }
  if (!hook) return std::nullopt;
  return hook(op, route);
}

Error FakeRouteTable::add(const ownedRoute& route) {
  record("add " + describeRoute(route));
  // An optional holding an empty Error also ends the call here: the caller sees success and the
  // list is unchanged.
  if (auto e = intercepted("add", route)) return *e;
  std::lock_guard lock(mu_);
  for (const auto& r : routes_)
    if (sameKey(r, route)) return Error::FromErrno(EEXIST, "add " + route.Prefix);
  routes_.push_back(route);
  return {};
}

Error FakeRouteTable::remove(const ownedRoute& route) {
  record("delete " + describeRoute(route));
  if (auto e = intercepted("delete", route)) return *e;
  std::lock_guard lock(mu_);
  for (auto it = routes_.begin(); it != routes_.end(); ++it) {
    if (sameKey(*it, route) && it->Gateway == route.Gateway && it->Interface == route.Interface) {
      routes_.erase(it);
      return {};
    }
  }
  return Error::FromErrno(ESRCH, "delete " + route.Prefix);
}

Result<std::vector<ownedRoute>> FakeRouteTable::list() {
  record("list");
  if (auto e = intercepted("list", ownedRoute{})) {
    // Unlike in add and remove, an empty Error falls through to the real answer.
    if (*e) return Fail(*e);
  }
  std::lock_guard lock(mu_);
  return routes_;
}

Result<std::optional<ownedRoute>> FakeRouteTable::lookup(const ownedRoute& want) {
  record("lookup " + want.Prefix);
  if (auto e = intercepted("lookup", want)) {
    if (*e) return Fail(*e);
  }
  std::lock_guard lock(mu_);
  std::optional<ownedRoute> found;
  for (const auto& r : routes_) {
    if (!sameKey(r, want)) continue;
    // Two entries with one key can only come from set() or put(), since add refuses the second. No
    // match at all is a success holding nullopt.
    if (found) return Fail(Error::New("ambiguous routes for " + want.Prefix + "; refusing to modify them"));
    found = r;
  }
  return found;
}

Result<routeBackendSession> FakeCapableRouteBackend::OpenApply() {
  table->record("open-apply");
  if (openError) return Fail(openError);
  // The closer owns a share of the table, so it can still record after this backend is gone. The
  // session's backend is new and starts without openError.
  auto t = table;
  return routeBackendSession{std::make_shared<FakeCapableRouteBackend>(table), [t]() -> Error {
                               t->record("close-apply");
                               return {};
                             }};
}

Result<routeBackendSession> FakeCapableRouteBackend::OpenRecovery() {
  table->record("open-recovery");
  if (openError) return Fail(openError);
  auto t = table;
  return routeBackendSession{std::make_shared<FakeCapableRouteBackend>(table), [t]() -> Error {
                               t->record("close-recovery");
                               return {};
                             }};
}

}  // namespace tessaro
