#pragma once

#include <chrono>

#include "system_dns.h"

namespace quelvarin::helper {

// Starts watching the network for the life of the daemon: after each change (and the delay)
// the remembered DNS servers are set again. A watch that cannot be set up is logged, and the
// daemon serves without re-applying.
void start_dns_watcher(SystemDns& dns, std::chrono::milliseconds delay);

}  // namespace quelvarin::helper
