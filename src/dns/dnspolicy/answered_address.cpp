/*
 * Keeps the last address that took a connection together with the sorted answer it came from, so
 * that the next attempt can start with it while the same set comes back, in whatever order.
 */
#include "dns/dnspolicy/answered_address.h"

#include <algorithm>

namespace tessaro::dnspolicy {

namespace {

std::vector<std::string> sorted(std::vector<std::string> addresses) {
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

}  // namespace

std::vector<std::string> AnsweredAddress::ordered(std::vector<std::string> addresses) const {
  std::string first;
  {
    std::lock_guard lock(mu_);
    if (address_.empty() || answer_ != sorted(addresses)) return addresses;
    first = address_;
  }
  auto at = std::find(addresses.begin(), addresses.end(), first);
  // Only the part up to the match rotates, so the rest keep their order: a b c with c remembered
  // becomes c a b.
  if (at != addresses.end()) std::rotate(addresses.begin(), at, at + 1);
  return addresses;
}

void AnsweredAddress::remember(const std::string& address, const std::vector<std::string>& addresses) {
  std::vector<std::string> answer = sorted(addresses);
  std::lock_guard lock(mu_);
  address_ = address;
  answer_ = std::move(answer);
}

}  // namespace tessaro::dnspolicy
