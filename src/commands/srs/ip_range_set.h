// The address-range payload of the source and destination CIDR items.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "commands/srs/srs_cursor.h"

namespace quelvarin::srs {

using Uint128 = unsigned __int128;

struct IpRangeSet {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4;
  std::vector<std::pair<Uint128, Uint128>> v6;
};

SrsResult<IpRangeSet> read_ip_set(SrsCursor& cursor);
// Consumes the payload without building it.
SrsResult<void> skip_ip_set(SrsCursor& cursor);
// The shortest list of aligned blocks covering each range, IPv4 ranges first, then IPv6, each
// handed to `emit` in turn; the first error `emit` returns ends the walk and is returned.
using CidrSink = std::function<SrsResult<void>(std::string cidr)>;
SrsResult<void> for_each_cidr(const IpRangeSet& set, const CidrSink& emit);

std::string format_ipv4(std::uint32_t address);
// RFC 5952 text; IPv4-mapped addresses end in a dotted quad.
std::string format_ipv6(Uint128 address);

}  // namespace quelvarin::srs
