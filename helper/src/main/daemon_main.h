#pragma once

namespace quelvarin::helper {

// Sets up the token and the socket and serves forever; returns only the exit status of a
// start-up that failed.
int daemon_main();

}  // namespace quelvarin::helper
