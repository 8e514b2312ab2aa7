// The fixed places of root's own that the installation, the daemon and the service mode share.
// None of them can be changed from the environment: the programs that use them run as root.
#pragma once

#include <expected>
#include <filesystem>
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

}  // namespace quelvarin

namespace quelvarin {

// Whether nobody but root can change the file at `path` or the entry naming it: the file and
// every folder above it belong to root and are writable by nobody else, and no part is a link.
bool only_root_can_change(const std::filesystem::path& path);

// Root only (the administrator step): copies the bundle's daemon and application into
// kPrivilegedToolsDir as root's files (mode 755, never through a link, each replaced whole), then
// checks each copy: root's, closed to others, the same bytes as were read. The error is the text
// to show.
std::expected<void, std::string> install_privileged_tools(const std::filesystem::path& bundle_dir);

// Whether root's copies exist, are closed to others and hold the same bytes as the bundle's
// programs: when not (a first installation, an updated application), the administrator step must
// run again.
bool privileged_tools_current(const std::filesystem::path& bundle_dir);

}  // namespace quelvarin
