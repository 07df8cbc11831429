// How the process's allocator treats large blocks.
#pragma once

namespace dsx {

// Blocks of 128 KiB and more (record texts with long logs, the answers that carry them) come
// straight from the system and go back to it when freed. glibc would otherwise raise its mmap
// threshold after the first such blocks are freed and serve the next ones from its per-thread
// arenas, where the resident memory grows far beyond what is in use (measured: 131 MiB resident
// for 41 MiB in use with 200 stalled event streams, 57 MiB with this). Call once, first thing.
void keepLargeBlocksOutOfTheArenas();

}  // namespace dsx
