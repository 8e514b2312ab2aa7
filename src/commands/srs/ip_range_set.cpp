#include "commands/srs/ip_range_set.h"

#include <array>
#include <bit>
#include <cstring>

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

// "/" and each prefix length's digits, and how many bytes that is.
struct PrefixText {
  char text[4];
  std::uint8_t size;
};

constexpr std::array<PrefixText, 129> kPrefixes = [] {
  std::array<PrefixText, 129> table{};
  for (unsigned p = 0; p < table.size(); ++p) {
    PrefixText& t = table[p];
    t.text[t.size++] = '/';
    if (p >= 100) t.text[t.size++] = static_cast<char>('0' + p / 100);
    if (p >= 10) t.text[t.size++] = static_cast<char>('0' + p / 10 % 10);
    t.text[t.size++] = static_cast<char>('0' + p % 10);
  }
  return table;
}();

// "/" and the prefix length.
char* write_prefix(char* out, int prefix) {
  const auto p = static_cast<unsigned>(prefix);
  if (p >= kPrefixes.size()) {
    *out++ = '/';
    if (p >= 100) *out++ = static_cast<char>('0' + p / 100);
    if (p >= 10) *out++ = static_cast<char>('0' + p / 10 % 10);
    *out++ = static_cast<char>('0' + p % 10);
    return out;
  }
  const PrefixText& t = kPrefixes[p];
  std::memcpy(out, t.text, 2);
  if (t.size > 2) {
    out[2] = t.text[2];
    if (t.size > 3) out[3] = t.text[3];
  }
  return out + t.size;
}

// Which of a word's four 16-bit groups are zero: bit k for the group k places from the right.
inline unsigned zero_groups(std::uint64_t word) {
  // Each group's bits folded into its lowest; nothing crosses into the group below.
  word |= word >> 8;
  word |= word >> 4;
  word |= word >> 2;
  word |= word >> 1;
  const std::uint64_t zero = ~word & 0x0001'0001'0001'0001ull;
  return static_cast<unsigned>((zero | zero >> 15 | zero >> 30 | zero >> 45) & 0xF);
}

// Each byte's two lower-case hexadecimal digits, the first in the low byte.
constexpr std::array<std::uint16_t, 256> kHexPairs = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<std::uint16_t, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    table[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(kHex[v >> 4]) |
                                          static_cast<unsigned char>(kHex[v & 0xF]) << 8);
  }
  return table;
}();

// A group's four digits in text order, the first in the low byte, with its leading zeros
// shifted out (one digit kept for zero); `digits` is how many are left.
inline std::uint32_t hex_group(std::uint16_t group, int& digits) {
  const std::uint32_t all =
      kHexPairs[group >> 8] | static_cast<std::uint32_t>(kHexPairs[group & 0xFF]) << 16;
  const int leading = std::countl_zero(static_cast<std::uint16_t>(group | 1)) / 4;
  digits = 4 - leading;
  return all >> (8 * leading);
}

// A group in lower-case hexadecimal without leading zeros, and a colon after it. All four
// bytes of the digits are stored: those past the digits are written over by the colon and the
// text that always follows a colon (a group, or a colon and the prefix).
char* write_hex_group_colon(char* out, std::uint16_t group) {
  int digits;
  const std::uint32_t text = hex_group(group, digits);
  std::memcpy(out, &text, 4);
  out[digits] = ':';
  return out + digits + 1;
}

// The same without the colon, writing nothing past its digits.
char* write_last_hex_group(char* out, std::uint16_t group) {
  int digits;
  std::uint32_t text = hex_group(group, digits);
  for (int i = 0; i < digits; ++i, text >>= 8) out[i] = static_cast<char>(text);
  return out + digits;
}

// For each set of zero groups (bit k for the group k places from the right), the first longest
// run of two or more of them from the left, which the text writes as "::": its first group
// (counted from the left) and its length, or 8 and 0 when there is none.
struct ZeroRun {
  std::uint8_t start;
  std::uint8_t length;
};

constexpr std::array<ZeroRun, 256> kZeroRuns = [] {
  std::array<ZeroRun, 256> table{};
  for (unsigned zeros = 0; zeros < 256; ++zeros) {
    int best_start = 8, best_length = 0;
    for (int i = 0; i < 8;) {
      const auto zero = [&](int group) { return (zeros >> (7 - group) & 1) != 0; };
      if (!zero(i)) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && zero(j)) ++j;
      if (j - i > best_length && j - i >= 2) best_start = i, best_length = j - i;
      i = j;
    }
    table[zeros] = {static_cast<std::uint8_t>(best_start), static_cast<std::uint8_t>(best_length)};
  }
  return table;
}();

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
  // The ranges start here and end no later than the body: each string is checked where it lies,
  // then the cursor moves past them all at once.
  const std::span<const std::uint8_t> rest(cursor.read_bytes(0).value().data(), cursor.remaining());
  const std::uint8_t* const bytes = rest.data();
  const std::size_t size = rest.size();
  const std::uint64_t strings = 2 * *count;
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < strings; ++i) {
    // A length below 0x80 is its one byte, as every address's is.
    if (pos < size && bytes[pos] < 0x80 && bytes[pos] < size - pos) {
      pos += 1 + bytes[pos];
      continue;
    }
    auto length = read_uvarint(rest, pos);
    if (!length) return std::unexpected(std::move(length.error()));
    if (*length > rest.size() - pos) return std::unexpected(std::string(kFillError));
    pos += static_cast<std::size_t>(*length);
  }
  (void)cursor.read_bytes(pos);
  return IpRangeView{rest.first(pos), *count};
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
  const auto high = static_cast<std::uint64_t>(first >> 64);
  const auto low = static_cast<std::uint64_t>(first);
  if (high == 0 && low >> 32 == 0xFFFF) {
    std::memcpy(out, "::ffff:", 7);
    return write_prefix(write_quad(out + 7, static_cast<std::uint32_t>(low)), prefix);
  }
  if (low == 0) {
    // A network of /64 or wider: its last four groups are zero, and the run of zeros that ends
    // the address is longer than any before it, so it is the one written as "::".
    int before = 4;
    while (before > 0 && static_cast<std::uint16_t>(high >> (64 - 16 * before)) == 0) --before;
    for (int i = 0; i < before; ++i) {
      out = write_hex_group_colon(out, static_cast<std::uint16_t>(high >> (48 - 16 * i)));
    }
    if (before == 0) *out++ = ':';
    *out++ = ':';
    return write_prefix(out, prefix);
  }
  std::uint16_t groups[8];
  for (int i = 0; i < 4; ++i) {
    groups[i] = static_cast<std::uint16_t>(high >> (48 - 16 * i));
    groups[i + 4] = static_cast<std::uint16_t>(low >> (48 - 16 * i));
  }
  const ZeroRun run = kZeroRuns[zero_groups(low) | zero_groups(high) << 4];
  // The groups before the run, each with its colon; the run's "::" is their last colon and one
  // more (or both, at the start); then the groups after it, the last without a colon.
  const int before = run.length != 0 ? run.start : 7;
  int i = 0;
  for (; i < before; ++i) out = write_hex_group_colon(out, groups[i]);
  if (run.length != 0) {
    if (i == 0) *out++ = ':';
    *out++ = ':';
    i += run.length;
  }
  if (i < 8) {
    for (; i < 7; ++i) out = write_hex_group_colon(out, groups[i]);
    out = write_last_hex_group(out, groups[7]);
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
