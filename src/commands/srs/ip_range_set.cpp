#include "commands/srs/ip_range_set.h"

#include <array>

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

// Each octet's digits followed by a dot, and how many digits there are: four bytes copied at
// once, of which the text keeps the digits, with or without the dot.
struct Octet {
  char text[4];
  std::uint32_t digits;
};

constexpr std::array<Octet, 256> kOctets = [] {
  std::array<Octet, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    Octet& o = table[v];
    unsigned n = 0;
    if (v >= 100) o.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) o.text[n++] = static_cast<char>('0' + v / 10 % 10);
    o.text[n++] = static_cast<char>('0' + v % 10);
    if (n < 4) o.text[n] = '.';
    o.digits = n;
  }
  return table;
}();

// The dotted quad, to be followed by a prefix. The first three octets' copies run past their
// dots into bytes the next octet writes over; the last one's, past its digits into the two
// bytes at least that the prefix writes.
char* write_quad(char* out, std::uint32_t a) {
  for (int shift = 24; shift > 0; shift -= 8) {
    const Octet& o = kOctets[(a >> shift) & 0xFF];
    std::memcpy(out, o.text, 4);
    out += o.digits + 1;
  }
  const Octet& last = kOctets[a & 0xFF];
  std::memcpy(out, last.text, 3);
  return out + last.digits;
}

// "/" and the prefix length.
char* write_prefix(char* out, int prefix) {
  *out++ = '/';
  const auto p = static_cast<unsigned>(prefix);
  if (p >= 100) *out++ = static_cast<char>('0' + p / 100);
  if (p >= 10) *out++ = static_cast<char>('0' + p / 10 % 10);
  *out++ = static_cast<char>('0' + p % 10);
  return out;
}

// A group in lower-case hexadecimal without leading zeros.
char* write_hex_group(char* out, std::uint16_t group) {
  constexpr char kHex[] = "0123456789abcdef";
  const int digits = group == 0 ? 1 : (19 - std::countl_zero(group)) / 4;
  for (int i = digits - 1; i >= 0; --i) *out++ = kHex[(group >> (4 * i)) & 0xF];
  return out;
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

SrsResult<IpRangeView> read_ip_set_view(SrsCursor& cursor) {
  auto count = read_range_count(cursor);
  if (!count) return std::unexpected(std::move(count.error()));
  // The ranges start here: no bytes read, but where they would be.
  const std::uint8_t* const start = cursor.read_bytes(0).value().data();
  const std::size_t from = cursor.position();
  for (std::uint64_t i = 0; i < 2 * *count; ++i) {
    if (auto bytes = read_byte_string(cursor); !bytes) return std::unexpected(bytes.error());
  }
  return IpRangeView{{start, cursor.position() - from}, *count};
}

SrsResult<void> skip_ip_set(SrsCursor& cursor) {
  auto count = read_range_count(cursor);
  if (!count) return std::unexpected(std::move(count.error()));
  for (std::uint64_t i = 0; i < 2 * *count; ++i) {
    if (auto bytes = read_byte_string(cursor); !bytes) return std::unexpected(bytes.error());
  }
  return {};
}

char* write_ipv4_cidr(char* out, std::uint32_t first, int prefix) {
  return write_prefix(write_quad(out, first), prefix);
}

char* write_ipv6_cidr(char* out, Uint128 first, int prefix) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(first >> (112 - 16 * i));
  if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
      groups[5] == 0xFFFF) {
    std::memcpy(out, "::ffff:", 7);
    return write_prefix(write_quad(out + 7, static_cast<std::uint32_t>(first)), prefix);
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
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      *out++ = ':';
      *out++ = ':';
      i += best_len - 1;
      continue;
    }
    if (i != 0 && i != best_start + best_len) *out++ = ':';
    out = write_hex_group(out, groups[i]);
  }
  return write_prefix(out, prefix);
}

SrsResult<void> for_each_cidr(const IpRangeSet& set, const CidrSink& emit) {
  char text[kMaxCidrText];
  auto v4 = [&](std::uint32_t first, int prefix) {
    return emit(std::string(text, write_ipv4_cidr(text, first, prefix)));
  };
  auto v6 = [&](Uint128 first, int prefix) {
    return emit(std::string(text, write_ipv6_cidr(text, first, prefix)));
  };
  for (auto [from, to] : set.v4) {
    if (auto done = detail::range_to_blocks<std::uint32_t>(from, to, v4); !done) return done;
  }
  for (auto [from, to] : set.v6) {
    if (auto done = detail::range_to_blocks<Uint128>(from, to, v6); !done) return done;
  }
  return {};
}

SrsResult<void> for_each_cidr(const IpRangeView& set, const CidrSink& emit) {
  char text[kMaxCidrText];
  return for_each_cidr_block(
      set,
      [&](std::uint32_t first, int prefix) {
        return emit(std::string(text, write_ipv4_cidr(text, first, prefix)));
      },
      [&](Uint128 first, int prefix) {
        return emit(std::string(text, write_ipv6_cidr(text, first, prefix)));
      });
}

}  // namespace quelvarin::srs
