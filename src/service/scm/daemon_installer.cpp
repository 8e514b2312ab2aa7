#include "service/scm/daemon_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/app_data_dir.h"
#include "common/core_approval.h"
#include "common/os_error.h"
#include "common/plist_text.h"
#include "common/helper_protocol.h"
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

// The property list waits for root's copy in a folder only this user can enter, in a file
// created afresh: nobody else can swap what root installs as a system job.
class PrivatePlistFile {
 public:
  std::expected<void, std::string> write(std::string_view content) {
    std::string pattern = (temp_root() / "quelvarin-helper.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error_text(errno));
    folder_ = pattern;
    path_ = (std::filesystem::path(folder_) / "quelvarin-helper.plist.tmp").string();
    UniqueFd fd{open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!fd) return std::unexpected(os_error_text(errno));
    while (!content.empty()) {
      ssize_t n = ::write(fd.get(), content.data(), content.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error_text(errno));
      }
      content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (close(fd.release()) != 0) return std::unexpected(os_error_text(errno));
    return {};
  }
  const std::string& path() const { return path_; }
  // Removes the file and its folder; failures are ignored.
  void remove() {
    if (!path_.empty()) unlink(path_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
    path_.clear();
    folder_.clear();
  }
  ~PrivatePlistFile() { remove(); }

 private:
  std::string folder_;
  std::string path_;
};

}  // namespace

std::string daemon_job_plist(std::string_view daemon_executable, uid_t caller_uid) {
  std::string text(kPlistHead);
  text += "<dict>\n";
  text += "<key>Label</key>\n";
  text += plist_string_line(helper::kDaemonLabel);
  text += "<key>ProgramArguments</key>\n";
  text += "<array>\n";
  text += plist_string_line(daemon_executable);
  text += "</array>\n";
  text += "<key>RunAtLoad</key>\n";
  text += "<true/>\n";
  text += "<key>KeepAlive</key>\n";
  text += "<true/>\n";
  text += "<key>StandardErrorPath</key>\n";
  text += plist_string_line(helper::kHelperLogPath);
  text += "<key>EnvironmentVariables</key>\n";
  text += "<dict>\n";
  text += plist_key_line(helper::kCallerUidVariable);
  text += fmt::format("<string>{}</string>\n", caller_uid);
  text += "</dict>\n";
  text += "</dict>\n";
  text += kPlistTail;
  return text;
}

std::expected<void, std::string> install_daemon(const std::optional<std::string>& then_as_root,
                                                std::string_view prompt) {
  auto exe = platform::current_exe_path();
  if (!exe) return std::unexpected(fmt::format("获取程序路径失败: {}", exe.error()));
  std::filesystem::path folder = exe->parent_path();
  if (folder.empty()) return std::unexpected(std::string("无法获取程序目录"));
  std::string bundle_daemon = utf8_lossy((folder / kBundleDaemonName).string());

  PrivatePlistFile temp;
  if (auto written = temp.write(daemon_job_plist(kDaemonProgramPath, getuid())); !written) {
    return std::unexpected(fmt::format("写入临时 plist 失败: {}", written.error()));
  }
  struct stat info {};
  bool present = stat(std::string(helper::kDaemonPlistPath).c_str(), &info) == 0;
  auto line = daemon_install_line(temp.path(), bundle_daemon, utf8_lossy(folder.string()), present);
  if (!line) return std::unexpected(line.error());
  if (then_as_root) *line += " && " + *then_as_root;
  auto ran = run_as_admin(*line, prompt);
  temp.remove();  // root has copied it (or failed to): it is not kept while the daemon starts
  if (!ran) return ran;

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

std::string admin_prompt(std::string_view service_name, std::optional<std::string_view> core) {
  if (!core) return fmt::format("Quelvarin 要安装服务“{}”的后台程序。", service_name);
  return fmt::format("Quelvarin 要安装服务“{}”，并批准以 root 身份运行 sing-box 内核 {}。",
                     service_name, *core);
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
  bool tools_current = privileged_tools_current(exe->parent_path());
  std::optional<std::string_view> approved_core;
  if (approval) approved_core = singbox_path;
  auto prompt = admin_prompt(service_name, approved_core);
  if (!tools_current || !helper_ping()) {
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

std::expected<void, std::string> remove_daemon() {
  return run_as_admin(daemon_removal_line());
}

}  // namespace quelvarin::scm
