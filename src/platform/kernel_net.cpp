#include "platform/kernel_net.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "runtime/ipv4.h"
#include "runtime/limited_file.h"

namespace tessaro::kernelnet {

namespace {

// Resolver files separate words by blanks as the C library reads them.
constexpr std::string_view kBlanks = " \t\r\v\f";

// The next blank-separated word of `line` from `at` on; "" at the end.
std::string_view nextWord(std::string_view line, size_t& at) {
  const size_t begin = line.find_first_not_of(kBlanks, at);
  if (begin == std::string_view::npos) {
    at = line.size();
    return {};
  }
  const size_t end = std::min(line.find_first_of(kBlanks, begin), line.size());
  at = end;
  return line.substr(begin, end - begin);
}

// Every IPv4 address of resolv.conf's "nameserver" lines, in order: one
// pass over the text, each line looked at up to its second word.
std::vector<IPv4Addr> listedServers(std::string_view resolvConf) {
  std::vector<IPv4Addr> out;
  for (size_t start = 0; start < resolvConf.size();) {
    const size_t newline = resolvConf.find('\n', start);
    const size_t end = newline == std::string_view::npos ? resolvConf.size() : newline;
    const std::string_view line = resolvConf.substr(start, end - start);
    start = end + 1;
    size_t at = 0;
    if (nextWord(line, at) != "nameserver") continue;
    auto addr = IPv4Addr::parse(nextWord(line, at));
    if (!addr || addr->isUnspecified()) continue;
    out.push_back(*addr);
  }
  return out;
}

bool isResolvedStub(const IPv4Addr& addr) {
  return addr == IPv4Addr::fromOctets(127, 0, 0, 53) || addr == IPv4Addr::fromOctets(127, 0, 0, 54);
}

}  // namespace

std::vector<std::string> parseNameServers(const std::string& resolvConf) {
  std::vector<std::string> out;
  for (const auto& addr : listedServers(resolvConf))
    if (!addr.isLoopback()) out.push_back(addr.toString());
  return out;
}

std::vector<std::string> machineNameServers(const ResolverFiles& files) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::vector<std::string>& servers) {
    for (const auto& s : servers)
      if (seen.insert(s).second) out.push_back(s);
  };
  // Each stub's list counts once, where resolv.conf first names the stub:
  // parsed again for every line that names it, a resolv.conf of thousands
  // of stub lines would cost the product of the two lengths.
  bool resolvedAdded = false, networkManagerAdded = false;
  for (const auto& addr : listedServers(files.resolvConf)) {
    if (!addr.isLoopback()) {
      add({addr.toString()});
      continue;
    }
    const bool resolved = isResolvedStub(addr);
    bool& added = resolved ? resolvedAdded : networkManagerAdded;
    if (added) continue;
    added = true;
    // The stubs' own lists leave their loopback entries out: a stub that
    // forwards to another local resolver is not followed any further.
    add(parseNameServers(resolved ? files.resolvedUpstreams : files.networkManagerUpstreams));
  }
  return out;
}

std::string readResolverFile(const char* path) {
  // The system's files: /etc/resolv.conf is most often a link to a stub's file.
  auto text = readLimitedPath(path, kMaxResolverFileBytes, FinalLink::kFollow);
  return text ? std::move(*text) : std::string();
}

Error bindToDevice(int fd, const std::string& device) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0) {
    return Error::FromErrno(errno, "setsockopt");
  }
  return {};
}

}  // namespace tessaro::kernelnet
