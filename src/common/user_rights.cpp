/*
 * Lets a root process act with one user's rights for a limited scope. The user comes from the
 * environment, user_ids adds the group, and AsUser switches the effective ids and later switches
 * them back. The real and saved ids are left alone, which is what makes the return possible.
 */
#include "common/user_rights.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "common/fatal.h"
#include "common/helper_protocol.h"
#include "common/os_error.h"

namespace quelvarin {

UserIds user_ids(uid_t uid) {
  UserIds user{uid, static_cast<gid_t>(uid)};
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r also returns 0 when no entry exists, so `found` must be checked as well.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    user.gid = found->pw_gid;
  }
  return user;
}

std::expected<std::optional<UserIds>, std::string> job_user_from_environment() {
  if (geteuid() != 0) return std::nullopt;
  const char* value = std::getenv(std::string(helper::kCallerUidVariable).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  auto uid = helper::parse_caller_uid(value);
  if (!uid) {
    return std::unexpected(fmt::format("服务任务中的用户无效: {}，请重新安装服务", value));
  }
  return user_ids(*uid);
}

AsUser::AsUser(const std::optional<UserIds>& user) {
  if (!user) return;
  // With size 0, getgroups only returns the count, which then sizes the buffer.
  int count = getgroups(0, nullptr);
  if (count < 0) {
    error_ = os_error_text(errno);
    return;
  }
  saved_groups_.resize(static_cast<std::size_t>(count));
  if (getgroups(count, saved_groups_.data()) < 0) {
    error_ = os_error_text(errno);
    return;
  }
  // Groups first, then the group, then the user: after the user no change is allowed any more.
  gid_t gid = user->gid;
  if (setgroups(1, &gid) != 0 || setresgid(-1, gid, -1) != 0) {
    // Taken before the undo calls below, which could overwrite errno.
    error_ = os_error_text(errno);
    (void)setresgid(-1, 0, -1);
    (void)setgroups(saved_groups_.size(), saved_groups_.data());
    return;
  }
  if (setresuid(-1, user->uid, -1) != 0) {
    error_ = os_error_text(errno);
    (void)setresgid(-1, 0, -1);
    (void)setgroups(saved_groups_.size(), saved_groups_.data());
    return;
  }
  dropped_ = true;
}

AsUser::~AsUser() {
  if (!dropped_) return;
  // The user comes back first, because changing the groups needs root's rights again.
  if (setresuid(-1, 0, -1) != 0 || setresgid(-1, 0, -1) != 0 ||
      setgroups(saved_groups_.size(), saved_groups_.data()) != 0) {
    fatal_stop("Service error: cannot take back the service's own rights");
  }
}

}  // namespace quelvarin
