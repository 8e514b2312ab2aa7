// The public root certificates the HTTP client trusts: Debian's ca-certificates bundle, built into
// the program so the machine's certificate settings cannot change what is trusted.
#pragma once

#include <string>
#include <string_view>

namespace quelvarin::network {

// PEM text.
std::string_view built_in_root_certificates();

namespace detail {
// Further roots in PEM; empty in the shipped program. Only the test build adds to it (through
// commands/network/http_client_testing.h).
std::string& extra_root_certificates();
}  // namespace detail

}  // namespace quelvarin::network
