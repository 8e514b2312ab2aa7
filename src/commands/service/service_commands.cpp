#include "commands/service/service_commands.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/helper_protocol.h"
#include "service/scm/daemon_installer.h"
#include "service/scm/helper_client.h"
#include "service/scm/service_params.h"
#include "service/scm/text_file.h"

namespace quelvarin::service {
namespace {

constexpr std::string_view kHelperNotRunning = "Helper 未运行，请先安装服务";

std::expected<void, std::string> check_name(std::string_view service_name) {
  if (auto refusal = scm::service_name_refusal(service_name)) return std::unexpected(*refusal);
  return {};
}

using helper::DaemonCommand;
using helper::service_request;

std::expected<void, std::string> send_with_config(DaemonCommand command,
                                                  std::string_view service_name) {
  if (auto valid = check_name(service_name); !valid) return valid;
  if (!scm::helper_ping()) return std::unexpected(std::string(kHelperNotRunning));
  auto reply = scm::helper_request(
      service_request(command, service_name, scm::helper_running_config_path()));
  if (!reply) return std::unexpected(reply.error());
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
