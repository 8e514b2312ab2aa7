#include "commands/srs/ip_range_set.h"

#include <fmt/format.h>
#include <bit>

namespace quelvarin::srs {
namespace {

// Each range is two byte strings of at least one length byte each.
SrsResult<std::uint64_t> read_range_count(SrsCursor& cursor) {
  if (auto version = cursor.read_u8(); !version) return std::unexpected(version.error());
  auto count = read_u64_be(cursor);
  if (!count) return count;
  if (*count > cursor.remaining() / 2) return std::unexpected(std::string(kFillError));
  return count;
}

template <class T>
T from_be(std::span<const std::uint8_t> bytes) {
  T value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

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

// Each block goes to `emit` as soon as it is known: one range can cover hundreds of blocks, and a
// hostile set repeats such ranges, so nothing is gathered before the listing's cap can stop it.
template <class T, class Format>
SrsResult<void> range_to_cidrs(T from, T to, int bits, Format format, const CidrSink& emit) {
  if (from > to) return {};
  const T max = ~T{0} >> (sizeof(T) * 8 - bits);
  T cur = from;
  while (true) {
    const T span = to - cur;  // the block may hold span + 1 addresses
    const int size_bits = span == max ? bits : floor_log2<T>(span + 1);
    const int k = std::min(trailing_zeros<T>(cur, bits), size_bits);
    if (auto added = emit(fmt::format("{}/{}", format(cur), bits - k)); !added) return added;
    const T last = k == 0 ? cur : cur | (max >> (bits - k));
    if (last == max || last >= to) return {};
    cur = last + 1;
  }
}

}  // namespace

SrsResult<IpRangeSet> read_ip_set(SrsCursor& cursor) {
  auto count = read_range_count(cursor);
  if (!count) return std::unexpected(std::move(count.error()));
  IpRangeSet set;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto from = read_byte_string(cursor);
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = read_byte_string(cursor);
    if (!to) return std::unexpected(std::move(to.error()));
    if (from->size() == 4 && to->size() == 4) {
      set.v4.emplace_back(from_be<std::uint32_t>(*from), from_be<std::uint32_t>(*to));
    } else if (from->size() == 16 && to->size() == 16) {
      set.v6.emplace_back(from_be<Uint128>(*from), from_be<Uint128>(*to));
    }
  }
  return set;
}

SrsResult<void> skip_ip_set(SrsCursor& cursor) {
  auto count = read_range_count(cursor);
  if (!count) return std::unexpected(std::move(count.error()));
  for (std::uint64_t i = 0; i < 2 * *count; ++i) {
    if (auto bytes = read_byte_string(cursor); !bytes) return std::unexpected(bytes.error());
  }
  return {};
}

std::string format_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::string format_ipv6(Uint128 address) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(address >> (112 - 16 * i));
  if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
      groups[5] == 0xFFFF) {
    return "::ffff:" + format_ipv4(static_cast<std::uint32_t>(address));
  }
  // The first longest run of two or more zero groups becomes "::".
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

SrsResult<void> for_each_cidr(const IpRangeSet& set, const CidrSink& emit) {
  for (auto [from, to] : set.v4) {
    if (auto done = range_to_cidrs<std::uint32_t>(from, to, 32, format_ipv4, emit); !done) {
      return done;
    }
  }
  for (auto [from, to] : set.v6) {
    if (auto done = range_to_cidrs<Uint128>(from, to, 128, format_ipv6, emit); !done) return done;
  }
  return {};
}

}  // namespace quelvarin::srs
