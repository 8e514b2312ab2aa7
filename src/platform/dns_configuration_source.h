// Where the Linux reader of the DNS configuration looks. Only the test build changes it (through
// platform/dns_configuration_testing.h): the shipped program always reads the system file.
#pragma once

#include <cstdint>
#include <string>

namespace quelvarin::platform::detail {

struct DnsConfigurationSource {
  std::string path = "/etc/resolv.conf";
  std::uint16_t port = 53;
};

DnsConfigurationSource& dns_configuration_source();

}  // namespace quelvarin::platform::detail
