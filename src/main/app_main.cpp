#include "main/app_main.h"

#include <csignal>
#include <cstdio>

namespace quelvarin {
namespace {

int run_service_mode(const std::string& service_name) {
  std::fprintf(stderr, "Service error: the service mode for %s is not available in this build\n",
               service_name.c_str());
  return 1;
}

}  // namespace

int app_main(int argc, char** argv) {
  // A peer that goes away mid-write is an error to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  AppMode mode = choose_mode(std::vector<std::string>(argv, argv + argc));
  if (mode.kind == AppMode::Kind::kService) return run_service_mode(mode.service_name);
  return run_windowed_app();
}

}  // namespace quelvarin
