// Termination signals: SIGINT and SIGTERM are taken by one waiting thread, never by a handler.
#pragma once

#include <functional>

namespace dsx {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later, and
// ignores SIGPIPE (a peer that hung up is an error on the write, not a signal). Call it before
// starting any thread.
void blockTerminationSignals();

// Starts a thread that waits for the first SIGINT or SIGTERM and then calls fn once.
void onTerminationSignal(std::function<void()> fn);

}  // namespace dsx
