// Remote DNS policy snapshots of up to 2 MiB and a little past it (beyond
// the 1 MiB line limit, and hundreds of thousands of rules), built from a
// short program of repeated pieces (see expandProgram). A snapshot as large
// as the download allows (16 MiB) costs seconds per input in building the
// rule matcher, so the campaign keeps to documents an eighth of that.
#include "fuzz/fuzz_input.h"
#include "fuzz/policy_snapshot_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessaro::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  tessaro::fuzz::runPolicySnapshot(mode, tessaro::fuzz::expandProgram(in, (2u << 20) + 4096));
  return 0;
}
