#pragma once

#include <signal.h>

#include <atomic>

namespace quelvarin::wrapper {

// SIGINT, SIGTERM and SIGHUP.
sigset_t termination_signals();

// Waits for the termination signals (blocked in every thread, so only this wait receives them)
// and clears `keep_running` at each one. Never returns.
[[noreturn]] void wrapper_signal_loop(std::atomic<bool>& keep_running);

}  // namespace quelvarin::wrapper
