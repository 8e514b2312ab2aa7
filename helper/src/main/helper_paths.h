// The daemon's own fixed system paths; those it shares with the application are in
// common/helper_protocol.h. None of them can be changed from the environment: the daemon runs as
// root and must not be pointed elsewhere.
#pragma once

#include <string_view>

#include "common/helper_protocol.h"
#include "common/privileged_tools.h"

namespace quelvarin::helper {

// launchd sends each service job's standard error to a file of root's here.
inline constexpr std::string_view kJobLogsDir = "/var/log";
inline constexpr std::string_view kConsolePath = "/dev/console";
inline constexpr std::string_view kRandomSource = "/dev/urandom";

// The only program a service job may run: root's copy of the application, which the
// administrator step made in the folder of privileged programs (kServiceProgramPath). The
// programs' fixed paths are shared with the installation, in common/privileged_tools.h.

}  // namespace quelvarin::helper
