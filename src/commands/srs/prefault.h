// Making fresh pages of memory resident before they are written.
#pragma once

#include <cstddef>

namespace quelvarin::srs {

// Maps the pages that hold [begin, begin + length) in one call, where the system can (Linux 5.14
// and later); elsewhere, and on failure, the first write to each page maps it as before. A text
// written into a fresh range otherwise takes a fault per page, and in a virtual machine a fault
// costs microseconds, many times the writing of the page's bytes.
void prefault(char* begin, std::size_t length);

}  // namespace quelvarin::srs
