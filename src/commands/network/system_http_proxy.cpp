/*
 * Runs `scutil` and scans its output for the enable flag, the host and the port, joining them only
 * after the last line, so the three keys may come in any order.
 */
#include "commands/network/system_http_proxy.h"

#include <fmt/format.h>

#include "common/process.h"
#include "common/text_lines.h"
#include "common/whitespace.h"

namespace quelvarin::network {
namespace {

// The text between the first ':' and the second one (or the end); none without any ':'.
std::optional<std::string_view> value_of(std::string_view line) {
  const std::size_t first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(first + 1);
  // For "HTTPPort : 8080" there is no second ':', so find gives npos, substr keeps the whole rest,
  // and trimming leaves "8080".
  return trim_ascii(rest.substr(0, rest.find(':')));
}

}  // namespace

std::optional<std::string> parse_scutil_http_proxy(std::string_view output) {
  bool enabled = false;
  std::string host;
  std::string port;
  for (const std::string& raw : output_lines(output)) {
    std::string_view line = trim_ascii(raw);
    // The three prefixes do not match the HTTPS keys: "HTTPSEnable" has an 'S' where "HTTPEnable"
    // has its 'E'.
    if (line.starts_with("HTTPEnable")) {
      enabled = line.ends_with(": 1");
    } else if (line.starts_with("HTTPProxy")) {
      auto value = value_of(line);
      if (!value) return std::nullopt;
      host = *value;
    } else if (line.starts_with("HTTPPort")) {
      auto value = value_of(line);
      if (!value) return std::nullopt;
      port = *value;
    }
  }
  // A host left over in the settings while the proxy is switched off yields none.
  if (!enabled || host.empty()) return std::nullopt;
  return fmt::format("http://{}:{}", host, port);
}

std::optional<std::string> system_http_proxy() {
  Command scutil{.program = "scutil", .args = {"--proxy"}, .stderr_mode = Stdio::kNull};
  auto output = run_process(std::move(scutil));
  if (!output) return std::nullopt;
  return parse_scutil_http_proxy(output->stdout_data);
}

}  // namespace quelvarin::network
