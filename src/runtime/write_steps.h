// Durable write steps: every change the program makes to the host or to
// one of its recovery journals announces itself here just before it is
// written. Nothing listens in the running program; crash tests install an
// observer that ends the process at a chosen step, to prove that the next
// start can restore the host from whatever was on disk at that moment.
#pragma once

#include <string_view>

namespace tessaro {

using WriteStepObserver = void (*)(std::string_view step);

void setWriteStepObserver(WriteStepObserver observer);
void noteWriteStep(std::string_view step);

}  // namespace tessaro
