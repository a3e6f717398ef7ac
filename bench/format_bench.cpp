// The formatter sits on the logging path: every log line is one Sprintf.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/format.h"
#include "runtime/time.h"

namespace tessaro {
namespace {

void BM_LogLine(benchmark::State& state) {
  std::string level = "INFO";
  std::string category = "SSTP";
  std::string message = "Echo response received";
  // INFO and SSTP have four characters, so %-5s pads each by one; the timestamp is a literal, so
  // no clock reading is timed.
  for (auto _ : state) benchmark::DoNotOptimize(Sprintf("[%s] [%-5s] [%-5s] %s", "2026-12-13 19:18:00", level, category, message));
}
BENCHMARK(BM_LogLine);

void BM_CatalogueMessage(benchmark::State& state) {
  for (auto _ : state) {
    // Both arguments are constants, a literal and an int, so no std::string is passed in.
    benchmark::DoNotOptimize(Sprintf("Network setup timing: stage=%s elapsed_ms=%d", "routes", 42));
  }
}
BENCHMARK(BM_CatalogueMessage);

void BM_HexBytes(benchmark::State& state) {
  std::vector<uint8_t> packet(64);
  // The cast keeps the low eight bits: index 36 stores 252, index 37 gives 259 and stores 3.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) benchmark::DoNotOptimize(Sprintf("frame: % 02x", packet));
}
BENCHMARK(BM_HexBytes);

void BM_NumbersAndDuration(benchmark::State& state) {
  for (auto _ : state) {
    // %v has to choose its format from the argument's type, here a double and then a duration.
    benchmark::DoNotOptimize(Sprintf("%04X %.0f %v %v", 0xC021, 1234.5, 1.5, std::chrono::milliseconds(1500)));
  }
}
BENCHMARK(BM_NumbersAndDuration);

void BM_Errorf(benchmark::State& state) {
  // Built once before the loop, so the iterations time the wrapping and not the making of the
  // cause.
  const Error cause = Error::New("connection reset by peer");
  for (auto _ : state) benchmark::DoNotOptimize(Errorf("recover gateway state: %w", cause));
}
BENCHMARK(BM_Errorf);

}  // namespace
}  // namespace tessaro
