#include "service/wrapper/signal_loop.h"

namespace quelvarin::wrapper {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void wrapper_signal_loop(std::atomic<bool>& keep_running) {
  const sigset_t set = termination_signals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) keep_running.store(false);
  }
}

}  // namespace quelvarin::wrapper
