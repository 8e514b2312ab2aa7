// The addresses of the core's TUN inbound, which become the system's DNS servers while it runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quelvarin::helper {

struct TunGateways {
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
};

// The first TUN inbound with a usable address gives the gateways; an inbound without a string
// type before it ends the search with nothing.
std::optional<TunGateways> tun_gateways_in(const nlohmann::json& configuration);

// Reads the file as root on behalf of the caller, so only a regular file of bounded size is read
// (never a device, a pipe or a huge file).
std::optional<TunGateways> detect_tun_gateways(const std::filesystem::path& config_path);

inline constexpr std::size_t kMaxConfigSize = 16 * 1024 * 1024;

}  // namespace quelvarin::helper
