// Any bytes, as the core's cache store: a tag looked up for the listing and for the matcher.
#include <cstddef>
#include <cstdint>
#include <span>

#include "commands/srs/cached_rule_set.h"
#include "commands/srs/srs_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelvarin::srs;
  std::span<const std::uint8_t> bytes(data, size);
  if (auto rule_set = read_cached_rule_set(bytes, "tag-042", true)) (void)list_srs(*rule_set);
  (void)read_cached_rule_set(bytes, "small", false);
  return 0;
}
