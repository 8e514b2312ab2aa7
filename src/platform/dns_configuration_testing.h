// Test builds only: points the DNS configuration reader at a resolv.conf-format file of the test
// and its name servers at a port of the test's own DNS server.
#pragma once

#include <cstdint>
#include <string>

namespace quelvarin::platform {

void set_dns_configuration_for_tests(std::string resolv_conf_path, std::uint16_t port);

}  // namespace quelvarin::platform
