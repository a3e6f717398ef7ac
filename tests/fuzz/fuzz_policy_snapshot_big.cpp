// Remote DNS policy snapshots up to a little past the 16 MiB body cap, built
// from a short program of repeated pieces (see expandProgram).
#include "fuzz/fuzz_input.h"
#include "fuzz/policy_snapshot_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessaro::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  tessaro::fuzz::runPolicySnapshot(mode, tessaro::fuzz::expandProgram(in, (16u << 20) + 4096));
  return 0;
}
