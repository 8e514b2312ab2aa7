#pragma once

#include "common/unique_fd.h"
#include "request_dispatcher.h"

namespace quelvarin::helper {

inline constexpr std::string_view kLineTooLong = "request line too long";

// Serves one accepted connection until it ends: any number of request lines, one reply each.
void handle_client(UniqueFd connection, RequestDispatcher& dispatcher);

}  // namespace quelvarin::helper
