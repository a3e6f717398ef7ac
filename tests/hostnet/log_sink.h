// A logger whose lines a test can read.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace tessaro::testing_hostnet {

// A logger at debug level whose lines go to `sink`. Lines from several
// threads are appended one at a time under `mu`; a test reads the list
// under it while a thread that logs still runs, else once they have all
// finished or are waiting.
inline LoggerPtr loggerInto(std::shared_ptr<std::vector<std::string>> sink,
                            std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>()) {
  auto made = NewLogger("/dev/null", LevelDebug);
  EXPECT_TRUE(made.has_value());
  if (!made) return nullptr;
  (*made)->SetSink([sink, mu](const std::string&, const std::string& line, const BilingualText&) {
    std::lock_guard lock(*mu);
    sink->push_back(line);
  });
  return *made;
}

}  // namespace tessaro::testing_hostnet
