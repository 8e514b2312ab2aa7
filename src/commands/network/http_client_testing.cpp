/*
 * Replaces the extra roots as a whole by assigning through the reference `extra_root_certificates`
 * returns.
 */
#include "commands/network/http_client_testing.h"

#include "commands/network/root_certificates.h"

namespace quelvarin::network {

void set_extra_root_certificates_for_tests(std::string pem) {
  detail::extra_root_certificates() = std::move(pem);
}

}  // namespace quelvarin::network
