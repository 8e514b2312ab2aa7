/*
 * Both functions bound the print by the view's length, since it need not end in a null, and flush
 * before ending without exit handlers.
 */
#include "common/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quelvarin {

[[noreturn]] void fatal_stop(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

[[noreturn]] void fatal_exit(std::string_view text, int status) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  _exit(status);
}

}  // namespace quelvarin
