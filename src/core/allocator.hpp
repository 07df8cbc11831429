// How the process's allocator is set up: its arenas and large blocks.
#pragma once

namespace dsx {

// Call once, first thing, before any thread is started.
//
// Arenas: glibc gives a thread that allocates an arena of its own while there are fewer than
// eight per CPU of the machine, and each arena keeps what was freed in it. With handler threads
// kept for the next request and ended when idle, a process of about a hundred threads ends up
// with nearly as many arenas, and what was freed spreads over all of them: through a 1,000-cycle
// soak the resident memory grew by 17 to 19 MiB while the heap in use stayed flat. The arenas are
// capped at two per CPU the process may run on, and never fewer than eight, since our threads
// mostly wait on sockets and seldom allocate at the same moment (measured: 6 to 8 MiB of growth
// through the same soak, 13 MiB less at its end, the list's rate under load unchanged).
//
// Large blocks: blocks of 128 KiB and more (record texts with long logs, the answers that carry
// them) come straight from the system and go back to it when freed. glibc would otherwise raise
// its mmap threshold after the first such blocks are freed and serve the next ones from the
// arenas, where the resident memory grows far beyond what is in use (measured: 131 MiB resident
// for 41 MiB in use with 200 stalled event streams, 57 MiB with this).
void setUpAllocator();

}  // namespace dsx
