/*
 * Reads a resolv.conf-format file into a DnsConfiguration. The reader takes path and port from one
 * process-wide source object, loads the whole file and hands the text to the parser, which works
 * line by line and fails when no name server is found. The port is filled in afterwards, because
 * the format parsed here carries none.
 */
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/dns_configuration.h"
#include "platform/dns_configuration_source.h"

namespace quelvarin::platform {
namespace detail {

DnsConfigurationSource& dns_configuration_source() {
  static DnsConfigurationSource source;
  return source;
}

}  // namespace detail

namespace {

std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave start equal to i, so no empty word is added.
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::expected<DnsConfiguration, std::string> parse_resolv_conf(std::string_view text) {
  DnsConfiguration config;
  bool has_servers = false;
  std::size_t start = 0;
  // With <=, a last line without a line feed is still read; it sets start to size + 1, which ends
  // the loop. Empty text gives one empty line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (std::size_t comment = line.find_first_of("#;"); comment != std::string_view::npos) {
      line = line.substr(0, comment);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string> words = words_of(line);
    if (words.empty()) continue;
    if (words[0] == "nameserver" && words.size() >= 2) {
      config.server_addresses.push_back(words[1]);
      has_servers = true;
    } else if (words[0] == "search" || words[0] == "domain") {
      // As in the resolver library: the last of these lines wins.
      config.search_domains.assign(words.begin() + 1, words.end());
    }
  }
  // Search domains alone are not enough: they are dropped with this error.
  if (!has_servers) return std::unexpected("no ServerAddresses key in DNS info");
  return config;
}

std::expected<DnsConfiguration, std::string> read_dns_configuration() {
  const detail::DnsConfigurationSource& source = detail::dns_configuration_source();
  std::ifstream file(source.path, std::ios::binary);
  if (!file) {
    if (errno == ENOENT) return std::unexpected("no DNS information in System Configuration");
    return std::unexpected("failed to access System Configuration dynamic store");
  }
  std::ostringstream text;
  text << file.rdbuf();
  auto config = parse_resolv_conf(text.str());
  if (config) config->server_port = source.port;
  return config;
}

}  // namespace quelvarin::platform
