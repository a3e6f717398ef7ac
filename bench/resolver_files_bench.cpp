// The machine's name servers, read again at every change of the resolver
// files: the parse and the removal of repeats per server at 1,000 to
// 100,000 servers (the cost per server stays flat), a stub named on
// thousands of lines (the same), and the read of a file
// far past the limit (one 100 MB line, or 100 MB of 8,000-server blocks),
// which stops at the limit whatever the file's length.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/kernel_net.h"

namespace tessaro {
namespace {

std::string nameServerLines(int count) {
  std::string text = "# written by a test\nsearch lan\n";
  for (int i = 0; i < count; ++i) {
    text += "nameserver 10." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
            std::to_string(i & 0xFF) + "\n";
  }
  return text;
}

// resolv.conf names the stub and its servers, then repeats them: every
// server is looked up among those already kept.
void BM_MachineNameServers(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  kernelnet::ResolverFiles files;
  files.resolvConf = "nameserver 127.0.0.53\n" + nameServerLines(count) + nameServerLines(count);
  files.resolvedUpstreams = nameServerLines(count);
  for (auto _ : state) {
    auto servers = kernelnet::machineNameServers(files);
    benchmark::DoNotOptimize(servers);
  }
  state.SetItemsProcessed(state.iterations() * count * 3);
}
BENCHMARK(BM_MachineNameServers)->Arg(1000)->Arg(8000)->Arg(100000)->Unit(benchmark::kMillisecond);

// resolv.conf names the stub once per line, as many times as the stub's
// list holds servers: the list is parsed once, not once per line.
void BM_MachineNameServersStubNamedOnEveryLine(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  kernelnet::ResolverFiles files;
  for (int i = 0; i < count; ++i) files.resolvConf += "nameserver 127.0.0.53\n";
  files.resolvedUpstreams = nameServerLines(count);
  for (auto _ : state) {
    auto servers = kernelnet::machineNameServers(files);
    benchmark::DoNotOptimize(servers);
  }
  state.SetItemsProcessed(state.iterations() * count * 2);
}
BENCHMARK(BM_MachineNameServersStubNamedOnEveryLine)->Arg(1000)->Arg(2800)->Unit(benchmark::kMillisecond);

// A file of 100 MB: sparse (one line of NULs) or filled with server lines.
class LargeFile {
 public:
  explicit LargeFile(bool lines) {
    char name[] = "/tmp/tessaro-resolver-bench-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    constexpr off_t kSize = 100 * 1024 * 1024;
    if (!lines) {
      (void)!::ftruncate(fd_, kSize);
      return;
    }
    const std::string block = nameServerLines(8000);
    for (off_t written = 0; written < kSize; written += static_cast<off_t>(block.size()))
      (void)!::write(fd_, block.data(), block.size());
  }
  ~LargeFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const char* path() const { return path_.c_str(); }

 private:
  int fd_ = -1;
  std::string path_;
};

void BM_ReadResolverFilePastTheLimit(benchmark::State& state) {
  LargeFile file(state.range(0) != 0);
  for (auto _ : state) {
    std::string text = kernelnet::readResolverFile(file.path());
    if (!text.empty()) state.SkipWithError("a file past the limit was read");
    benchmark::DoNotOptimize(text);
  }
  state.SetLabel(state.range(0) ? "100 MB of server lines" : "one 100 MB line");
}
BENCHMARK(BM_ReadResolverFilePastTheLimit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessaro
