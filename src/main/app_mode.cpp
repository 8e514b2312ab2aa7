#include "main/app_main.h"

namespace quelvarin {

AppMode choose_mode(const std::vector<std::string>& argv) {
  if (argv.size() >= 2 && argv[1] == "service") {
    return {AppMode::Kind::kService, argv.size() >= 3 ? argv[2] : "sing-box"};
  }
  return {AppMode::Kind::kWindowed, {}};
}

}  // namespace quelvarin
