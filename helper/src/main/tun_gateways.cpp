#include "tun_gateways.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/binary/core_interface.h"
#include "common/unique_fd.h"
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

std::optional<std::string> read_bounded_regular_file(const std::filesystem::path& path) {
  // Only a regular file is opened at all: opening some device nodes as root has effects of its
  // own. Non-blocking, so that a FIFO swapped in between does not hang the connection's thread;
  // the file opened must be the one looked at.
  struct stat seen {};
  if (stat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return std::nullopt;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != seen.st_dev ||
      info.st_ino != seen.st_ino) {
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxConfigSize) return std::nullopt;
  std::string content;
  char buffer[8192];
  while (true) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kMaxConfigSize) return std::nullopt;
  }
  return content;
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

std::optional<TunGateways> detect_tun_gateways(const std::filesystem::path& config_path) {
  auto content = read_bounded_regular_file(config_path);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  nlohmann::json configuration = nlohmann::json::parse(*content, nullptr, false);
  if (configuration.is_discarded()) return std::nullopt;
  return tun_gateways_in(configuration);
}

}  // namespace quelvarin::helper
