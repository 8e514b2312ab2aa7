#include "tun_gateways.h"

#include <arpa/inet.h>

#include "common/bounded_json.h"
#include "common/core_interface.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "text_util.h"

namespace quelvarin::helper {
namespace {

bool is_ipv4(const std::string& text) {
  in_addr out{};
  return text.size() <= 15 && inet_pton(AF_INET, text.c_str(), &out) == 1;
}

bool is_ipv6(const std::string& text) {
  in6_addr out{};
  return inet_pton(AF_INET6, text.c_str(), &out) == 1;
}

}  // namespace

std::optional<TunGateways> tun_gateways_in(const nlohmann::json& configuration) {
  namespace member = core::member;
  if (!configuration.is_object()) return std::nullopt;
  auto inbounds = configuration.find(member::kInbounds);
  if (inbounds == configuration.end() || !inbounds->is_array()) return std::nullopt;

  for (const auto& inbound : *inbounds) {
    const nlohmann::json* type = nullptr;
    if (inbound.is_object()) {
      auto it = inbound.find(member::kType);
      if (it != inbound.end()) type = &*it;
    }
    if (type == nullptr || !type->is_string()) return std::nullopt;
    if (type->get_ref<const std::string&>() != core::kTunInboundType) continue;

    std::vector<std::string> addresses;
    auto address = inbound.find(member::kAddress);
    if (address == inbound.end()) continue;
    if (address->is_string()) {
      addresses.push_back(address->get<std::string>());
    } else if (address->is_array()) {
      for (const auto& element : *address) {
        if (element.is_string()) addresses.push_back(element.get<std::string>());
      }
    } else {
      continue;
    }

    TunGateways found;
    for (const auto& text : addresses) {
      std::string host(trim_ascii(std::string_view(text).substr(0, text.find('/'))));
      if (is_ipv4(host)) {
        if (!found.ipv4) found.ipv4 = host;
      } else if (is_ipv6(host)) {
        if (!found.ipv6) found.ipv6 = host;
      }
    }
    if (found.ipv4 || found.ipv6) return found;
  }
  return std::nullopt;
}

std::expected<std::optional<TunGateways>, NotCallersFile> detect_tun_gateways(
    const std::filesystem::path& config_path, uid_t owner) {
  // Opened once, the last part never through a link, and judged on the open descriptor: a link
  // flipped between a look by path and the read cannot hand root a file of someone else's.
  auto content = read_file(
      config_path, FileRules{.max_size = kMaxConfigSize, .follow_links = false, .owner = owner});
  if (!content) {
    if (content.error().error_number == 0 && content.error().text == "not the caller's file") {
      return std::unexpected(NotCallersFile{});
    }
    return std::nullopt;
  }
  if (!is_valid_utf8(*content)) return std::nullopt;
  auto configuration = parse_json(*content);
  if (!configuration) return std::nullopt;
  return tun_gateways_in(*configuration);
}

}  // namespace quelvarin::helper
