/*
 * Builds the names and the property list of a service's launchd job as text, without touching the
 * disk. The label ties them together: it is the job's Label, the end of its target and the stem of
 * its log's name. The job's fields are not judged here, so the caller must have checked them.
 */
#include "service_job_plist.h"

#include <fmt/format.h>

#include "common/helper_protocol.h"
#include "common/plist_text.h"
#include "helper_paths.h"
#include "text_util.h"

namespace quelvarin::helper {

std::string service_target(std::string_view service) {
  return fmt::format("system/{}", service_label(service));
}

std::string job_working_dir(std::string_view working_dir, std::string_view config_path) {
  std::string_view trimmed = trim_ascii(working_dir);
  if (!trimmed.empty()) return std::string(trimmed);

  // The parent as a path library sees it: trailing slashes do not make a component, and the
  // root has no parent.
  std::string_view path = config_path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return ".";
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "/Users/a//conf.json" leaves "/Users/a/" here, and the trim below makes it "/Users/a".
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // "/conf.json" leaves nothing before its slash: its parent is the root.
  if (parent.empty()) return "/";
  return std::string(parent);
}

std::string job_standard_error_path(std::string_view service) {
  return fmt::format("{}/{}.log", kJobLogsDir, service_label(service));
}

std::string service_job_plist_text(const ServiceJobPlist& job) {
  const auto string_line = plist_string_line;
  std::string text(kPlistHead);
  text += "<dict>\n";
  text += "<key>Label</key>\n";
  text += string_line(service_label(job.service));
  // ServiceJobs::job_refusal searches the file for this key, the program and the service mode
  // argument exactly as written here; a change in text or order makes it refuse the jobs already
  // installed.
  text += "<key>ProgramArguments</key>\n";
  text += "<array>\n";
  text += string_line(job.exe_path);
  text += string_line(kServiceModeArgument);
  text += string_line(job.service);
  text += "</array>\n";
  text += "<key>WorkingDirectory</key>\n";
  text += string_line(job.working_dir);
  // With both keys false, launchd neither starts the job on loading it nor restarts it when it
  // ends; start_service_job starts it with kickstart.
  text += "<key>RunAtLoad</key>\n";
  text += "<false/>\n";
  text += "<key>KeepAlive</key>\n";
  text += "<false/>\n";
  text += "<key>StandardErrorPath</key>\n";
  text += string_line(job_standard_error_path(job.service));
  text += "<key>EnvironmentVariables</key>\n";
  text += "<dict>\n";
  text += plist_key_line(kSingboxPathVariable);
  text += string_line(job.singbox_path);
  text += plist_key_line(kConfigPathVariable);
  text += string_line(job.config_path);
  text += plist_key_line(kWorkingDirVariable);
  text += string_line(job.working_dir);
  text += plist_key_line(kErrorLogVariable);
  text += string_line(job.error_log);
  // job_refusal also looks for this key directly followed by the uid.
  text += plist_key_line(kCallerUidVariable);
  text += string_line(std::to_string(job.caller_uid));
  text += "</dict>\n";
  text += "</dict>\n";
  text += kPlistTail;
  return text;
}

}  // namespace quelvarin::helper
