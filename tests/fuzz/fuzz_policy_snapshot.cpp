// The remote DNS policy snapshot byte for byte: a mode byte, then the body.
#include "fuzz/fuzz_input.h"
#include "fuzz/policy_snapshot_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessaro::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  tessaro::fuzz::runPolicySnapshot(mode, in.restText());
  return 0;
}
