// The administrator's approval of the core executable that a service job runs as root: the
// core's resolved path and the SHA-256 digest of its content, pinned in a record that only root
// can write. The record is made by the daemon executable run as root from the administrator
// step of the installation; the daemon and the service mode check it before the core runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarin {

// Root's folder of approval records (one record a service).
inline constexpr std::string_view kCoreApprovalDir = "/var/db/quelvarin-helper";

// The text every refusal of an unapproved or changed core shows the user.
inline constexpr std::string_view kCoreNotApproved =
    "sing-box 内核未经管理员批准，或批准后内容已改变，请重新安装服务";

// A core executable is tens of megabytes; nothing larger is read or digested.
inline constexpr std::size_t kMaxCoreFileSize = std::size_t{512} << 20;

struct CoreApproval {
  std::string path;    // resolved, absolute
  std::string sha256;  // 64 lowercase hexadecimal characters
};

std::string core_approval_path(std::string_view service);

// The record of a service, only when it is a regular file of root's that nobody else may
// change, in a folder of root's likewise; none otherwise.
std::optional<CoreApproval> read_core_approval(std::string_view service);

// The resolved path and digest of the executable at `path` as it is now (a link is resolved; the
// file itself must be a regular file with an execute bit, at most kMaxCoreFileSize bytes). The
// error is a system error text. Concurrent calls for one version of a file (device, inode, size,
// modification and change times) share one reading of it; a version unchanged for some seconds
// is read once in a process, later calls take its digest.
std::expected<CoreApproval, std::string> describe_core(std::string_view path);
// How many times this process has read a core whole for its digest.
std::size_t core_digests_computed();

// Root only: pins the executable at `core_path` for the service. The error is the text to show.
std::expected<void, std::string> approve_core(std::string_view service, std::string_view core_path);

// Whether the executable at `core_path` is the one approved for the service, unchanged. The
// result is the approved (resolved) path; the error is kCoreNotApproved.
std::expected<std::string, std::string> check_core_approval(std::string_view service,
                                                            std::string_view core_path);

}  // namespace quelvarin
