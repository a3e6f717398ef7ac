// Marks a hand-over of memory between threads that goes through a library
// ThreadSanitizer cannot see into. GLib's main context, for one, orders a
// source's attach before its dispatch with futexes and atomics that are not
// instrumented, so without these marks the thread that runs the source
// seems to race with the one that attached it. Outside a ThreadSanitizer
// build both are empty.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TESSARO_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSARO_UNDER_TSAN 1
#endif
#endif

#ifdef TESSARO_UNDER_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace tessaro {

// Called by the sending thread after it wrote what `token` leads to.
inline void handOverSent([[maybe_unused]] void* token) {
#ifdef TESSARO_UNDER_TSAN
  __tsan_release(token);
#endif
}

// Called by the receiving thread before it reads what `token` leads to.
inline void handOverReceived([[maybe_unused]] void* token) {
#ifdef TESSARO_UNDER_TSAN
  __tsan_acquire(token);
#endif
}

}  // namespace tessaro
