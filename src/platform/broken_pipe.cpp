/*
 * Makes the process ignore SIGPIPE, once however many threads ask.
 */
#include "platform/broken_pipe.h"

#include <csignal>
#include <mutex>

namespace tessaro {

void ignoreBrokenPipeSignal() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace tessaro
