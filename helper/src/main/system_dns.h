// The system DNS while a TUN-mode core runs: set to the TUN inbound's addresses after a start,
// set again after network changes, cleared at stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool_runner.h"

namespace quelvarin::helper {

// The enabled services of `networksetup -listallnetworkservices`: the heading dropped, blank
// lines and disabled ("*") services skipped, names kept exactly as printed.
std::vector<std::string> parse_network_services(std::string_view listing);

// ["a", "b"], each quoted with backslash escapes.
std::string format_server_list(const std::vector<std::string>& servers);

class SystemDns {
 public:
  explicit SystemDns(ToolRunner& tools) : tools_(tools) {}

  // After a started job runs: points every enabled service at the TUN inbound of the
  // configuration and remembers the servers; a configuration without one changes nothing, and
  // so does one that is not a file of `owner` (the caller), whom root reads it for.
  void apply_tun_dns(const std::filesystem::path& config_path, uid_t owner);
  // At stop: forgets the servers and clears every enabled service's DNS.
  void clear();
  // On a network change: after the delay, sets the remembered servers again, if any.
  void on_network_change(std::chrono::milliseconds delay);

  std::vector<std::string> list_network_services();
  void flush_dns_cache();
  std::optional<std::vector<std::string>> remembered_dns_servers();

 private:
  void remember_dns_servers(std::optional<std::vector<std::string>> servers);
  void apply_dns_servers(const std::vector<std::string>& servers);

  ToolRunner& tools_;
  // Held across a whole apply or clear, so a re-apply that began before a stop can never set
  // the servers again after the stop cleared them.
  std::mutex operation_mutex_;
  std::mutex remembered_mutex_;
  std::optional<std::vector<std::string>> remembered_;
};

}  // namespace quelvarin::helper
