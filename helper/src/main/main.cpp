#include <cstdio>
#include <string>
#include <string_view>

#include "common/core_approval.h"
#include "common/helper_protocol.h"
#include "common/privileged_tools.h"
#include "daemon_main.h"

namespace {

constexpr const char* kInvalidUser = "invalid user id";
constexpr const char* kUsage =
    "usage: quelvarin-helper (launchd runs it with no argument: the daemon)\n"
    "       quelvarin-helper approve-core SERVICE CORE\n"
    "       quelvarin-helper install-tools BUNDLE_FOLDER UID\n"
    "       quelvarin-helper install-daemon-job UID";

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // launchd runs root's copy of the daemon with no argument at all: only that form is the daemon.
  if (argc == 1) return quelvarin::helper::daemon_main();
  // The administrator step of the installation runs root's copy of the daemon with
  // "approve-core SERVICE CORE" to pin the core that the service's job may run, with
  // "install-tools BUNDLE_FOLDER UID" to copy the bundle's programs (read with that user's
  // rights) as root's own, and with "install-daemon-job UID" to write the daemon's own job.
  // Anything else (an unknown word, a missing or extra argument) is refused with the usage:
  // it never starts a second daemon.
  std::string_view command = argc > 1 ? argv[1] : "";
  if (argc == 4 && command == "approve-core") {
    std::string_view service = argv[2];
    // The record's name is made from the service name: the same names as the daemon takes.
    if (auto refusal = quelvarin::helper::service_name_refusal(service)) return fail(*refusal);
    auto approved = quelvarin::approve_core(service, argv[3]);
    if (!approved) return fail(approved.error());
    return 0;
  }
  if (argc == 4 && command == "install-tools") {
    auto caller = quelvarin::helper::parse_caller_uid(argv[3]);
    if (!caller) return fail(kInvalidUser);
    auto installed = quelvarin::install_privileged_tools(argv[2], *caller);
    if (!installed) return fail(installed.error());
    return 0;
  }
  if (argc == 3 && command == "install-daemon-job") {
    auto caller = quelvarin::helper::parse_caller_uid(argv[2]);
    if (!caller) return fail(kInvalidUser);
    auto installed = quelvarin::install_daemon_job(*caller);
    if (!installed) return fail(installed.error());
    return 0;
  }
  std::fprintf(stderr, "%s\n", kUsage);
  return 2;
}
