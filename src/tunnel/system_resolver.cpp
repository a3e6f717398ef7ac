/*
 * Adapts a HostLookup function to the SystemResolver interface; every lookup runs under
 * Background(), so no context of the caller's can end it early.
 */
#include "tunnel/system_resolver.h"

namespace tessaro {

namespace {

class LookupResolver : public SystemResolver {
 public:
  explicit LookupResolver(HostLookup lookup) : lookup_(std::move(lookup)) {}
  Result<std::vector<std::string>> lookup(const std::string& host) override { return lookup_(Background(), host); }

 private:
  HostLookup lookup_;
};

}  // namespace

std::shared_ptr<SystemResolver> systemResolverOver(HostLookup lookup) {
  return std::make_shared<LookupResolver>(std::move(lookup));
}

}  // namespace tessaro
