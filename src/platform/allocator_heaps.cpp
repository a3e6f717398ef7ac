#include "platform/allocator_heaps.h"

#include <malloc.h>

namespace tessaro {

void limitAllocatorHeaps() {
  // Refused only by an allocator without heaps to cap (a sanitizer's):
  // nothing to do then.
  (void)::mallopt(M_ARENA_MAX, kAllocatorHeaps);
}

}  // namespace tessaro
