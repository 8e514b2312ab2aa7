// The addresses of the core's TUN inbound, which become the system's DNS servers while it runs.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarin::helper {

struct TunGateways {
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
};

// The configuration's text, read once without building its value: the first TUN inbound with a
// usable address gives the gateways; an inbound without a string type before it ends the search
// with nothing, and so does a text that is not strict JSON (nesting capped at kMaxJsonDepth).
// The memory used does not grow with the number of values in the text.
std::optional<TunGateways> tun_gateways_in(std::string_view text);

inline constexpr std::size_t kMaxConfigSize = 16 * 1024 * 1024;

struct NotCallersFile {};

// Reads the file as root on behalf of the caller, so only a regular file of the caller's own, of
// bounded size, named without a link as its last part is read (never a device, a pipe, a huge
// file or a file of someone else's), and scanned with tun_gateways_in; one file at a time. A file of anyone
// but `owner` is the error; a file that cannot be read or holds no TUN inbound is none.
std::expected<std::optional<TunGateways>, NotCallersFile> detect_tun_gateways(
    const std::filesystem::path& config_path, uid_t owner);

}  // namespace quelvarin::helper
