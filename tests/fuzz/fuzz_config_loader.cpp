// The configuration loader byte for byte: a mode byte (the file name, with
// or without an extension, and whether checks run), then the document.
#include "fuzz/config_target.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessaro::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  tessaro::fuzz::runConfigLoader(mode, in.restText());
  return 0;
}
