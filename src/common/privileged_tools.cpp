#include "common/privileged_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/core_approval.h"
#include "common/os_error.h"
#include "common/read_file.h"
#include "common/unique_fd.h"

namespace quelvarin {
namespace {

struct Program {
  std::string_view bundle_name;
  std::string_view copy_path;
};
constexpr Program kPrograms[] = {{kBundleDaemonName, kDaemonProgramPath},
                                 {kBundleAppName, kServiceProgramPath}};

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::string> read_program(const std::filesystem::path& path) {
  auto content = read_file(path, FileRules{.max_size = kMaxCoreFileSize, .follow_links = false});
  if (!content) return std::unexpected(content.error().text);
  return std::move(*content);
}

std::expected<void, std::string> ensure_tools_dir() {
  std::string dir(kPrivilegedToolsDir);
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return std::unexpected(os_error_text(errno));
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != 0) return std::unexpected(os_error_text(EPERM));
  if ((info.st_mode & 07777) != 0755 && chmod(dir.c_str(), 0755) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  if (!only_root_can_change(dir)) return std::unexpected(os_error_text(EPERM));
  return {};
}

std::expected<void, std::string> copy_as_root(const std::string& content,
                                              const std::string& target) {
  std::string temp = target + ".new";
  (void)unlink(temp.c_str());
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return std::unexpected(os_error_text(errno));
  auto fail = [&](int error) {
    (void)unlink(temp.c_str());
    return std::unexpected(os_error_text(error));
  };
  if (auto written = write_all(fd.get(), content); !written) return fail(written.error());
  if (fchown(fd.get(), 0, 0) != 0 || fchmod(fd.get(), 0755) != 0 || fsync(fd.get()) != 0) {
    return fail(errno);
  }
  fd.reset();
  // A rename, never a write into the old file: a running daemon keeps executing its own.
  if (rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace

bool only_root_can_change(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  std::filesystem::path walked = "/";
  std::vector<std::filesystem::path> chain{walked};
  for (const auto& part : path.relative_path()) {
    if (part == "." || part == ".." || part.empty()) return false;
    chain.push_back(walked /= part);
  }
  for (const auto& step : chain) {
    struct stat info {};
    if (lstat(step.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
    }
  }
  return true;
}

std::expected<void, std::string> install_privileged_tools(const std::filesystem::path& bundle_dir) {
  auto failed = [](std::string_view what, const std::string& why) {
    return std::unexpected(fmt::format("无法安装特权程序 {}: {}", what, why));
  };
  if (auto dir = ensure_tools_dir(); !dir) return failed(kPrivilegedToolsDir, dir.error());
  // Both programs are read before either copy is replaced: a bundle that cannot give both
  // leaves root's copies as they were.
  std::vector<std::string> contents;
  for (const Program& program : kPrograms) {
    auto source = bundle_dir / program.bundle_name;
    auto content = read_program(source);
    if (!content) return failed(source.string(), content.error());
    contents.push_back(std::move(*content));
  }
  for (std::size_t i = 0; i < std::size(kPrograms); ++i) {
    std::string target(kPrograms[i].copy_path);
    if (auto copied = copy_as_root(contents[i], target); !copied)
      return failed(target, copied.error());
    // The copy is checked as launchd will find it: root's, closed to others, the bytes read.
    auto copy = read_program(target);
    if (!only_root_can_change(target) || !copy || *copy != contents[i]) {
      return failed(target, os_error_text(EPERM));
    }
  }
  return {};
}

bool privileged_tools_current(const std::filesystem::path& bundle_dir) {
  for (const Program& program : kPrograms) {
    auto bundled = read_program(bundle_dir / program.bundle_name);
    if (!bundled || !only_root_can_change(program.copy_path)) return false;
    auto copy = read_program(std::string(program.copy_path));
    if (!copy || *copy != *bundled) return false;
  }
  return true;
}

}  // namespace quelvarin
