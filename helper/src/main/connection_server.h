// The daemon's connections: one thread watches every open connection without blocking on any,
// and answers itself every request that runs nothing (a ping, a malformed line, a wrong token, a
// refused name); only authorised commands take a handler thread. So a client that sends slowly,
// sends nothing or does not read its replies holds no more than one descriptor for a bounded
// time, a fresh client that sends its request at once is served beside any number of such
// clients, and every request is answered: a command that finds no handler in time is answered
// "busy".
#pragma once

#include <chrono>
#include <cstddef>

#include "request_dispatcher.h"

namespace quelvarin::helper {

struct ServerLimits {
  // A request line must be complete within this time from the moment the connection began
  // waiting for it (its opening, or the previous reply taken).
  std::chrono::milliseconds read_limit{5000};
  // A reply must be taken by the client within this time, or the client is dropped.
  std::chrono::milliseconds write_limit{5000};
  // Connections open at once. Beyond it, the connection that has waited longest for its request
  // line makes room for the new one: a flood of connections that never finish a request cannot
  // keep out one that does.
  std::size_t max_connections = 128;
  // Requests being handled at once (each has a thread); further complete requests wait in turn.
  int max_requests = 64;
  // Requests waiting for a handler; one more is answered "busy" at once.
  std::size_t max_queued = 64;
  // A request that found no handler within this time is answered "busy".
  std::chrono::milliseconds queue_limit{10000};
  // Requests of one client process being handled or waiting; one more is answered "busy", so
  // that one process cannot take every handler and place in the queue from the others.
  int max_per_caller = 16;
};

// Serves the listening socket until the process ends.
[[noreturn]] void serve_connections(int listener, RequestDispatcher& dispatcher,
                                    const ServerLimits& limits = {});

}  // namespace quelvarin::helper
