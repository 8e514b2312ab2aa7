#pragma once

#include <signal.h>

#include <atomic>

namespace quelvarin::wrapper {

// SIGINT, SIGTERM and SIGHUP.
sigset_t termination_signals();

// Waits for the termination signals and clears `keep_running` at each one. Never returns; runs
// on the signal thread, where the signals are blocked so that only this wait takes them.
[[noreturn]] void wrapper_signal_loop(std::atomic<bool>& keep_running);

// Blocks the termination signals in the calling thread and starts the signal thread. Threads
// that libraries start on their own (a JavaScript engine's heap scavenger, for one) do not block
// them, so a handler catches a signal that lands on such a thread and hands it on to the
// signal thread. False when the thread cannot be started: the signals then keep their default
// effect.
bool start_signal_thread(std::atomic<bool>& keep_running);

}  // namespace quelvarin::wrapper
