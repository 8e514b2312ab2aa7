// The Mac's system web proxy, as `scutil --proxy` reports it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelvarin::network {

// "http://{host}:{port}" when the web proxy is on and has a host; none otherwise, also when
// `scutil` cannot be run. Waits for `scutil` on the calling thread.
std::optional<std::string> system_http_proxy();

// The reading of `scutil --proxy` output, without running anything.
std::optional<std::string> parse_scutil_http_proxy(std::string_view output);

}  // namespace quelvarin::network
