/*
 * Overwrites the shared source object, so later reads use the given file and port.
 */
#include "platform/dns_configuration_testing.h"

#include "platform/dns_configuration_source.h"

namespace quelvarin::platform {

void set_dns_configuration_for_tests(std::string resolv_conf_path, std::uint16_t port) {
  detail::dns_configuration_source() = {std::move(resolv_conf_path), port};
}

}  // namespace quelvarin::platform
