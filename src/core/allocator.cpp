#include "core/allocator.hpp"

#include <malloc.h>
#include <sched.h>

#include <algorithm>

namespace dsx {

namespace {
int usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}
}  // namespace

void setUpAllocator() {
  ::mallopt(M_ARENA_MAX, std::max(8, 2 * usableCPUs()));
  // Setting the threshold (at glibc's own starting value) also turns its raising off.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace dsx
