// The address-range payload of the source and destination CIDR items.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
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

// The payload's ranges as they are stored, each of them checked to be there: a listing reads
// them again for each family rather than building the two lists.
struct IpRangeView {
  std::span<const std::uint8_t> ranges;
  std::uint64_t count = 0;
};
// Consumes the payload; fails where read_ip_set fails, with the same text.
SrsResult<IpRangeView> read_ip_set_view(SrsCursor& cursor);

// The longest text of a block: eight groups of four hexadecimal digits with their colons, and
// "/128".
inline constexpr std::size_t kMaxCidrText = 43;
// Write a block's text, "{}/{}" (its first address and its prefix length), at `out` and return
// its end. Nothing is written past the end.
char* write_ipv4_cidr(char* out, std::uint32_t first, int prefix);
// RFC 5952 text; IPv4-mapped addresses end in a dotted quad.
char* write_ipv6_cidr(char* out, Uint128 first, int prefix);

namespace detail {

template <class T>
int trailing_zeros(T value, int bits) {
  if (value == 0) return bits;
  if constexpr (sizeof(T) > 8) {
    const auto low = static_cast<std::uint64_t>(value);
    if (low != 0) return std::countr_zero(low);
    return 64 + std::countr_zero(static_cast<std::uint64_t>(value >> 64));
  } else {
    return std::countr_zero(static_cast<std::uint64_t>(value));
  }
}

template <class T>
int floor_log2(T value) {  // value > 0
  if constexpr (sizeof(T) > 8) {
    const auto high = static_cast<std::uint64_t>(value >> 64);
    if (high != 0) return 127 - std::countl_zero(high);
  }
  return 63 - std::countl_zero(static_cast<std::uint64_t>(value));
}

// Each block goes to `emit` as soon as it is known: one range can cover hundreds of blocks, and
// a hostile set repeats such ranges, so nothing is gathered before the listing's cap can stop it.
template <class T, class Emit>
SrsResult<void> range_to_blocks(T from, T to, Emit& emit) {
  constexpr int kBits = sizeof(T) * 8;
  if (from > to) return {};
  constexpr T kMax = ~T{0};
  T cur = from;
  while (true) {
    const T span = to - cur;  // the block may hold span + 1 addresses
    const int size_bits = span == kMax ? kBits : floor_log2<T>(span + 1);
    const int k = std::min(trailing_zeros<T>(cur, kBits), size_bits);
    if (auto added = emit(cur, kBits - k); !added) return added;
    const T last = k == 0 ? cur : cur | (kMax >> (kBits - k));
    if (last == kMax || last >= to) return {};
    cur = last + 1;
  }
}

// A byte string of a checked payload: its length is a uvarint, one byte for any address.
inline std::span<const std::uint8_t> next_string(std::span<const std::uint8_t> bytes,
                                                 std::size_t& pos) {
  std::uint64_t length = bytes[pos];
  if (length < 0x80) {
    ++pos;
  } else {
    length = read_uvarint(bytes, pos).value_or(0);
  }
  const auto out = bytes.subspan(pos, static_cast<std::size_t>(length));
  pos += static_cast<std::size_t>(length);
  return out;
}

inline std::uint32_t load_be32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline Uint128 load_be128(const std::uint8_t* p) {
  std::uint64_t high, low;
  std::memcpy(&high, p, 8);
  std::memcpy(&low, p + 8, 8);
  return (Uint128{__builtin_bswap64(high)} << 64) | __builtin_bswap64(low);
}

}  // namespace detail

// The shortest list of aligned blocks covering each range, IPv4 ranges first, then IPv6, each
// in stored order: `v4(first, prefix)` and `v6(first, prefix)` for each block in turn. The first
// error they return ends the walk and is returned.
template <class V4, class V6>
SrsResult<void> for_each_cidr_block(const IpRangeView& set, V4&& v4, V6&& v6) {
  std::size_t pos = 0;
  // The first range that is not IPv4 and where it starts: the IPv6 ones are looked for from
  // there (the core's compiler puts them after all the IPv4 ones).
  std::uint64_t first_other = set.count;
  std::size_t other_pos = 0;
  for (std::uint64_t i = 0; i < set.count; ++i) {
    const std::size_t start = pos;
    const auto from = detail::next_string(set.ranges, pos);
    const auto to = detail::next_string(set.ranges, pos);
    if (from.size() != 4 || to.size() != 4) {
      if (first_other == set.count) first_other = i, other_pos = start;
      continue;
    }
    auto done = detail::range_to_blocks<std::uint32_t>(detail::load_be32(from.data()),
                                                       detail::load_be32(to.data()), v4);
    if (!done) return done;
  }
  pos = other_pos;
  for (std::uint64_t i = first_other; i < set.count; ++i) {
    const auto from = detail::next_string(set.ranges, pos);
    const auto to = detail::next_string(set.ranges, pos);
    if (from.size() != 16 || to.size() != 16) continue;
    auto done = detail::range_to_blocks<Uint128>(detail::load_be128(from.data()),
                                                 detail::load_be128(to.data()), v6);
    if (!done) return done;
  }
  return {};
}

// The same blocks as texts, one string each.
using CidrSink = std::function<SrsResult<void>(std::string cidr)>;
SrsResult<void> for_each_cidr(const IpRangeSet& set, const CidrSink& emit);
SrsResult<void> for_each_cidr(const IpRangeView& set, const CidrSink& emit);

}  // namespace quelvarin::srs
