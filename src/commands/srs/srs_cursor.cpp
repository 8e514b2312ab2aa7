/*
 * Decodes the primitive values of an inflated rule-set body: bytes, varints, big-endian integers,
 * strings and lists of them. The cursor's two member reads check the bounds and move its position;
 * the free functions build on them, so values must be read or skipped in the order the body stores
 * them. A list is a varint count followed by its elements, and the count is checked against the
 * bytes left before memory is reserved. Errors are passed up as they are, and a failed read does
 * not rewind what was already consumed.
 */
#include "commands/srs/srs_cursor.h"

#include "common/utf8.h"

namespace quelvarin::srs {
namespace {

std::unexpected<std::string> fill_error() {
  return std::unexpected(std::string(kFillError));
}

// Every list element takes at least `element_size` bytes, so a count above this can never be met.
SrsResult<std::uint64_t> read_count(SrsCursor& cursor, std::uint64_t element_size) {
  auto count = read_uvarint(cursor);
  if (!count) return count;
  // Dividing avoids the wrap a multiplication could have: with 20 bytes left and 8-byte elements,
  // a count of 2 passes and 3 fails. Callers may then multiply the count by the size without
  // overflow. `element_size` must not be zero.
  if (*count > cursor.remaining() / element_size) return fill_error();
  return count;
}

}  // namespace

SrsResult<std::uint64_t> read_list_count(SrsCursor& cursor, std::uint64_t element_size) {
  return read_count(cursor, element_size);
}

SrsResult<std::uint8_t> SrsCursor::read_u8() {
  if (pos_ >= body_.size()) return fill_error();
  return body_[pos_++];
}

SrsResult<std::span<const std::uint8_t>> SrsCursor::read_bytes(std::uint64_t n) {
  // Compared in 64 bits before the cast and without adding to `pos_`, so a huge length cannot
  // wrap. On failure the position stays where it was.
  if (n > remaining()) return fill_error();
  // A view into the body, not a copy: it must not outlive the body's bytes.
  std::span<const std::uint8_t> out(body_.data() + pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

// Seven bits per byte, lowest group first, with the top bit set while more follow: AC 02 gives
// 0x2C + (2 << 7) = 300. `pos` moves past each byte read, even when the call then fails.
SrsResult<std::uint64_t> read_uvarint(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) return fill_error();
    const std::uint8_t b = bytes[pos++];
    if (i == 9) {
      if (b & 0x80) return std::unexpected(std::string(kUvarintOverflow));
      // Only one bit of the tenth byte fits in 64 bits; the rest is dropped, as the writer's
      // reader does.
      return value | (static_cast<std::uint64_t>(b & 1) << 63);
    }
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return value;
  }
  return value;  // not reached
}

SrsResult<std::uint64_t> read_uvarint(SrsCursor& cursor) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    auto b = cursor.read_u8();
    if (!b) return std::unexpected(std::move(b.error()));
    // Nine bytes have filled bits 0 to 62, so the tenth can only supply bit 63 and must be the
    // last.
    if (i == 9) {
      if (*b & 0x80) return std::unexpected(std::string(kUvarintOverflow));
      return value | (static_cast<std::uint64_t>(*b & 1) << 63);
    }
    value |= static_cast<std::uint64_t>(*b & 0x7F) << (7 * i);
    if (!(*b & 0x80)) return value;
  }
  return value;  // not reached
}

SrsResult<std::uint64_t> read_u64_be(SrsCursor& cursor) {
  auto bytes = cursor.read_bytes(8);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::uint64_t value = 0;
  for (std::uint8_t b : *bytes) value = (value << 8) | b;
  return value;
}

SrsResult<std::vector<std::uint64_t>> read_u64_list(SrsCursor& cursor) {
  auto count = read_count(cursor, 8);
  if (!count) return std::unexpected(std::move(count.error()));
  // Cannot fail, so it is not checked: read_count() has already made sure that count * 8 bytes
  // remain.
  auto bytes = cursor.read_bytes(*count * 8);
  std::vector<std::uint64_t> out(static_cast<std::size_t>(*count));
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < 8; ++k) value = (value << 8) | (*bytes)[i * 8 + k];
    out[i] = value;
  }
  return out;
}

SrsResult<std::vector<std::uint16_t>> read_u16_list(SrsCursor& cursor) {
  auto count = read_count(cursor, 2);
  if (!count) return std::unexpected(std::move(count.error()));
  auto bytes = cursor.read_bytes(*count * 2);
  std::vector<std::uint16_t> out;
  out.reserve(static_cast<std::size_t>(*count));
  for (std::size_t i = 0; i < bytes->size(); i += 2) {
    // High byte first: 01 BB becomes 443.
    out.push_back(static_cast<std::uint16_t>(((*bytes)[i] << 8) | (*bytes)[i + 1]));
  }
  return out;
}

SrsResult<std::span<const std::uint8_t>> read_byte_string(SrsCursor& cursor) {
  auto length = read_uvarint(cursor);
  if (!length) return std::unexpected(std::move(length.error()));
  return cursor.read_bytes(*length);
}

SrsResult<std::vector<std::span<const std::uint8_t>>> read_raw_string_list(SrsCursor& cursor) {
  // Even an empty string takes one byte for its length, hence the element size of 1.
  auto count = read_count(cursor, 1);
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto text = read_byte_string(cursor);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(*text);
  }
  return out;
}

SrsResult<std::vector<std::string>> read_string_list(SrsCursor& cursor) {
  auto raw = read_raw_string_list(cursor);
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<std::string> out;
  out.reserve(raw->size());
  // The strings own their bytes, unlike the views of read_raw_string_list().
  for (auto bytes : *raw) out.push_back(utf8_lossy(bytes));
  return out;
}

SrsResult<void> skip_bytes(SrsCursor& cursor, std::uint64_t n) {
  auto bytes = cursor.read_bytes(n);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return {};
}

SrsResult<void> skip_string_list(SrsCursor& cursor) {
  auto count = read_count(cursor, 1);
  if (!count) return std::unexpected(std::move(count.error()));
  // Each length must be read to find the next string, so this list cannot be passed in one step as
  // skip_u16_list() does.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto text = read_byte_string(cursor);
    if (!text) return std::unexpected(std::move(text.error()));
  }
  return {};
}

SrsResult<void> skip_u16_list(SrsCursor& cursor) {
  auto count = read_count(cursor, 2);
  if (!count) return std::unexpected(std::move(count.error()));
  return skip_bytes(cursor, *count * 2);
}

}  // namespace quelvarin::srs
