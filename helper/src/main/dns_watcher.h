#pragma once

#include <chrono>

#include "system_dns.h"

namespace quelvarin::helper {

// The body of the watcher thread: waits for network changes for the life of the daemon and
// re-applies the remembered DNS servers after each (with the delay before it).
void dns_watcher_thread(SystemDns& dns, std::chrono::milliseconds delay);

}  // namespace quelvarin::helper
