// The system's DNS configuration: on macOS the dynamic-store key "State:/Network/Global/DNS"
// (`ServerAddresses`, `SearchDomains`); on Linux a resolv.conf-format file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarin::platform {

struct DnsConfiguration {
  // As the system lists them; the caller parses them as IP addresses.
  std::vector<std::string> server_addresses;
  std::vector<std::string> search_domains;
  // The system's name servers all listen on the standard port.
  std::uint16_t server_port = 53;
};

// Errors are the reader's texts: "failed to access System Configuration dynamic store", "no DNS
// information in System Configuration", "no ServerAddresses key in DNS info".
std::expected<DnsConfiguration, std::string> read_dns_configuration();

// The resolv.conf format: "nameserver" lines, and the last "search" or "domain" line.
std::expected<DnsConfiguration, std::string> parse_resolv_conf(std::string_view text);

}  // namespace quelvarin::platform
