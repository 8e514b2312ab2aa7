/*
 * Turns termination signals into a cleared flag by gathering them on one detached thread that
 * waits in sigwait. A signal caught on another thread is sent on to that thread by the handler.
 */
#include "service/wrapper/signal_loop.h"

#include <pthread.h>

#include <cerrno>

namespace quelvarin::wrapper {
namespace {

struct LoopArgs {
  std::atomic<bool>* keep_running;
};

// Set only after pthread_create has filled `signal_thread`, so the handler never uses an unset id.
std::atomic<bool> signal_thread_ready{false};
pthread_t signal_thread;

void forward_to_signal_thread(int signal) {
  // The handler may interrupt code that has yet to read errno.
  int saved = errno;
  if (signal_thread_ready.load()) pthread_kill(signal_thread, signal);
  errno = saved;
}

void* run_loop(void* raw) {
  wrapper_signal_loop(*static_cast<LoopArgs*>(raw)->keep_running);
}

}  // namespace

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

bool start_signal_thread(std::atomic<bool>& keep_running) {
  // Static because the detached thread reads it after this call has returned; the flag it points
  // to must live on as well.
  static LoopArgs args;
  args.keep_running = &keep_running;
  const sigset_t set = termination_signals();
  sigset_t before;
  // Blocked before the thread is created, because a new thread inherits its creator's mask.
  pthread_sigmask(SIG_BLOCK, &set, &before);
  if (pthread_create(&signal_thread, nullptr, run_loop, &args) != 0) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  pthread_detach(signal_thread);
  signal_thread_ready.store(true);
  struct sigaction action {};
  action.sa_handler = forward_to_signal_thread;
  action.sa_mask = set;
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  return true;
}

}  // namespace quelvarin::wrapper
