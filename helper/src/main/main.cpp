#include <cstdio>
#include <string_view>

#include "common/core_approval.h"
#include "daemon_main.h"

int main(int argc, char** argv) {
  // The administrator step of the installation runs the daemon executable as root once with
  // "approve-core SERVICE CORE" to pin the core that the service's job may run.
  if (argc == 4 && std::string_view(argv[1]) == "approve-core") {
    auto approved = quelvarin::approve_core(argv[2], argv[3]);
    if (!approved) {
      std::fprintf(stderr, "%s\n", approved.error().c_str());
      return 1;
    }
    return 0;
  }
  return quelvarin::helper::daemon_main();
}
