/*
 * Resolves the running program's path by reading the /proc/self/exe link, unless an override was
 * stored earlier, which then wins. A mutex guards the override, since both functions touch it.
 */
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/os_error.h"
#include "platform/current_exe.h"

namespace quelvarin::platform {
namespace {

std::mutex override_mutex;
std::optional<std::filesystem::path> override_path;

}  // namespace

std::expected<std::filesystem::path, std::string> current_exe_path() {
  {
    std::lock_guard lock(override_mutex);
    // The copy is made while the lock is still held.
    if (override_path) return *override_path;
  }
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(os_error_text(error.value()));
  return path;
}

namespace detail {
void set_current_exe_for_tests(std::filesystem::path path) {
  std::lock_guard lock(override_mutex);
  override_path = std::move(path);
}
}  // namespace detail

}  // namespace quelvarin::platform
