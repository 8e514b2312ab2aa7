#include "service_jobs.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/os_error.h"
#include "common/plist_text.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "helper_log.h"
#include "install_checks.h"
#include "launchctl_print.h"
#include "service_job_plist.h"
#include "text_util.h"

namespace quelvarin::helper {

LaunchctlResult ServiceJobs::run_launchctl(const std::vector<std::string>& args) {
  auto output = tools_.run("launchctl", args);
  if (!output) return LaunchctlResult{false, output.error().message};
  std::string text = utf8_lossy(output->stdout_data) + utf8_lossy(output->stderr_data);
  return LaunchctlResult{output->status.success(), std::string(trim_ascii(text))};
}

bool ServiceJobs::plist_exists(std::string_view service) const {
  struct stat info {};
  return stat(service_plist_path(setup_.jobs_dir, service).c_str(), &info) == 0;
}

// The job runs its core as root: only the core an administrator approved for this service, with
// the content it had then.
std::optional<std::string> ServiceJobs::core_refusal(std::string_view service) const {
  auto approval = read_core_approval(service);
  auto checked = setup_.check_core(service, approval ? approval->path : std::string());
  if (checked) return std::nullopt;
  helper_log(fmt::format("启动被拒绝：{}", checked.error()));
  return checked.error();
}

// launchd runs the job as root: only a job this daemon wrote as it writes jobs now, naming root's
// copy of the application and the installing user. A job of an older installation may name the
// bundle's program (which the user may change) or no user (so the service mode would not drop to
// the user's rights for the user's files): it is refused until the service is installed again.
std::optional<std::string> ServiceJobs::job_refusal(std::string_view service) const {
  auto refuse = [&] {
    helper_log(fmt::format("启动被拒绝：{}", kJobOutdated));
    return std::string(kJobOutdated);
  };
  if (!setup_.app_executable || !setup_.program_protected(*setup_.app_executable)) return refuse();
  auto text = read_file(service_plist_path(setup_.jobs_dir, service),
                        FileRules{.max_size = 64 * 1024, .follow_links = false});
  if (!text) return refuse();
  std::string program = "<key>ProgramArguments</key>\n<array>\n" +
                        plist_string_line(setup_.app_executable->string()) +
                        plist_string_line(kServiceModeArgument);
  std::string user =
      plist_key_line(kCallerUidVariable) + plist_string_line(std::to_string(setup_.caller_uid));
  if (text->find(program) == std::string::npos || text->find(user) == std::string::npos) {
    return refuse();
  }
  return std::nullopt;
}

ServiceStatus ServiceJobs::service_status(std::string_view service) {
  if (!plist_exists(service)) return {ServiceState::kNotInstalled, std::nullopt};
  auto result = run_launchctl({"print", service_target(service)});
  if (auto pid = pid_from_launchctl_print(result.text)) return {ServiceState::kRunning, pid};
  return {ServiceState::kStopped, std::nullopt};
}

nlohmann::json ServiceJobs::query_service_state(std::string_view service) {
  return status_reply(service_status(service));
}

nlohmann::json ServiceJobs::start_service_job(std::string_view service,
                                              std::string_view config_path) {
  // Root reads this file for the DNS step; a relative or odd path is no file of the caller's.
  if (!config_path.empty()) {
    if (auto refusal = path_field_refusal("config_path", config_path)) {
      return error_reply(*refusal);
    }
  }
  if (!plist_exists(service)) return error_reply(kServiceNotFound);
  if (auto refusal = job_refusal(service)) return error_reply(*refusal);
  if (auto refusal = core_refusal(service)) return error_reply(*refusal);
  std::string plist = service_plist_path(setup_.jobs_dir, service).string();
  std::string target = service_target(service);
  (void)run_launchctl({"bootstrap", "system", plist});
  auto kickstart = run_launchctl({"kickstart", "-k", target});
  if (!kickstart.success) return error_reply(fmt::format("启动失败: {}", kickstart.text));

  // The service mode keeps running through its start check whether its core lives or not: a job
  // that reads "running" has started only once it has kept running past that check, and one that
  // ends before is a failed start, never an ok.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> running_since;
  int settled_polls = 0;
  for (int poll = 0; poll < setup_.timings.start_polls || running_since; ++poll) {
    std::this_thread::sleep_for(setup_.timings.start_poll_interval);
    ServiceState state = service_status(service).state;
    if (state == ServiceState::kStopped) return error_reply(kExitedAtOnce);
    if (state == ServiceState::kRunning && !running_since) running_since = Clock::now();
    if (running_since && settled_polls++ >= setup_.timings.start_settle_polls) break;
  }
  if (running_since && !config_path.empty()) {
    // The core has had its time to bring its inbounds up from the first "running" on.
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *running_since);
    if (waited < setup_.timings.dns_delay)
      std::this_thread::sleep_for(setup_.timings.dns_delay - waited);
    // Root reads this file for the user: only a file of the user's own, so that nothing of a
    // file the user could not read (its TUN addresses) reaches the log or the system DNS.
    dns_.apply_tun_dns(std::string(config_path), setup_.caller_uid);
  }
  return ok_reply();
}

