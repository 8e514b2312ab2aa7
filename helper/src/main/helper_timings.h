#pragma once

#include <chrono>

namespace quelvarin::helper {

// The daemon's waits. The shipped program always uses these values; only tests construct the
// handlers with shorter ones.
struct HelperTimings {
  std::chrono::milliseconds start_poll_interval{250};
  int start_polls = 20;
  // Polls a job must go on reading "running" after the first one before its start counts as
  // done: 3 s, past the service mode's own start check of 2 s after it started the core.
  int start_settle_polls = 12;
  std::chrono::milliseconds dns_delay{2000};
  std::chrono::milliseconds stop_poll_interval{500};
  int stop_polls = 30;
  std::chrono::milliseconds restart_pause{500};
  std::chrono::milliseconds network_change_delay{1500};
};

}  // namespace quelvarin::helper
