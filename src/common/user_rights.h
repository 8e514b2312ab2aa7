// Root working for one user touches that user's files with that user's rights only: the service
// mode (the configuration, its startup.log, its error log) and the administrator step (the
// bundle's programs it copies).
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quelvarin {

struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user `uid` with the group of its account (the number itself when it has none).
UserIds user_ids(uid_t uid);

// The installing user named by the job (QUELVARIN_CALLER_UID), when this process runs as root;
// none when it runs as an ordinary user (it then has that user's rights anyway) or when no user
// is named. A named user that the wire contract's parse_caller_uid refuses is an error.
std::expected<std::optional<UserIds>, std::string> job_user_from_environment();

// While alive, the process's effective user, group and supplementary groups are the user's
// (every thread's: a root program holds one only while no other thread runs). Without a user
// it does nothing. Going back to root when it ends cannot fail in a way the process survives.
class AsUser {
 public:
  explicit AsUser(const std::optional<UserIds>& user);
  ~AsUser();
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

  // Empty when the rights were dropped (or there was nothing to drop); else the error text.
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool dropped_ = false;
  std::vector<gid_t> saved_groups_;
  std::optional<std::string> error_;
};

}  // namespace quelvarin
