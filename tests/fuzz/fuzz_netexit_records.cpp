// The network-exit records: the identity state file, the credential bundle
// the store keeps beside it, the engine's status snapshot and the window's
// login request. The input is the state file, the credential bundle, then
// a JSON text for the two decoders.
#include <map>

#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"
#include "netexit/exit_api.h"
#include "netexit/exit_rules.h"
#include "netexit/exit_store.h"
#include "runtime/json.h"

using namespace tessaro;

namespace {

const Error kNotFound = Error::Sentinel("credential not found");

// Every reference holds the same bundle text.
class Credentials : public NetworkExitCredentials {
 public:
  explicit Credentials(std::string bundle) : bundle_(std::move(bundle)) {}
  Result<std::string> Get(const std::string&) override { return bundle_; }
  Error Set(const std::string&, const std::string&) override { return {}; }
  Error Delete(const std::string&) override { return {}; }
  bool isNotFound(const Error& err) const override { return errorIs(err, kNotFound); }

 private:
  std::string bundle_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::string stateFile = in.chunkText();
  const std::string bundle = in.chunkText();
  const std::string other = in.restText();

  const std::string path = fuzz::scratch().write("network-exit.json", stateFile);
  networkExitStore store(path, std::make_shared<Credentials>(bundle), nullptr);
  (void)store.locked(Background(), [&]() -> Error {
    auto state = store.load();
    if (!state) return state.error();
    (void)state->toJson().dump();
    if (auto b = store.bundle(*state)) (void)b->toJson().dump();
    return {};
  });
  NetworkExitIdentityInfo info;
  (void)store.info(Background(), info);

  if (auto json = parseJson(other)) {
    (void)exitsdk::Snapshot::fromJson(*json);
    (void)NetworkExitLoginRequest::fromJson(*json);
  }
  (void)exitParseTime(other);
  return 0;
}
