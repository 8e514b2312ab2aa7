#include "main/app_main.h"

#include <cstdio>

namespace quelvarin {

AppMode choose_mode(const std::vector<std::string>& argv) {
  if (argv.size() >= 2 && argv[1] == "service") {
    return {AppMode::Kind::kService, argv.size() >= 3 ? argv[2] : "sing-box"};
  }
  return {AppMode::Kind::kWindowed, {}};
}

namespace {

int run_service_mode(const std::string& service_name) {
  std::fprintf(stderr, "Service error: the service mode for %s is not available in this build\n",
               service_name.c_str());
  return 1;
}

}  // namespace

int app_main(int argc, char** argv) {
  AppMode mode = choose_mode(std::vector<std::string>(argv, argv + argc));
  if (mode.kind == AppMode::Kind::kService) return run_service_mode(mode.service_name);
  return run_windowed_app();
}

}  // namespace quelvarin
