// The reading primitives of the binary rule-set format. Counts and lengths in the data are
// checked against the bytes that remain before anything is reserved for them, so a hostile file
// can claim any size without making us allocate it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"

namespace quelvarin::srs {

template <class T>
using SrsResult = std::expected<T, std::string>;

inline constexpr std::string_view kFillError = "failed to fill whole buffer";
inline constexpr std::string_view kUvarintOverflow = "uvarint overflow";

class SrsCursor {
 public:
  explicit SrsCursor(std::vector<std::uint8_t> body) : owned_(std::move(body)), body_(owned_) {}
  explicit SrsCursor(ReservedBuffer body)
      : reserved_(std::move(body)),
        body_(reinterpret_cast<const std::uint8_t*>(reserved_.c_str()), reserved_.size()) {}
  // A cursor over bytes that someone else keeps alive for as long as the cursor is used.
  static SrsCursor borrowing(std::span<const std::uint8_t> body) {
    SrsCursor cursor;
    cursor.body_ = body;
    return cursor;
  }
  // Moving keeps the bytes where they are, so spans handed out stay valid; a copy would not.
  SrsCursor(SrsCursor&& other) noexcept = default;
  SrsCursor& operator=(SrsCursor&& other) noexcept = default;
  SrsCursor(const SrsCursor&) = delete;
  SrsCursor& operator=(const SrsCursor&) = delete;

  void rewind() { pos_ = 0; }

  std::size_t remaining() const { return body_.size() - pos_; }
  std::size_t position() const { return pos_; }

  SrsResult<std::uint8_t> read_u8();
  // The next n bytes, valid as long as the cursor lives.
  SrsResult<std::span<const std::uint8_t>> read_bytes(std::uint64_t n);

 private:
  SrsCursor() = default;

  std::vector<std::uint8_t> owned_;
  ReservedBuffer reserved_;
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

SrsResult<std::uint64_t> read_uvarint(SrsCursor& cursor);
// The same over a plain slice; `pos` advances past what was read.
SrsResult<std::uint64_t> read_uvarint(std::span<const std::uint8_t> bytes, std::size_t& pos);
SrsResult<std::uint64_t> read_u64_be(SrsCursor& cursor);
// The element count of a list whose elements take at least `element_size` bytes each; a count
// the remaining bytes cannot hold is refused.
SrsResult<std::uint64_t> read_list_count(SrsCursor& cursor, std::uint64_t element_size);
SrsResult<std::vector<std::uint64_t>> read_u64_list(SrsCursor& cursor);
SrsResult<std::vector<std::uint16_t>> read_u16_list(SrsCursor& cursor);
// A byte string: uvarint length, then the bytes.
SrsResult<std::span<const std::uint8_t>> read_byte_string(SrsCursor& cursor);
// Texts with invalid UTF-8 replaced.
SrsResult<std::vector<std::string>> read_string_list(SrsCursor& cursor);
// The byte strings exactly as stored.
SrsResult<std::vector<std::span<const std::uint8_t>>> read_raw_string_list(SrsCursor& cursor);
SrsResult<void> skip_bytes(SrsCursor& cursor, std::uint64_t n);
SrsResult<void> skip_string_list(SrsCursor& cursor);
SrsResult<void> skip_u16_list(SrsCursor& cursor);

}  // namespace quelvarin::srs
