#pragma once

#include <string>
#include <vector>

namespace quelvarin {

struct AppMode {
  enum class Kind { kWindowed, kService };
  Kind kind = Kind::kWindowed;
  std::string service_name;  // service mode only
};

// "service" as the first argument (exactly) runs the service mode for the service named by the
// second argument, "sing-box" by default; anything else runs the windowed application.
AppMode choose_mode(const std::vector<std::string>& argv);

int app_main(int argc, char** argv);
int run_windowed_app();

}  // namespace quelvarin