nlohmann::json ServiceJobs::stop_service_job(std::string_view service) {
  (void)run_launchctl({"kill", "TERM", service_target(service)});
  for (int poll = 0; poll < setup_.timings.stop_polls; ++poll) {
    std::this_thread::sleep_for(setup_.timings.stop_poll_interval);
    // A job that is not there (never installed, or gone) has nothing left to wait for.
    if (service_status(service).state != ServiceState::kRunning) break;
  }
  dns_.clear();
  return ok_reply();
}

nlohmann::json ServiceJobs::restart(std::string_view service, std::string_view config_path) {
  // Refused before the stop, so that a request the start would refuse does not stop the core.
  if (!config_path.empty()) {
    if (auto refusal = path_field_refusal("config_path", config_path)) {
      return error_reply(*refusal);
    }
  }
  if (plist_exists(service)) {
    if (auto refusal = job_refusal(service)) return error_reply(*refusal);
    if (auto refusal = core_refusal(service)) return error_reply(*refusal);
  }
  (void)stop_service_job(service);
  std::this_thread::sleep_for(setup_.timings.restart_pause);
  return start_service_job(service, config_path);
}

std::optional<std::string> ServiceJobs::install_refusal(const DaemonRequest& request) const {
  const std::pair<std::string_view, const std::string*> required[] = {
      {"exe_path", &request.exe_path},
      {"singbox_path", &request.singbox_path},
      {"config_path", &request.config_path},
      {"error_log", &request.error_log},
  };
  for (const auto& [field, value] : required) {
    if (auto refusal = path_field_refusal(field, *value)) return refusal;
  }
  // An empty working folder means "beside the configuration"; a given one must be absolute.
  if (std::string_view dir = trim_ascii(request.working_dir); !dir.empty()) {
    if (auto refusal = path_field_refusal("working_dir", request.working_dir)) return refusal;
    if (auto refusal = path_field_refusal("working_dir", dir)) return refusal;
  }
  if (auto refusal = error_log_name_refusal(request.error_log)) return refusal;
  if (auto log = resolved_error_log(request.error_log, setup_.caller_uid); !log) return log.error();
  return std::nullopt;
}

nlohmann::json ServiceJobs::install(const DaemonRequest& request) {
  auto refuse_exe = [&] {
    helper_log(fmt::format("install 被拒绝：非法 exe_path: {}", loggable_short(request.exe_path)));
    return error_reply(kInvalidExePath);
  };
  if (auto refusal = install_refusal(request)) {
    helper_log(fmt::format("install 被拒绝：{}", *refusal));
    return error_reply(*refusal);
  }
  // launchd runs the job as root, so it may only run root's own copy of the application, which
  // the user cannot change (never the bundle's program, which a user may own); the resolved path
  // goes into the job, so a link swapped later cannot redirect it.
  auto executable = accepted_app_executable(request.exe_path, setup_.app_executable);
  if (!executable || !setup_.program_protected(*executable)) return refuse_exe();
  auto core = setup_.check_core(request.service, request.singbox_path);
  if (!core) {
    helper_log(fmt::format("install 被拒绝：{}", core.error()));
    return error_reply(core.error());
  }

  ServiceJobPlist job;
  job.service = request.service;
  job.exe_path = executable->string();
  job.working_dir = job_working_dir(request.working_dir, request.config_path);
  auto error_log = resolved_error_log(request.error_log, setup_.caller_uid);
  if (!error_log) return error_reply(error_log.error());
  job.error_log = *error_log;
  job.singbox_path = *core;
  job.caller_uid = setup_.caller_uid;
  job.config_path = request.config_path;

  std::string plist = service_plist_path(setup_.jobs_dir, request.service).string();
  if (auto written = replace_file_atomically(plist, service_job_plist_text(job)); !written) {
    return error_reply(fmt::format("写入 plist 失败: {}", os_error_text(written.error())));
  }
  (void)tools_.run("chown", {"root:wheel", plist});
  (void)tools_.run("chmod", {"644", plist});
  std::string target = service_target(request.service);
  (void)run_launchctl({"bootout", target});
  auto bootstrap = run_launchctl({"bootstrap", "system", plist});
  if (!bootstrap.success) helper_log(fmt::format("bootstrap 警告: {}", bootstrap.text));
  return ok_reply();
}

nlohmann::json ServiceJobs::uninstall(std::string_view service) {
  (void)stop_service_job(service);
  (void)run_launchctl({"bootout", service_target(service)});
  std::string plist = service_plist_path(setup_.jobs_dir, service).string();
  if (unlink(plist.c_str()) != 0 && errno != ENOENT) {
    return error_reply(fmt::format("删除 plist 失败: {}", os_error_text(errno)));
  }
  // Root's copies hold the user's configuration (its API secret) and maybe the core; the job's
  // log may hold what the core printed. None of them outlives the service.
  for (const auto& path : {setup_.runtime_dir / runtime_config_name(service),
                           setup_.runtime_dir / runtime_core_name(service),
                           setup_.job_logs_dir / (service_label(service) + ".log")}) {
    (void)unlink(path.c_str());
  }
  return ok_reply();
}

}  // namespace quelvarin::helper
