#include "service/wrapper/service_mode.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/app_data_dir.h"
#include "common/bounded_json.h"
#include "common/bounded_log.h"
#include "common/core_approval.h"
#include "common/core_interface.h"
#include "common/fatal.h"
#include "common/helper_protocol.h"
#include "common/privileged_tools.h"
#include "common/process.h"
#include "common/user_rights.h"
#include "common/utf8.h"
#include "service/scm/service_params.h"
#include "service/scm/text_file.h"
#include "service/wrapper/config_transforms.h"
#include "service/wrapper/core_output_pump.h"
#include "service/wrapper/private_files.h"
#include "service/wrapper/signal_loop.h"

namespace quelvarin::wrapper {
namespace {

constexpr auto kStartCheck = std::chrono::seconds(2);
constexpr auto kPollInterval = std::chrono::milliseconds(500);
// The runtime copy is the configuration written back plus a small log block of fixed form, so
// with this much more room it never fails where the write-back passed: a configuration too large
// once indented is refused before anything is written.
constexpr std::size_t kLogBlockAllowance = 4096;

std::string env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return {};
  return value;
}

// Root's log of the job (launchd's standard error) or the user's error log: either way one line
// of bounded length, whatever a file or a reader put in the message.
int fail(const std::string& text) {
  static LogLimiter limiter;
  auto admitted = limiter.admit(text);
  if (!admitted) return 1;
  std::string line = fmt::format("Service error: {}\n", *admitted);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

// Starts a thread that must exist; the service mode cannot supervise without it.
template <class F>
std::expected<void, std::string> start_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The job's error log, opened with the user's rights and never through a link, becomes this
// process's standard error: root never opens the user's file on the user's behalf. Until then
// (and when it cannot be opened) standard error is launchd's file of root's.
void take_user_error_log(const std::optional<UserIds>& user) {
  std::string path = env_text(helper::kErrorLogVariable);
  if (!user || path.empty()) return;
  UniqueFd log;
  {
    AsUser as_user(user);
    if (as_user.error()) return;
    log = UniqueFd(open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  }
  struct stat info {};
  if (!log || fstat(log.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  std::fflush(stderr);
  (void)dup2(log.get(), STDERR_FILENO);
}

}  // namespace

std::expected<void, std::string> ensure_clash_api(nlohmann::json& config,
                                                  const std::filesystem::path& config_path,
                                                  std::size_t max_size) {
  if (!add_clash_api(config)) return {};
  auto text = format_config(config, max_size);
  if (!text) return std::unexpected(fmt::format("写入 clash_api 配置失败: {}", text.error()));
  auto written = replace_keeping_owner(config_path, *text);
  if (!written) return std::unexpected(fmt::format("写入 clash_api 配置失败: {}", written.error()));
  return {};
}

// The folder of the runtime copies: root's own fixed folder when this runs as root for a job
// (one file per service, replaced at every start, so nothing piles up and no name in a shared
// folder can be taken first), else a private folder of this user's below the temporary folder.
static std::expected<std::filesystem::path, std::string> runtime_folder(bool for_job) {
  if (for_job) return root_runtime_dir();
  return private_runtime_dir(temp_root());
}

std::expected<std::string, std::string> make_runtime_config(nlohmann::json& config,
                                                            const std::string& service_name,
                                                            std::size_t max_size, bool for_job) {
  apply_runtime_log_patch(config);
  auto text = format_config(config, max_size);
  if (!text) return std::unexpected(fmt::format("写入临时配置失败: {}", text.error()));
  // The copy holds the user's secrets and is read by the core only: it lives in a folder of
  // this user alone (root's, for a job), under a name nobody else can take first.
  auto folder = runtime_folder(for_job);
  if (!folder) return std::unexpected(fmt::format("写入临时配置失败: {}", folder.error()));
  std::string name = runtime_config_name(service_name);
  if (auto written = write_private_file(*folder, name, *text); !written) {
    return std::unexpected(fmt::format("写入临时配置失败: {}", written.error()));
  }
  return (*folder / name).string();
}

std::filesystem::path startup_log_path(const std::string& config_path) {
  std::filesystem::path path(config_path);
  if (config_path.empty() || (path.has_root_path() && path.relative_path().empty())) {
    return scm::service_app_data_dir() / "startup.log";
  }
  return path.parent_path() / "startup.log";
}

int run_service_mode(const std::string& service_name) {
  if (auto refusal = scm::service_name_refusal(service_name)) return fail(*refusal);

  // Run by launchd as root for the user who installed the service: that user's files are
  // handled with that user's rights only, and the core must be the one an administrator approved.
  auto job_user = job_user_from_environment();
  if (!job_user) return fail(job_user.error());
  const std::optional<UserIds>& user = *job_user;
  take_user_error_log(user);
  auto user_rights_error = [](const AsUser& as_user) {
    return fmt::format("无法以安装用户的身份访问文件: {}", *as_user.error());
  };

  // 1. Core paths: the job's environment, else the service's parameters.
  std::string singbox_path = env_text(helper::kSingboxPathVariable);
  std::string config_path = env_text(helper::kConfigPathVariable);
  std::string working_dir = env_text(helper::kWorkingDirVariable);
  if (singbox_path.empty() || config_path.empty()) {
    AsUser as_user(user);
    if (as_user.error()) return fail(user_rights_error(as_user));
    auto params = scm::read_service_params(service_name);
    if (!params) return fail(params.error());
    singbox_path = params->singbox_path;
    config_path = params->config_path;
    working_dir = params->working_dir;
  }
  if (user) {
    auto approved = check_core_approval(service_name, singbox_path);
    if (!approved) return fail(approved.error());
    auto approval = read_core_approval(service_name);
    auto folder = runtime_folder(true);
    if (!folder) return fail(fmt::format("进程启动异常: {}", folder.error()));
    if (!approval) return fail(std::string(kCoreNotApproved));
    auto runnable = runnable_core(*approved, approval->sha256, *folder, service_name);
    if (!runnable) return fail(runnable.error());
    singbox_path = *runnable;
  }

  // 2-6. The configuration, completed, and a fresh startup.log, all with the user's rights: a
  // configuration the user cannot read is an error that shows nothing of it.
  bool to_file = false;
  nlohmann::json config;
  std::size_t max_written = 0;
  std::filesystem::path startup_log = startup_log_path(config_path);
  std::array<UniqueFd, 2> log_files;
  {
    AsUser as_user(user);
    if (as_user.error()) return fail(user_rights_error(as_user));
    auto text = scm::read_text_file(config_path);
    if (!text) return fail(fmt::format("读取配置失败: {}", text.error()));
    auto parsed = parse_json(*text);
    if (!parsed) return fail(fmt::format("解析 JSON 失败: {}", parsed.error()));
    config = std::move(*parsed);
    max_written = formatted_size_limit(text->size());
    text->clear();
    text->shrink_to_fit();
    if (config.is_null()) config = nlohmann::json::object();
    if (!config.is_object()) return fail("解析 JSON 失败: 配置的顶层不是对象");

    to_file = logs_to_file(config);
    if (auto ensured = ensure_clash_api(config, config_path, max_written); !ensured) {
      return fail(ensured.error());
    }
    unlink(startup_log.c_str());
    if (!to_file) {
      for (UniqueFd& file : log_files) file = open_startup_log(startup_log);
    }
  }

  // The runtime copy lies in this process's own private folder (root's, for a job).
  std::string run_config = config_path;
  if (!to_file) {
    auto runtime = make_runtime_config(config, service_name, max_written + kLogBlockAllowance,
                                       user.has_value());
    if (!runtime) return fail(runtime.error());
    run_config = *runtime;
  }

  // 7. Working folder.
  if (working_dir.empty()) {
    std::filesystem::path folder = std::filesystem::path(run_config).parent_path();
    working_dir = folder.empty() ? std::string(".") : folder.string();
  }

  // 8. The core.
  Command command;
  command.program = singbox_path;
  command.args = core::run_args(run_config, working_dir);
  command.working_dir = working_dir;
  Stdio streams = to_file ? Stdio::kNull : Stdio::kPipe;
  command.stdin_mode = streams;
  command.stdout_mode = streams;
  command.stderr_mode = streams;
  auto spawned = ChildProcess::spawn(command);
  if (!spawned) return fail(fmt::format("进程启动异常: {}", spawned.error().message));
  ChildProcess core = std::move(*spawned);
  UniqueFd core_stdin = core.take_stdin();  // held open, never written

  // 9. Copy the first seconds of its console output. The copiers never take the termination
  // signals: once supervision starts only the signal thread may receive them.
  if (!to_file) {
    auto started = std::chrono::steady_clock::now();
    sigset_t signals = termination_signals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &signals, &previous);
    std::array<UniqueFd, 2> pipes{core.take_stdout(), core.take_stderr()};
    for (std::size_t i = 0; i < pipes.size(); ++i) {
      auto copier =
          start_detached([pipe = std::make_shared<UniqueFd>(std::move(pipes[i])),
                          log = std::make_shared<UniqueFd>(std::move(log_files[i])), started] {
            pump_core_output(std::move(*pipe), std::move(*log), started);
          });
      // A copier is a thread that must exist: without it the core's output pipe fills and the
      // core blocks. Like every such thread, its failure is a fatal stop.
      if (!copier)
        fatal_stop(fmt::format("failed to start the output copier thread: {}", copier.error()));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  // 10. Start check.
  std::this_thread::sleep_for(kStartCheck);
  if (core.try_wait()) return fail(std::string(kCoreEndedAtOnce));

  // 11. From here on the termination signals end supervision instead of the process.
  static std::atomic<bool> keep_running{true};
  keep_running.store(true);
  (void)start_signal_thread(keep_running);

  // 12. Supervision.
  bool ended = false;
  while (keep_running.load()) {
    if (core.try_wait()) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }

  // 13. End.
  if (!ended) core.kill(SIGKILL);
  core.wait();
  return 0;
}

}  // namespace quelvarin::wrapper
