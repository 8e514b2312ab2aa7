// Tells the daemon when the machine's IPv4 set-up changes (an address comes or goes, the default
// route changes), so that it can point the system DNS at the proxy core again.
// One implementation per platform; the Linux one listens to the kernel's routing messages.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quelvarin::platform {

class NetworkWatcher {
 public:
  // Stops the watch.
  virtual ~NetworkWatcher() = default;

  // Starts a thread of its own that calls `on_change` once per burst of changes: one change
  // arrives as several kernel messages, and the burst ends when none came for the quiet time.
  // The callback runs on that thread; changes that arrive while it runs give one more call
  // after it returns. Fails with the system's error text when the watch cannot be set up, or
  // when this watcher was started before.
  virtual std::expected<void, std::string> start(std::function<void()> on_change) = 0;

  // Ends the watch and waits for the thread, and so for a callback that runs. Must not be called
  // from the callback. Harmless when not started or already stopped.
  virtual void stop() = 0;
};

std::unique_ptr<NetworkWatcher> make_network_watcher(
    std::chrono::milliseconds quiet = std::chrono::milliseconds(100));

}  // namespace quelvarin::platform
