#include "commands/srs/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quelvarin::srs {

void prefault(char* begin, std::size_t length) {
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t first = address / page * page;
  // Best effort: an older kernel answers EINVAL, and the pages fault in as they are written.
  madvise(reinterpret_cast<void*>(first), length + (address - first), MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)length;
#endif
}

}  // namespace quelvarin::srs
