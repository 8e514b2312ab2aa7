// The macOS system proxies (web, secure web, SOCKS): whether one is on, and switching all three
// off on every enabled network service. Both read the system afresh through its tools.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarin::network {

// Whether `scutil --proxy` output shows HTTPEnable, HTTPSEnable or SOCKSEnable at 1.
bool proxy_listing_has_enabled_proxy(std::string_view scutil_output);
// The enabled services of `networksetup -listallnetworkservices`, lines as printed, in order.
std::vector<std::string> enabled_services(std::string_view listing);
bool is_enabled_service_line(std::string_view line);

std::expected<bool, std::string> check_system_proxy_inbound(const std::string& config_path);
std::expected<void, std::string> clear_macos_system_proxy();

}  // namespace quelvarin::network
