#pragma once

#include <chrono>

#include "common/unique_fd.h"
#include "request_dispatcher.h"

namespace quelvarin::helper {

// A connection must bring each complete request line within this time (counted from its start
// or from the last reply), or it is closed: connections held open without a request would
// otherwise fill the connection limit and shut the user out.
inline constexpr std::chrono::milliseconds kLineTimeLimit{5000};

// Serves one accepted connection on this thread until it ends: any number of request lines, one
// reply each, each reply taken by the client within the same time limit or the client dropped.
// (The daemon itself serves all its connections with serve_connections.)
void handle_client(UniqueFd connection, RequestDispatcher& dispatcher,
                   std::chrono::milliseconds line_time_limit = kLineTimeLimit);

}  // namespace quelvarin::helper
