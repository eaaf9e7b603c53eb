#include "api/memory.h"

#include <malloc.h>

namespace api {

void LimitAllocatorRetention() {
  // A fixed threshold also stops glibc from raising it after each large free, which would put the
  // next large answers into arenas that keep their pages.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void ReleaseFreeMemory() { (void)malloc_trim(0); }

}  // namespace api
