// Any bytes, as a rule-set file: listed, and matched against a domain and an address.
#include <cstddef>
#include <cstdint>
#include <span>

#include "commands/srs/srs_listing.h"
#include "commands/srs/srs_matching.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelvarin::srs;
  static const SrsQuery domain = parse_srs_query("www.example.com");
  static const SrsQuery address = parse_srs_query("10.1.2.3");
  std::span<const std::uint8_t> bytes(data, size);
  (void)list_srs(bytes);
  (void)match_srs(bytes, domain);
  (void)match_srs(bytes, address);
  return 0;
}
