/*
 * Asks the macOS command-line tools and works on the text they print: one path looks for a proxy
 * that is on, the other lists the network services and switches three proxy settings off on each
 * enabled one.
 */
#include "commands/network/system_proxy.h"

#include "common/process.h"
#include "common/text_lines.h"
#include "common/whitespace.h"

namespace quelvarin::network {
bool proxy_listing_has_enabled_proxy(std::string_view scutil_output) {
  for (const std::string& line : output_lines(scutil_output)) {
    std::string_view t = trim_ascii(line);
    bool key =
        t.starts_with("HTTPEnable") || t.starts_with("HTTPSEnable") || t.starts_with("SOCKSEnable");
    // Matches lines such as "SOCKSEnable : 1"; the first one settles the answer.
    if (key && t.ends_with(": 1")) return true;
  }
  return false;
}

bool is_enabled_service_line(std::string_view line) {
  // `networksetup` marks a disabled service with a leading '*'.
  return !trim_ascii(line).empty() && !line.starts_with('*');
}

std::vector<std::string> enabled_services(std::string_view listing) {
  std::vector<std::string> lines = output_lines(listing);
  std::vector<std::string> services;
  // Starts at 1 because the first line `networksetup` prints is a note about the asterisk, not a
  // service. An empty listing skips the loop and gives no services.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (is_enabled_service_line(lines[i])) services.push_back(lines[i]);
  }
  return services;
}

std::expected<bool, std::string> check_system_proxy_inbound(const std::string&) {
  auto listing = run_process({"scutil", {"--proxy"}});
  if (!listing) return std::unexpected("scutil 执行失败: " + listing.error().message);
  return proxy_listing_has_enabled_proxy(listing->stdout_data);
}

// Only a failed listing call is reported as an error; a listing without enabled services is a
// success with nothing to do.
std::expected<void, std::string> clear_macos_system_proxy() {
  auto listing = run_process({"networksetup", {"-listallnetworkservices"}});
  if (!listing) return std::unexpected("获取网络服务列表失败: " + listing.error().message);
  for (const std::string& service : enabled_services(listing->stdout_data)) {
    // One after another; how each run ends does not matter.
    for (const char* setting :
         {"-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate"}) {
      (void)run_process({"networksetup", {setting, service, "off"}});
    }
  }
  return {};
}

}  // namespace quelvarin::network
