#include "service/scm/daemon_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/app_data_dir.h"
#include "common/bounded_log.h"
#include "common/core_approval.h"
#include "common/helper_protocol.h"
#include "common/os_error.h"
#include "common/plist_text.h"
#include "common/privileged_tools.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "platform/current_exe.h"
#include "service/scm/admin_command.h"
#include "service/scm/helper_client.h"
#include "service/scm/service_params.h"

namespace quelvarin::scm {
namespace {

constexpr int kWaitRounds = 20;
constexpr auto kWaitPause = std::chrono::milliseconds(250);

// What a path in the password prompt shows as an escape beside the control and format characters
// (escape_log_text): the quotation marks around it, the line and paragraph separators, and the
// backslash itself, so that every backslash shown starts an escape.
constexpr std::pair<std::string_view, std::string_view> kShownEscaped[] = {
    {"\\", "\\\\"},        {"\u201c", "\\u201c"}, {"\u201d", "\\u201d"},
    {"\u2028", "\\u2028"}, {"\u2029", "\\u2029"},
};

}  // namespace

std::expected<void, std::string> install_daemon(const std::optional<std::string>& then_as_root,
                                                std::string_view prompt) {
  auto exe = platform::current_exe_path();
  if (!exe) return std::unexpected(fmt::format("获取程序路径失败: {}", exe.error()));
  std::filesystem::path folder = exe->parent_path();
  if (folder.empty()) return std::unexpected(std::string("无法获取程序目录"));
  std::string bundle_dir = utf8_lossy(folder.string());

  // Nothing is prepared in a place of the user's for root to take: root reads the bundle's
  // programs with the user's rights, and root's copy of the daemon writes its job itself.
  struct stat info {};
  DaemonInstall install{.bundle_dir = bundle_dir, .caller_uid = getuid()};
  install.root_copy_present = only_root_can_change(kDaemonProgramPath);
  install.replace_existing = stat(std::string(helper::kDaemonPlistPath).c_str(), &info) == 0;
  auto line = daemon_install_line(install);
  if (!line) return std::unexpected(line.error());
  if (then_as_root) *line += " && " + *then_as_root;
  if (auto ran = run_as_admin(*line, prompt); !ran) return ran;

  for (int round = 0; round < kWaitRounds; ++round) {
    std::this_thread::sleep_for(kWaitPause);
    if (helper_ping()) return {};
  }
  return std::unexpected(std::string("Helper 启动超时，请重试"));
}

std::expected<std::string, std::string> checked_core_path(std::string_view core_path) {
  if (core_path.empty())
    return std::unexpected(std::string("未设置 sing-box 内核路径，请先选择内核文件"));
  // The administrator's command runs in another folder: a relative path is made whole here,
  // where the user meant it, so that the file approved is the file the user chose.
  std::error_code error;
  std::filesystem::path absolute =
      std::filesystem::absolute(std::filesystem::path(core_path), error);
  if (error) return std::unexpected(fmt::format("sing-box 内核路径无效: {}", core_path));
  std::string text = utf8_lossy(absolute.lexically_normal().string());
  struct stat info {};
  if (stat(text.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("找不到 sing-box 内核文件: {}", text));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(fmt::format("sing-box 内核路径不是普通文件: {}", text));
  }
  if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return std::unexpected(fmt::format("sing-box 内核文件不可执行: {}", text));
  }
  return text;
}

std::string prompt_path_text(std::string_view path) {
  std::string text;
  text.reserve(path.size() + 2);
  for (std::size_t i = 0; i < path.size();) {
    auto shown = std::ranges::find_if(
        kShownEscaped, [&](const auto& entry) { return path.substr(i).starts_with(entry.first); });
    if (shown == std::end(kShownEscaped)) {
      text += path[i++];
      continue;
    }
    text += shown->second;
    i += shown->first.size();
  }
  return fmt::format("“{}”", escape_log_text(text));
}

std::string admin_prompt(std::string_view service_name, std::optional<std::string_view> core,
                         std::optional<std::string_view> bundle) {
  std::string text = fmt::format("Quelvarin 要安装服务“{}”", service_name);
  if (bundle) text += fmt::format("，以 root 身份运行 {} 中程序的副本", prompt_path_text(*bundle));
  if (core)
    text += fmt::format("，并批准以 root 身份运行 sing-box 内核 {}", prompt_path_text(*core));
  if (!bundle && !core) text += "的后台程序";
  return text + "。";
}

std::expected<void, std::string> install_service(std::string_view service_name,
                                                 const std::string& requested_core,
                                                 const std::string& config_path,
                                                 const std::string& working_dir) {
  if (auto refusal = service_name_refusal(service_name)) return std::unexpected(*refusal);
  // Checked before anything is written and before any password prompt.
  auto core_path = checked_core_path(requested_core);
  if (!core_path) return std::unexpected(core_path.error());
  const std::string& singbox_path = *core_path;
  auto exe = platform::current_exe_path();
  if (!exe) return std::unexpected(fmt::format("Failed to get current exe path: {}", exe.error()));
  std::error_code error;
  std::filesystem::create_directories(service_data_dir(service_name), error);
  if (error)
    return std::unexpected(fmt::format("创建参数目录失败: {}", os_error_text(error.value())));
  if (auto written = write_service_params(service_name, {singbox_path, config_path, working_dir});
      !written) {
    return std::unexpected(fmt::format("写入参数失败: {}", written.error()));
  }
  // The core runs as root: an administrator approves it (its path and content) whenever it is
  // new or changed, in the same password prompt as the daemon's installation when both are due.
  // The approval is made by root's copy of the daemon, which the same prompt makes first when
  // it is missing or out of date.
  std::optional<std::string> approval;
  if (!check_core_approval(service_name, singbox_path)) {
    auto line = core_approval_line(kDaemonProgramPath, service_name, singbox_path);
    if (!line) return std::unexpected(line.error());
    approval = *line;
  }
  // An updated application (its programs differ from root's copies) is approved again too, as
  // a changed core is: launchd runs only root's copies.
  bool daemon_due = !privileged_tools_current(exe->parent_path()) || !helper_ping();
  std::string bundle_dir = utf8_lossy(exe->parent_path().string());
  std::optional<std::string_view> approved_core;
  if (approval) approved_core = singbox_path;
  std::optional<std::string_view> copied_bundle;
  if (daemon_due) {
    // A program that cannot be copied is refused before the password is asked for.
    if (auto refusal = bundle_programs_refusal(exe->parent_path())) {
      return std::unexpected(*refusal);
    }
    copied_bundle = bundle_dir;
  }
  auto prompt = admin_prompt(service_name, approved_core, copied_bundle);
  if (daemon_due) {
    if (auto installed = install_daemon(approval, prompt); !installed) return installed;
  } else if (approval) {
    if (auto approved = run_as_admin(*approval, prompt); !approved) return approved;
  }
  auto params = read_service_params(service_name);
  if (!params) return std::unexpected(params.error());
  std::string error_log = utf8_lossy(locate_error_log(service_name).string());

  // The job runs root's copy of the application, never the bundle's program.
  auto reply = helper_request(helper::install_request(
      service_name, {.exe_path = std::string(kServiceProgramPath),
                     .singbox_path = params->singbox_path,
                     .config_path = params->config_path,
                     .working_dir = params->working_dir,
                     .error_log = error_log}));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> remove_daemon(std::string_view service_name) {
  if (auto refusal = service_name_refusal(service_name)) return std::unexpected(*refusal);
  return run_as_admin(daemon_removal_line(service_name));
}

}  // namespace quelvarin::scm
