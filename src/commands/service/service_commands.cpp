#include "commands/service/service_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/helper_protocol.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "service/scm/daemon_installer.h"
#include "service/scm/helper_client.h"
#include "service/scm/service_params.h"
#include "service/scm/text_file.h"
#include "service/wrapper/service_mode.h"

namespace quelvarin::service {
namespace {

constexpr std::string_view kHelperNotRunning = "Helper 未运行，请先安装服务";

std::expected<void, std::string> check_name(std::string_view service_name) {
  if (auto refusal = scm::service_name_refusal(service_name)) return std::unexpected(*refusal);
  return {};
}

using helper::DaemonCommand;
using helper::service_request;

// The last line with words of a file written since `since` (its final 8 KiB only), as one short
// line of text; nothing for an older file, a link or anything but a regular file.
std::optional<std::string> last_words(const std::filesystem::path& path,
                                      std::chrono::system_clock::time_point since) {
  constexpr off_t kTail = 8192;
  constexpr std::size_t kMaxLine = 400;
  UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  if (written < since) return std::nullopt;
  off_t from = std::max<off_t>(0, info.st_size - kTail);
  std::string bytes(static_cast<std::size_t>(info.st_size - from), '\0');
  ssize_t got = pread(file.get(), bytes.data(), bytes.size(), from);
  if (got <= 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(got));
  std::string text = utf8_lossy(bytes);
  std::string line;
  std::string_view rest(text);
  while (line.empty() && !rest.empty()) {
    std::size_t at = rest.find_last_of('\n');
    std::string_view last = at == std::string_view::npos ? rest : rest.substr(at + 1);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(0, at);
    // Control characters (colour codes among them) are dropped, so the words read as words.
    for (char c : last) {
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) line += c;
    }
    auto first = line.find_first_not_of(' ');
    line = first == std::string::npos ? std::string()
                                      : line.substr(first, line.find_last_not_of(' ') - first + 1);
  }
  if (line.empty()) return std::nullopt;
  if (line.size() > kMaxLine) {
    std::size_t cut = kMaxLine;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line = line.substr(0, cut) + "…";
  }
  return line;
}

// A job that ended at once left its words behind: the service mode its own error in the
// service's error log, and, when that error is the core's end, the core its console output in
// startup.log beside the service's configuration. Only files of this start are read, with this
// user's rights.
std::string with_last_words(std::string error, std::string_view service_name,
                            std::chrono::system_clock::time_point asked) {
  if (error != helper::kExitedAtOnce) return error;
  auto since = asked - std::chrono::seconds(1);
  // The service mode's own error, "" when this start left none.
  constexpr std::string_view kPrefix = "Service error: ";
  std::string reason = last_words(scm::locate_error_log(service_name), since).value_or("");
  reason = reason.starts_with(kPrefix) ? reason.substr(kPrefix.size()) : std::string();
  std::string words;
  if (reason.empty() || reason == wrapper::kCoreEndedAtOnce) {
    auto params = scm::read_service_params(service_name);
    std::string config = params && !params->config_path.empty() ? params->config_path
                                                                : scm::helper_running_config_path();
    words = last_words(wrapper::startup_log_path(config), since).value_or("");
  }
  if (words.empty()) words = reason;
  if (!words.empty()) error += "\n" + words;
  return error;
}

std::expected<void, std::string> send_with_config(DaemonCommand command,
                                                  std::string_view service_name) {
  if (auto valid = check_name(service_name); !valid) return valid;
  if (!scm::helper_ping()) return std::unexpected(std::string(kHelperNotRunning));
  auto asked = std::chrono::system_clock::now();
  auto reply = scm::helper_request(
      service_request(command, service_name, scm::helper_running_config_path()));
  if (!reply) return std::unexpected(with_last_words(reply.error(), service_name, asked));
  return {};
}

}  // namespace

std::expected<ServiceStatus, std::string> query_service_status(std::string_view service_name) {
  if (auto valid = check_name(service_name); !valid) return std::unexpected(valid.error());
  if (scm::helper_ping()) {
    auto reply = scm::helper_request(service_request(DaemonCommand::kStatus, service_name));
    if (!reply) return std::unexpected(reply.error());
    return helper::status_from_reply(*reply);
  }
  std::string plist = helper::service_plist_path(helper::kLaunchDaemonsDir, service_name).string();
  struct stat info {};
  return ServiceStatus{stat(plist.c_str(), &info) == 0 ? helper::ServiceState::kStopped
                                                       : helper::ServiceState::kNotInstalled,
                       std::nullopt};
}

std::expected<void, std::string> start_service(std::string_view service_name) {
  return send_with_config(DaemonCommand::kStart, service_name);
}

std::expected<void, std::string> restart_service(std::string_view service_name) {
  return send_with_config(DaemonCommand::kRestart, service_name);
}

std::expected<void, std::string> stop_service(std::string_view service_name) {
  if (auto valid = check_name(service_name); !valid) return valid;
  if (!scm::helper_ping()) return {};
  auto reply = scm::helper_request(service_request(DaemonCommand::kStop, service_name));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<std::string, std::string> read_service_error_log(std::string_view service_name) {
  if (auto valid = check_name(service_name); !valid) return std::unexpected(valid.error());
  auto text = scm::read_text_file(scm::locate_error_log(service_name));
  if (!text) return std::unexpected(fmt::format("Failed to read error log: {}", text.error()));
  return text;
}

bool ping_helper_task() {
  return scm::helper_ping();
}

std::expected<void, std::string> uninstall_service(std::string_view service_name) {
  if (auto valid = check_name(service_name); !valid) return valid;
  if (scm::helper_ping()) {
    // Whatever the daemon answers, its own job goes next, and with it every service job's
    // driver: the outcome of this request changes nothing for the user.
    (void)scm::helper_request(service_request(DaemonCommand::kUninstall, service_name));
  }
  return scm::remove_daemon(service_name);
}

std::expected<void, std::string> install_service_command(std::string_view service_name,
                                                         const std::string& singbox_path,
                                                         const std::string& config_path,
                                                         const std::string& working_dir) {
  return scm::install_service(service_name, singbox_path, config_path, working_dir);
}

}  // namespace quelvarin::service
