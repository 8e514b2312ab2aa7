/*
 * Turns typed server text into an address and port, without any name lookup. parse_dns_server
 * first tries the whole text as an address with port 53, then splits at the last colon and checks
 * the host before the port, so text wrong in both parts gets the address error.
 */
#include "commands/network/dns_server.h"

#include <arpa/inet.h>

#include <charconv>

namespace quelvarin::network {
namespace {

constexpr std::string_view kNotAnAddress = "DNS server must be an IP address";
constexpr std::string_view kBadPort = "DNS server port is invalid";

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t port = 0;
  // This is the range check: 65536 does not fit the 16-bit port, so from_chars reports an error.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  const std::string copy(text);
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, copy.c_str(), bytes) == 1) {
    inet_ntop(AF_INET, bytes, out, sizeof out);
    return IpAddress{false, out};
  }
  if (inet_pton(AF_INET6, copy.c_str(), bytes) == 1) {
    // Writing the parsed bytes back gives one spelling per address: "2001:DB8:0:0::1" becomes
    // "2001:db8::1".
    inet_ntop(AF_INET6, bytes, out, sizeof out);
    return IpAddress{true, out};
  }
  return std::nullopt;
}

std::expected<DnsServer, std::string> parse_dns_server(std::string_view text) {
  // A bare IPv6 address is taken whole first, so its colons never read as a port separator.
  if (auto address = parse_ip_address(text)) return DnsServer{*address, 53};
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string(kNotAnAddress));
  std::string_view host = text.substr(0, colon);
  // "[::1]:5353" splits into host "[::1]" and port "5353"; stripping the brackets leaves "::1". A
  // host of brackets alone becomes empty and fails as an address.
  const std::size_t first = host.find_first_not_of("[]");
  host = first == std::string_view::npos
             ? std::string_view{}
             : host.substr(first, host.find_last_not_of("[]") - first + 1);
  auto address = parse_ip_address(host);
  if (!address) return std::unexpected(std::string(kNotAnAddress));
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::unexpected(std::string(kBadPort));
  return DnsServer{*address, *port};
}

}  // namespace quelvarin::network
