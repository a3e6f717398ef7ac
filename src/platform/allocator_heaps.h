// The C library allocator's heaps in a process that starts threads for as
// long as it runs.
#pragma once

namespace tessaro {

// glibc gives threads heaps ("arenas") of their own, up to eight per
// processor. The window starts a dozen threads for every connection, and
// over many connections they land on dozens of heaps: the threads of a later
// connection seldom reuse the memory an earlier one freed on another heap,
// and each heap keeps its partly used pages, so the process grows with every
// connect and disconnect although the memory it holds does not. With two
// heaps the same memory is reused connection after connection.
inline constexpr int kAllocatorHeaps = 2;

// Caps the heaps at kAllocatorHeaps. Call it first in main, before any thread
// starts: glibc fixes its cap the first time it needs a heap beyond the
// first eight, and heaps made before the call stay in use.
void limitAllocatorHeaps();

}  // namespace tessaro
