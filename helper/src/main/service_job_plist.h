// The launchd job of one core service: its label, its property-list path and the exact text of
// its property list.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/helper_protocol.h"

namespace quelvarin::helper {

// The job's label and property list are named in common/helper_protocol.h.
std::string service_target(std::string_view service);  // system/com.quelvarin.<name>

// The trimmed working folder when given; else the parent of the configuration as written;
// else ".".
std::string job_working_dir(std::string_view working_dir, std::string_view config_path);

struct ServiceJobPlist {
  std::string service;
  std::string exe_path;
  std::string working_dir;  // already resolved with job_working_dir
  std::string error_log;
  std::string singbox_path;
  std::string config_path;
  // The user the service mode does the user's file work for, with that user's rights.
  uid_t caller_uid = 0;
};

// Where launchd sends what the service mode writes before it has opened the user's own error
// log: a file of root's, never one the user names.
std::string job_standard_error_path(std::string_view service);

std::string service_job_plist_text(const ServiceJobPlist& job);

}  // namespace quelvarin::helper
