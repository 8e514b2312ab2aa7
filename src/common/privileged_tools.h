// The fixed places of root's own that the installation, the daemon and the service mode share.
// None of them can be changed from the environment: the programs that use them run as root.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarin {

// Programs that launchd runs as root live here, in a folder only root can write, as copies the
// administrator step made: never in the application bundle, which the user may own and change.
// A digest of the bundle's program checked before each start would not do: the user could swap
// the file between the check and launchd's exec. A copy that only root can change cannot be
// swapped at all, so the check (the copy is root's and closed to others) holds until the exec.
inline constexpr std::string_view kPrivilegedToolsDir = "/Library/PrivilegedHelperTools";
// The daemon itself and the application run in service mode (the bundle's "quelvarin").
inline constexpr std::string_view kDaemonProgramPath =
    "/Library/PrivilegedHelperTools/com.quelvarin.helper";
inline constexpr std::string_view kServiceProgramPath =
    "/Library/PrivilegedHelperTools/com.quelvarin.service";

// The names of the two programs in the application bundle, beside each other.
inline constexpr std::string_view kBundleAppName = "quelvarin";
inline constexpr std::string_view kBundleDaemonName = "quelvarin-helper";

// Root's folder of the service mode's runtime copies (the completed configuration, the copy of
// a core that the user could change): one fixed file per service, replaced at each start.
inline constexpr std::string_view kRootRuntimeDir = "/var/db/quelvarin-helper/runtime";
// The names of one service's runtime copies there: the completed configuration and the core.
std::string runtime_config_name(std::string_view service);  // "<service>_runtime.json"
std::string runtime_core_name(std::string_view service);    // "<service>_core"

}  // namespace quelvarin

namespace quelvarin {

// Whether nobody but root can change the file at `path` or the entry naming it: the file and
// every folder above it belong to root and are writable by nobody else. A link on the way (on a
// Mac, /var and /tmp lead into /private) counts only when it is root's, in a folder only root can
// change, and then its target is held to the same rule, part by part.
bool only_root_can_change(const std::filesystem::path& path);

// Root only (the administrator step, run by root's existing copy of the daemon): copies the
// bundle's daemon and application into kPrivilegedToolsDir as root's files (mode 755, never
// through a link, each replaced whole). Each program is opened with the caller's rights, never
// through a link as its last part, and must be a regular file with one link, of at most
// kMaxCoreFileSize bytes; it is copied a fixed piece at a time (copy_program: one version of it,
// or none). Each copy is then checked: root's, closed to others, the same bytes as were read. The
// error is the text to show.
std::expected<void, std::string> install_privileged_tools(const std::filesystem::path& bundle_dir,
                                                          uid_t caller_uid);

// Copies the program open as `from` (read from its start) into `to`, a fixed piece at a time,
// and returns the digest of what was copied, only when that is one version of the program: its
// size, inode, modification and change times are the same after the copy as before it, exactly
// its size was copied, and a second reading of it gives the same digest. A program its owner
// rewrites meanwhile is refused, never copied half old and half new. `after_piece` runs after
// each piece written (tests rewrite the program there). The error is the text to show.
std::expected<std::string, std::string> copy_program(int from, int to,
                                                     const std::function<void()>& after_piece = {});

// Root only (the administrator step, run by root's copy of the daemon once the copies are made):
// writes the daemon's own job, helper::kDaemonPlistPath, as root's file (mode 644, created afresh and
// renamed into place, never through a link), naming root's copy and the caller; refused while
// either copy is not root's alone. The error is the text to show.
std::expected<void, std::string> install_daemon_job(uid_t caller_uid);

// Run by the installing user before any password prompt: the refusal install-tools would give
// for the bundle's programs as they are now (each opened with that user's rights under the same
// rules), in the same words; none when both can be copied.
std::optional<std::string> bundle_programs_refusal(const std::filesystem::path& bundle_dir);

// Whether root's copies exist, are closed to others and hold the same bytes as the bundle's
// programs: when not (a first installation, an updated application), the administrator step must
// run again.
bool privileged_tools_current(const std::filesystem::path& bundle_dir);

// The daemon's own launchd property list, line for line as launchd reads it.
std::string daemon_job_plist(std::string_view daemon_executable, uid_t caller_uid);

}  // namespace quelvarin
