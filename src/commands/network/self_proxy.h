// The self proxy: the address of the core's mixed inbound that the page pushes at load and on
// every change; every HTTP client built afterwards routes through it.
#pragma once

#include <string>

namespace quelvarin::network {

// Stores the text exactly as received, unchecked; the empty text means no self proxy.
void set_self_proxy(std::string proxy);

// A copy of the current text; the lock is held only for the copy.
std::string current_self_proxy();

}  // namespace quelvarin::network
