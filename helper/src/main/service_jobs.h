// The launchd jobs that run the core services: install, start, stop, status, restart,
// uninstall, each returning the complete reply.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core_approval.h"
#include "common/helper_protocol.h"
#include "common/privileged_tools.h"
#include "daemon_protocol.h"
#include "helper_paths.h"
#include "helper_timings.h"
#include "system_dns.h"
#include "tool_runner.h"

namespace quelvarin::helper {

struct LaunchctlResult {
  bool success = false;
  std::string text;  // standard output then standard error, trimmed; or the spawn error
};

struct ServiceJobsSetup {
  std::filesystem::path jobs_dir;
  // The one program a job may run: root's copy of the application; none refuses every install.
  std::optional<std::filesystem::path> app_executable;
  uid_t caller_uid = 0;
  HelperTimings timings;
  // Whether a core is the one an administrator approved for the service, unchanged: the
  // approved path, or the refusal text.
  std::function<std::expected<std::string, std::string>(std::string_view service,
                                                        std::string_view core_path)>
      check_core = check_core_approval;
  // Whether nobody but root can change that program (or the entry naming it).
  std::function<bool(const std::filesystem::path&)> program_protected = only_root_can_change;
  // Where root keeps a service's other files, removed with its job: the runtime copies, and
  // launchd's log of the job.
  std::filesystem::path runtime_dir{kRootRuntimeDir};
  std::filesystem::path job_logs_dir{kJobLogsDir};
};

inline constexpr std::string_view kServiceNotFound = "service_not_found";
inline constexpr std::string_view kInvalidExePath = "unauthorized: invalid exe_path";
// A job written before its program was root's own copy, or without the installing user: it is
// never started, whatever it names.
inline constexpr std::string_view kJobOutdated = "服务任务由旧版本写入，请重新安装服务";

class ServiceJobs {
 public:
  ServiceJobs(ToolRunner& tools, SystemDns& dns, ServiceJobsSetup setup)
      : tools_(tools), dns_(dns), setup_(std::move(setup)) {}

  ServiceStatus service_status(std::string_view service);
  nlohmann::json query_service_state(std::string_view service);  // its status reply
  nlohmann::json start_service_job(std::string_view service, std::string_view config_path);
  nlohmann::json stop_service_job(std::string_view service);
  nlohmann::json restart(std::string_view service, std::string_view config_path);
  nlohmann::json install(const DaemonRequest& request);
  nlohmann::json uninstall(std::string_view service);

  LaunchctlResult run_launchctl(const std::vector<std::string>& args);

 private:
  bool plist_exists(std::string_view service) const;
  std::optional<std::string> core_refusal(std::string_view service) const;
  std::optional<std::string> job_refusal(std::string_view service) const;
  std::optional<std::string> install_refusal(const DaemonRequest& request) const;

  ToolRunner& tools_;
  SystemDns& dns_;
  ServiceJobsSetup setup_;
};

}  // namespace quelvarin::helper
