/*
 * Takes SIGINT and SIGTERM through sigwait in a detached thread; both must already be blocked in
 * every thread, or their default action could end the process before the waiter sees them.
 */
#include "core/termination.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace dsx {

namespace {
sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void blockTerminationSignals() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void onTerminationSignal(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    sigset_t set = terminationSet();
    int sig = 0;
    sigwait(&set, &sig);
    fn();
  }).detach();
}

}  // namespace dsx
