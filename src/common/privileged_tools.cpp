#include "common/privileged_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "common/core_approval.h"
#include "common/helper_protocol.h"
#include "common/os_error.h"
#include "common/plist_text.h"
#include "common/read_file.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "common/user_rights.h"

namespace quelvarin {
namespace {

struct Program {
  std::string_view bundle_name;
  std::string_view copy_path;
};
// As many links as the system follows in one path.
constexpr int kMaxLinks = 32;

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

// The SHA-256 of what is left to read from `from` (at most kMaxCoreFileSize bytes, a fixed piece at
// a time however large the program), each piece written to `to` as well when it is open. The
// error is an errno.
std::expected<std::string, int> stream_digest(int from, int to = -1) {
  if (to < 0) return sha256_of_fd(from, kMaxCoreFileSize);
  return sha256_of_fd(from, kMaxCoreFileSize,
                      [to](std::string_view bytes) { return write_all(to, bytes); });
}

// A program to copy or compare: opened without following a link as its last part, and a regular
// file with one link (a second name may be a link to a file its owner could not read) of at most
// kMaxCoreFileSize bytes, judged on the open descriptor.
std::expected<UniqueFd, std::string> open_program(const std::filesystem::path& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error_text(errno));
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (info.st_nlink != 1) return std::unexpected(std::string("a file with more than one link"));
  if (static_cast<std::size_t>(info.st_size) > kMaxCoreFileSize) {
    return std::unexpected(fmt::format("file larger than {}", byte_size_text(kMaxCoreFileSize)));
  }
  return fd;
}

// ... opened with the caller's rights: root reads nothing of the bundle that its user could not.
std::expected<UniqueFd, std::string> open_program_as(const std::filesystem::path& path,
                                                     uid_t caller_uid) {
  AsUser as_user(user_ids(caller_uid));
  if (as_user.error()) return std::unexpected(*as_user.error());
  return open_program(path);
}

std::expected<std::string, std::string> program_digest(const std::filesystem::path& path) {
  auto fd = open_program(path);
  if (!fd) return std::unexpected(fd.error());
  auto digest = stream_digest(fd->get());
  if (!digest) return std::unexpected(os_error_text(digest.error()));
  return *digest;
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

// A new file of root's beside `target` ("<target>.new", created afresh, never through a link),
// filled by `fill`, given `mode` and flushed; renamed over the target by the caller.
template <class Fill>
std::expected<void, std::string> stage_root_file(const std::string& target, mode_t mode,
                                                 Fill&& fill) {
  std::string temp = target + ".new";
  (void)unlink(temp.c_str());
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return std::unexpected(os_error_text(errno));
  std::expected<void, std::string> filled = fill(fd.get());
  if (filled && (fchown(fd.get(), 0, 0) != 0 || fchmod(fd.get(), mode) != 0 || fsync(fd.get()) != 0)) {
    filled = std::unexpected(os_error_text(errno));
  }
  if (!filled) (void)unlink(temp.c_str());
  return filled;
}

// A rename, never a write into the old file: a running daemon keeps executing its own.
std::expected<void, std::string> put_in_place(const std::string& target) {
  std::string temp = target + ".new";
  if (rename(temp.c_str(), target.c_str()) == 0) return {};
  int error = errno;
  (void)unlink(temp.c_str());
  return std::unexpected(os_error_text(error));
}

// A link's own permission bits mean nothing: who may change it is decided by its folder, which is
// checked before it.
bool changed_by_root_only(const struct stat& info) {
  return info.st_uid == 0 && (S_ISLNK(info.st_mode) || (info.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

}  // namespace

std::string runtime_config_name(std::string_view service) {
  return fmt::format("{}_runtime.json", service);
}

std::string runtime_core_name(std::string_view service) {
  return fmt::format("{}_core", service);
}

bool only_root_can_change(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  const std::filesystem::path relative = path.relative_path();
  for (const auto& part : relative) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  // The parts still to walk, the next one last; a link's target goes in front of the rest. The
  // folder walked so far is always a real one, every entry on the way checked.
  std::vector<std::filesystem::path> rest(relative.begin(), relative.end());
  std::ranges::reverse(rest);
  std::filesystem::path walked = "/";
  struct stat info {};
  if (lstat("/", &info) != 0 || !changed_by_root_only(info)) return false;
  int links = 0;
  while (!rest.empty()) {
    std::filesystem::path part = std::move(rest.back());
    rest.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      walked = walked.parent_path();
      continue;
    }
    std::filesystem::path next = walked / part;
    if (lstat(next.c_str(), &info) != 0 || !changed_by_root_only(info)) return false;
    if (!S_ISLNK(info.st_mode)) {
      walked = std::move(next);
      continue;
    }
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(next, error);
    if (error || ++links > kMaxLinks) return false;
    if (target.is_absolute()) walked = "/";
    const std::filesystem::path target_parts = target.relative_path();
    std::vector<std::filesystem::path> parts(target_parts.begin(), target_parts.end());
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
  }
  return true;
}

std::expected<void, std::string> install_privileged_tools(const std::filesystem::path& bundle_dir,
                                                          uid_t caller_uid) {
  auto failed = [](std::string_view what, const std::string& why) {
    return std::unexpected(fmt::format("无法安装特权程序 {}: {}", what, why));
  };
  if (auto dir = ensure_tools_dir(); !dir) return failed(kPrivilegedToolsDir, dir.error());
  // Both programs are staged before either copy is replaced: a bundle that cannot give both
  // leaves root's copies as they were.
  std::vector<std::string> digests;
  auto drop_staged = [&] {
    for (std::size_t i = 0; i < digests.size(); ++i) {
      (void)unlink((std::string(kPrograms[i].copy_path) + ".new").c_str());
    }
  };
  for (const Program& program : kPrograms) {
    auto source_path = bundle_dir / program.bundle_name;
    auto source = open_program_as(source_path, caller_uid);
    if (!source) {
      drop_staged();
      return failed(source_path.string(), source.error());
    }
    std::string digest;
    auto staged = stage_root_file(std::string(program.copy_path), 0755,
                                  [&](int to) -> std::expected<void, std::string> {
                                    auto copied = copy_program(source->get(), to);
                                    if (!copied) return std::unexpected(copied.error());
                                    digest = std::move(*copied);
                                    return {};
                                  });
    if (!staged) {
      drop_staged();
      return failed(source_path.string(), staged.error());
    }
    digests.push_back(std::move(digest));
  }
  for (std::size_t i = 0; i < std::size(kPrograms); ++i) {
    std::string target(kPrograms[i].copy_path);
    if (auto placed = put_in_place(target); !placed) return failed(target, placed.error());
    // The copy is checked as launchd will find it: root's, closed to others, the bytes read.
    auto copy = program_digest(target);
    if (!only_root_can_change(target) || !copy || *copy != digests[i]) {
      return failed(target, os_error_text(EPERM));
    }
  }
  return {};
}

std::expected<std::string, std::string> copy_program(int from, int to,
                                                     const std::function<void()>& after_piece) {
  constexpr std::string_view kChanged = "the program changed while it was copied";
  struct stat before {};
  if (fstat(from, &before) != 0 || lseek(from, 0, SEEK_SET) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  std::size_t copied = 0;
  auto digest =
      sha256_of_fd(from, kMaxCoreFileSize, [&](std::string_view bytes) -> std::expected<void, int> {
        if (auto written = write_all(to, bytes); !written) return written;
        copied += bytes.size();
        if (after_piece) after_piece();
        return {};
      });
  if (!digest) return std::unexpected(os_error_text(digest.error()));
  auto same_version = [&] {
    struct stat after {};
    return fstat(from, &after) == 0 && file_version(after) == file_version(before);
  };
  if (!same_version() || copied != static_cast<std::size_t>(before.st_size)) {
    return std::unexpected(std::string(kChanged));
  }
  // The times can miss a write through a shared mapping: the content itself is read once more.
  if (lseek(from, 0, SEEK_SET) != 0) return std::unexpected(os_error_text(errno));
  auto again = stream_digest(from);
  if (!again) return std::unexpected(os_error_text(again.error()));
  if (*again != *digest || !same_version()) return std::unexpected(std::string(kChanged));
  return *digest;
}

std::expected<void, std::string> install_daemon_job(uid_t caller_uid) {
  auto failed = [](const std::string& why) {
    return std::unexpected(fmt::format("无法写入 {}: {}", helper::kDaemonPlistPath, why));
  };
  // The job names root's copies only: they must be there, and root's alone, before launchd
  // sees a job that runs them.
  for (const Program& program : kPrograms) {
    if (!only_root_can_change(program.copy_path)) {
      return std::unexpected(fmt::format("无法安装特权程序 {}: {}", program.copy_path,
                                         os_error_text(EPERM)));
    }
  }
  std::string target(helper::kDaemonPlistPath);
  if (!only_root_can_change(std::filesystem::path(target).parent_path())) {
    return failed(os_error_text(EPERM));
  }
  std::string text = daemon_job_plist(kDaemonProgramPath, caller_uid);
  auto staged = stage_root_file(target, 0644, [&](int to) -> std::expected<void, std::string> {
    if (auto written = write_all(to, text); !written) {
      return std::unexpected(os_error_text(written.error()));
    }
    return {};
  });
  if (!staged) return failed(staged.error());
  if (auto placed = put_in_place(target); !placed) return failed(placed.error());
  return {};
}

std::optional<std::string> bundle_programs_refusal(const std::filesystem::path& bundle_dir) {
  for (const Program& program : kPrograms) {
    auto source_path = bundle_dir / program.bundle_name;
    if (auto source = open_program(source_path); !source) {
      return fmt::format("无法安装特权程序 {}: {}", source_path.string(), source.error());
    }
  }
  return std::nullopt;
}

bool privileged_tools_current(const std::filesystem::path& bundle_dir) {
  for (const Program& program : kPrograms) {
    auto bundled = program_digest(bundle_dir / program.bundle_name);
    if (!bundled || !only_root_can_change(program.copy_path)) return false;
    auto copy = program_digest(std::string(program.copy_path));
    if (!copy || *copy != *bundled) return false;
  }
  return true;
}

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

}  // namespace quelvarin
