#include "runtime/write_steps.h"

#include <atomic>

namespace tessaro {

namespace {
std::atomic<WriteStepObserver> observer{nullptr};
}  // namespace

void setWriteStepObserver(WriteStepObserver o) { observer.store(o); }

void noteWriteStep(std::string_view step) {
  if (WriteStepObserver o = observer.load()) o(step);
}

}  // namespace tessaro
