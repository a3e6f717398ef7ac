// Configuration documents up to a little past the 2 MiB limit, built from a
// short program of repeated pieces (see expandProgram).
#include "fuzz/config_target.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessaro::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  tessaro::fuzz::runConfigLoader(mode, tessaro::fuzz::expandProgram(in, (2u << 20) + 4096));
  return 0;
}
