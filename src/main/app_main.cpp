#include "main/app_main.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "service/wrapper/service_mode.h"

namespace quelvarin {

int app_main(int argc, char** argv) {
  // A peer that goes away mid-write is an error to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  AppMode mode = choose_mode(std::vector<std::string>(argv, argv + argc));
  if (mode.kind == AppMode::Kind::kService) {
    int status = wrapper::run_service_mode(mode.service_name);
    // The output copiers and the signal thread may still run: end without running static
    // destructors under them.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return run_windowed_app();
}

}  // namespace quelvarin
