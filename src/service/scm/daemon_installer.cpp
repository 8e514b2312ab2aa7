#include "service/scm/daemon_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/core_approval.h"
#include "common/os_error.h"
#include "common/plist_text.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "service/scm/admin_command.h"
#include "service/scm/current_exe.h"
#include "service/scm/helper_client.h"
#include "service/scm/service_params.h"

namespace quelvarin::scm {
namespace {

constexpr int kWaitRounds = 20;
constexpr auto kWaitPause = std::chrono::milliseconds(250);

std::string temp_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

// The property list waits for root's copy in a folder only this user can enter, in a file
// created afresh: nobody else can swap what root installs as a system job.
class PrivatePlistFile {
 public:
  std::expected<void, std::string> write(std::string_view content) {
    std::string pattern = (std::filesystem::path(temp_root()) / "quelvarin-helper.XXXXXX").string();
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
  text += plist_string_line(kDaemonLabel);
  text += "<key>ProgramArguments</key>\n";
  text += "<array>\n";
  text += plist_string_line(daemon_executable);
  text += "</array>\n";
  text += "<key>RunAtLoad</key>\n";
  text += "<true/>\n";
  text += "<key>KeepAlive</key>\n";
  text += "<true/>\n";
  text += "<key>StandardErrorPath</key>\n";
  text += "<string>/var/log/quelvarin-helper.log</string>\n";
  text += "<key>EnvironmentVariables</key>\n";
  text += "<dict>\n";
  text += "<key>QUELVARIN_CALLER_UID</key>\n";
  text += fmt::format("<string>{}</string>\n", caller_uid);
  text += "</dict>\n";
  text += "</dict>\n";
  text += kPlistTail;
  return text;
}

std::expected<void, std::string> install_daemon(const std::optional<std::string>& then_as_root) {
  auto exe = current_exe_path();
  if (!exe) return std::unexpected(fmt::format("获取程序路径失败: {}", exe.error()));
  std::filesystem::path folder = exe->parent_path();
  if (folder.empty()) return std::unexpected(std::string("无法获取程序目录"));
  std::string daemon_executable = utf8_lossy((folder / "quelvarin-helper").string());

  PrivatePlistFile temp;
  if (auto written = temp.write(daemon_job_plist(daemon_executable, getuid())); !written) {
    return std::unexpected(fmt::format("写入临时 plist 失败: {}", written.error()));
  }
  struct stat info {};
  bool present = stat(std::string(kDaemonPlistPath).c_str(), &info) == 0;
  auto line = daemon_install_line(temp.path(), daemon_executable, present);
  if (!line) return std::unexpected(line.error());
  if (then_as_root) *line += " && " + *then_as_root;
  auto ran = run_as_admin(*line);
  temp.remove();  // root has copied it (or failed to): it is not kept while the daemon starts
  if (!ran) return ran;

  for (int round = 0; round < kWaitRounds; ++round) {
    std::this_thread::sleep_for(kWaitPause);
    if (helper_ping()) return {};
  }
  return std::unexpected(std::string("Helper 启动超时，请重试"));
}

std::expected<void, std::string> install_service(std::string_view service_name,
                                                 const std::string& singbox_path,
                                                 const std::string& config_path,
                                                 const std::string& working_dir) {
  if (auto refusal = service_name_refusal(service_name)) return std::unexpected(*refusal);
  if (auto exe = current_exe_path(); !exe) {
    return std::unexpected(fmt::format("Failed to get current exe path: {}", exe.error()));
  }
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
  std::optional<std::string> approval;
  if (!check_core_approval(service_name, singbox_path)) {
    auto exe = current_exe_path();
    if (!exe) return std::unexpected(fmt::format("获取程序路径失败: {}", exe.error()));
    std::string daemon_executable = utf8_lossy((exe->parent_path() / "quelvarin-helper").string());
    auto line = core_approval_line(daemon_executable, service_name, singbox_path);
    if (!line) return std::unexpected(line.error());
    approval = *line;
  }
  if (!helper_ping()) {
    if (auto installed = install_daemon(approval); !installed) return installed;
  } else if (approval) {
    if (auto approved = run_as_admin(*approval); !approved) return approved;
  }
  auto params = read_service_params(service_name);
  if (!params) return std::unexpected(params.error());
  auto exe = current_exe_path();
  if (!exe) return std::unexpected(fmt::format("获取程序路径失败: {}", exe.error()));
  std::string error_log = utf8_lossy(locate_error_log(service_name).string());

  nlohmann::json request{{"cmd", "install"},
                         {"service", std::string(service_name)},
                         {"exe_path", utf8_lossy(exe->string())},
                         {"singbox_path", params->singbox_path},
                         {"config_path", params->config_path},
                         {"working_dir", params->working_dir},
                         {"error_log", error_log}};
  auto reply = helper_request(request);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> remove_daemon() {
  return run_as_admin(daemon_removal_line());
}

}  // namespace quelvarin::scm
