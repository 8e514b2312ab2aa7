/*
 * Works out two things for the daemon: the uid it serves and a fresh token. The uid falls through
 * three sources, so it always has a value, while the token comes back either whole or as an error
 * text, never shortened.
 */
#include "daemon_startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "helper_paths.h"

namespace quelvarin::helper {

uid_t resolve_caller_uid() {
  if (const char* value = std::getenv(std::string(kCallerUidVariable).c_str())) {
    if (auto uid = parse_caller_uid(value)) return *uid;
  }
  struct stat info {};
  if (stat(std::string(kConsolePath).c_str(), &info) == 0) return info.st_uid;
  return getuid();
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned: a negative char would shift to a negative index. The byte 0xa7 gives "a"
  // (10), then "7".
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

std::expected<std::string, std::string> make_token() {
  UniqueFd fd(open(std::string(kRandomSource).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error_text(errno));
  char bytes[32];
  std::size_t have = 0;
  // read may return fewer bytes than asked, so the loop goes on from `have` until all 32 are
  // there.
  while (have < sizeof bytes) {
    ssize_t n = read(fd.get(), bytes + have, sizeof bytes - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) return std::unexpected(std::string("the random source ended early"));
    have += static_cast<std::size_t>(n);
  }
  return hex_lower(std::string_view(bytes, sizeof bytes));
}

}  // namespace quelvarin::helper
