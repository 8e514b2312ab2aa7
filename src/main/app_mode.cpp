/*
 * Picks the run mode from the argument vector, where index 0 is the program and index 1 the
 * case-sensitive mode word.
 */
#include "main/app_main.h"

#include "common/helper_protocol.h"

namespace quelvarin {

AppMode choose_mode(const std::vector<std::string>& argv) {
  if (argv.size() >= 2 && argv[1] == helper::kServiceModeArgument) {
    return {AppMode::Kind::kService,
            argv.size() >= 3 ? argv[2] : std::string(helper::kDefaultServiceName)};
  }
  return {AppMode::Kind::kWindowed, {}};
}

}  // namespace quelvarin
