// Every fixed system path and name of the daemon, in one place. None of them can be changed
// from the environment: the daemon runs as root and must not be pointed elsewhere.
#pragma once

#include <string_view>

#include "common/privileged_tools.h"

namespace quelvarin::helper {

inline constexpr std::string_view kSocketPath = "/var/run/quelvarin-helper.sock";
inline constexpr std::string_view kTokenPath = "/var/run/quelvarin-helper.token";
inline constexpr std::string_view kLaunchDaemonsDir = "/Library/LaunchDaemons";
// launchd sends the daemon's standard error here (its own job is written by the application).
inline constexpr std::string_view kHelperLogPath = "/var/log/quelvarin-helper.log";
inline constexpr std::string_view kConsolePath = "/dev/console";
inline constexpr std::string_view kRandomSource = "/dev/urandom";

// The service job's standard error must be this file, in a folder of the caller or of root.
inline constexpr std::string_view kErrorLogName = "singbox_last_error.log";
// The only program a service job may run: root's copy of the application, which the
// administrator step made in the folder of privileged programs (kServiceProgramPath). The
// programs' fixed paths are shared with the installation, in common/privileged_tools.h.

inline constexpr std::string_view kCallerUidVariable = "QUELVARIN_CALLER_UID";
inline constexpr std::string_view kDefaultServiceName = "sing-box";

}  // namespace quelvarin::helper
