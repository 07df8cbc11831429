#include "core/allocator.hpp"

#include <malloc.h>

namespace dsx {

void keepLargeBlocksOutOfTheArenas() {
  // Setting the threshold (at glibc's own starting value) also turns its raising off.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace dsx
