// The DNS server the user types into the query panel: an IP address, optionally with a port.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarin::network {

struct IpAddress {
  bool v6 = false;
  std::string text;  // the standard text form
};

struct DnsServer {
  IpAddress address;
  std::uint16_t port = 53;
};

// An IPv4 dotted quad or an IPv6 address in its usual text form (no brackets, no zone).
std::optional<IpAddress> parse_ip_address(std::string_view text);

// Takes the trimmed, non-empty text. Errors: "DNS server must be an IP address", "DNS server port
// is invalid".
std::expected<DnsServer, std::string> parse_dns_server(std::string_view text);

}  // namespace quelvarin::network
