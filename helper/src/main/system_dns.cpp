/*
 * Points the Mac's network services at a list of DNS servers, or clears it, by running
 * networksetup once per service and then flushing the DNS caches. The list comes from the TUN
 * addresses in a configuration and stays in memory, so a network change can set it again without
 * reading the file. Setting, re-applying and clearing take operation_mutex_ first and the lock on
 * the remembered list inside it. Tool results are not looked at while setting or clearing, so one
 * failed run does not stop the remaining services.
 */
#include "system_dns.h"

#include <thread>

#include <fmt/format.h>

#include "common/utf8.h"
#include "helper_log.h"
#include "text_util.h"
#include "tun_gateways.h"

namespace quelvarin::helper {

std::vector<std::string> parse_network_services(std::string_view listing) {
  std::vector<std::string> names;
  bool heading = true;
  while (!listing.empty()) {
    auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    bool had_line_feed = end != std::string_view::npos;
    listing = had_line_feed ? listing.substr(end + 1) : std::string_view{};
    // Only a carriage return before a line feed belongs to the line ending; on a last line without
    // a line feed it stays in the name.
    if (had_line_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (heading) {
      heading = false;
      continue;
    }
    // The blank test comes first, so front() never meets an empty line. Trimming serves the test
    // only, because networksetup must get the name back exactly as printed.
    if (trim_ascii(line).empty() || line.front() == '*') continue;
    names.emplace_back(line);
  }
  return names;
}

std::string format_server_list(const std::vector<std::string>& servers) {
  std::string out = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : servers[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += "]";
  return out;
}

std::vector<std::string> SystemDns::list_network_services() {
  auto output = tools_.run("networksetup", {"-listallnetworkservices"});
  // When the tool cannot be started the list is empty, and the callers' loops then change no
  // service.
  if (!output) return {};
  return parse_network_services(utf8_lossy(output->stdout_data));
}

void SystemDns::flush_dns_cache() {
  (void)tools_.run("dscacheutil", {"-flushcache"});
  (void)tools_.run("killall", {"-HUP", "mDNSResponder"});
  helper_log("DNS 缓存已刷新");
}

std::optional<std::vector<std::string>> SystemDns::remembered_dns_servers() {
  std::lock_guard lock(remembered_mutex_);
  return remembered_;
}

void SystemDns::remember_dns_servers(std::optional<std::vector<std::string>> servers) {
  std::lock_guard lock(remembered_mutex_);
  remembered_ = std::move(servers);
}

void SystemDns::apply_dns_servers(const std::vector<std::string>& servers) {
  std::string joined;
  for (const auto& server : servers) {
    if (!joined.empty()) joined += ", ";
    joined += server;
  }
  for (const auto& name : list_network_services()) {
    std::vector<std::string> args{"-setdnsservers", name};
    args.insert(args.end(), servers.begin(), servers.end());
    (void)tools_.run("networksetup", args);
    helper_log(fmt::format("DNS 已设置: {} → {}", loggable(name), joined));
  }
  flush_dns_cache();
}

void SystemDns::apply_tun_dns(const std::filesystem::path& config_path, uid_t owner) {
  auto detected = detect_tun_gateways(config_path, owner);
  if (!detected) {
    helper_log("配置文件不属于安装用户，不修改 DNS");
    return;
  }
  // Two layers: the outer error means the file is not the owner's, the inner empty value means no
  // usable TUN inbound or an unreadable file.
  const auto& gateways = *detected;
  if (!gateways) {
    helper_log("未检测到 TUN 入站，不修改 DNS");
    return;
  }
  // Never stays empty, since the scan reports gateways only once it has an address of either
  // family. IPv4 goes first.
  std::vector<std::string> servers;
  if (gateways->ipv4) {
    helper_log(fmt::format("TUN IPv4 网关: {}", *gateways->ipv4));
    servers.push_back(*gateways->ipv4);
  }
  if (gateways->ipv6) {
    helper_log(fmt::format("TUN IPv6 网关: {}", *gateways->ipv6));
    servers.push_back(*gateways->ipv6);
  }
  helper_log(fmt::format("设置 DNS: {}", format_server_list(servers)));
  std::lock_guard operation(operation_mutex_);
  remember_dns_servers(servers);
  apply_dns_servers(servers);
}

void SystemDns::clear() {
  std::lock_guard operation(operation_mutex_);
  // Forgetting comes under the same lock as the clearing, so a re-apply waiting for that lock
  // finds no list and sets nothing.
  remember_dns_servers(std::nullopt);
  for (const auto& name : list_network_services()) {
    (void)tools_.run("networksetup", {"-setdnsservers", name, "Empty"});
    helper_log(fmt::format("DNS 已清除: {}", loggable(name)));
  }
  flush_dns_cache();
}

void SystemDns::on_network_change(std::chrono::milliseconds delay) {
  helper_log("检测到网络变化，重新应用 DNS...");
  // The wait happens before locking, so a stop can go ahead during it; the list is read only
  // afterwards and reflects that stop.
  std::this_thread::sleep_for(delay);
  std::lock_guard operation(operation_mutex_);
  auto servers = remembered_dns_servers();
  if (servers && !servers->empty()) apply_dns_servers(*servers);
}

}  // namespace quelvarin::helper
