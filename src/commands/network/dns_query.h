// The DNS query panel's command: one question, asked of a server the user names or of the
// system's DNS configuration.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/network/dns_answer.h"
#include "commands/network/dns_server.h"

namespace quelvarin::network {

// The arguments after their checks: the name to ask (fully qualified, one trailing dot), the type
// and the server, if one was given.
struct DnsQuestion {
  std::string name;
  std::uint16_t type = 0;
  std::optional<std::string> server_text;  // trimmed, as typed
  std::optional<DnsServer> server;
};

// The checks in the order the page sees their texts: "domain is empty", "DNS record type is
// empty", "unsupported DNS record type: {}", then those of `parse_dns_server`.
std::expected<DnsQuestion, std::string> check_dns_question(
    std::string_view domain, std::string_view record_type,
    const std::optional<std::string>& server);

std::expected<DnsQueryResult, std::string> dns_query(std::string_view domain,
                                                     std::string_view record_type,
                                                     const std::optional<std::string>& server);

}  // namespace quelvarin::network
