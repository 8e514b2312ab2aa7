// Test builds only: lets the HTTP client trust the test's own certificate authority.
#pragma once

#include <string>

namespace quelvarin::network {

// Roots (PEM) trusted besides the built-in ones, replacing any set before; "" removes them.
void set_extra_root_certificates_for_tests(std::string pem);

}  // namespace quelvarin::network
