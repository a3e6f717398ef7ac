// Shared pieces of the route tests: a route builder and a logger whose lines
// a test can read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "hostnet/route_backend.h"

namespace tessaro::testing_routes {

// Builds route values by hand and collects log output in memory. R leaves the tag and marker at
// their defaults; owned takes such a route by value and returns it tagged, so the two nest as
// owned(R(...), marker).
inline ownedRoute R(std::string prefix, std::string gateway, std::string iface, int64_t index) {
  ownedRoute r;
  r.Prefix = std::move(prefix);
  r.Gateway = std::move(gateway);
  r.Interface = std::move(iface);
  r.Index = index;
  return r;
}

inline ownedRoute owned(ownedRoute r, uint32_t marker) {
  r.Tagged = true;
  r.Marker = marker;
  return r;
}

struct LogLines {
  LoggerPtr logger;
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LogLines() {
    auto made = NewLogger("/dev/null", LevelDebug);
    EXPECT_TRUE(made.has_value());
    logger = *made;
    // The sink keeps its own reference to the vector and none to this object, so a logger that
    // outlives the LogLines still writes to valid memory.
    auto sink = lines;
    logger->SetSink([sink](const std::string& level, const std::string& line, const BilingualText&) {
      sink->push_back(level + " " + line);
    });
  }
  // Lines holding `part`.
  std::vector<std::string> with(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& l : *lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
};

}  // namespace tessaro::testing_routes
