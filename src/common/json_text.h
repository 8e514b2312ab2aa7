// JSON text written straight from its source, for answers too large to build as a tree first.
// What it writes is byte for byte what nlohmann::json's dump(-1, ' ', false,
// error_handler_t::replace) writes for the same value, so the page cannot tell the two apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace quelvarin {

// An append-only buffer inside one address range reserved up front: it grows in place, never
// copied to a larger block, and only the pages written to hold memory, so a text or a body of
// unknown size costs its size and no more. Its bytes are always followed by a NUL, but between
// reuse() and seal().
class ReservedBuffer {
 public:
  ReservedBuffer() = default;
  // Room for `max_size` bytes; more is refused with std::length_error. Throws std::bad_alloc
  // when the range cannot be reserved.
  explicit ReservedBuffer(std::size_t max_size);
  ReservedBuffer(ReservedBuffer&& other) noexcept;
  ReservedBuffer& operator=(ReservedBuffer&& other) noexcept;
  ReservedBuffer(const ReservedBuffer&) = delete;
  ReservedBuffer& operator=(const ReservedBuffer&) = delete;
  ~ReservedBuffer();

  void append(std::string_view text) {
    if (text.size() > max_size_ - size_) refuse();
    text.copy(data_ + size_, text.size());
    size_ += text.size();
  }
  void push_back(char c) {
    if (size_ == max_size_) refuse();
    data_[size_++] = c;
  }
  // For writers that fill the buffer themselves: room() bytes from tail() on may be written,
  // and commit(n) makes the first n of them part of the buffer.
  char* tail() { return data_ + size_; }
  std::size_t room() const { return max_size_ - size_; }
  void commit(std::size_t n) {
    if (n > room()) refuse();
    size_ += n;
  }

  // Empties the buffer for another text, keeping its range and the pages already written; the
  // old bytes stay where the new text does not reach until seal() zeroes them.
  void reuse() {
    stale_ = std::max(stale_, size_);
    size_ = 0;
  }
  // Zeroes what an earlier text left after this one's end: the text is followed by a NUL again.
  void seal() {
    if (stale_ > size_) std::memset(data_ + size_, 0, stale_ - size_);
    stale_ = 0;
  }
  // Gives the pages past the first `resident` bytes back to the system (they read as zeros
  // again); the buffer must be no longer than that.
  void keep_pages(std::size_t resident);

  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  const char* c_str() const { return data_ != nullptr ? data_ : ""; }

 private:
  [[noreturn]] static void refuse();
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t max_size_ = 0;
  std::size_t reserved_ = 0;
  // Bytes up to here may be an earlier text's.
  std::size_t stale_ = 0;
};

// A finished JSON text, shared and never changed: copies are cheap.
class JsonText {
 public:
  // Takes the buffer once the last copy of the text is gone, to write another text into it.
  using Recycler = void (*)(ReservedBuffer&& buffer) noexcept;

  // The text is sealed (see ReservedBuffer).
  explicit JsonText(ReservedBuffer text) : JsonText(std::move(text), nullptr) {}
  // The buffer goes to `recycle` when the text is dropped (dropped with it when null).
  JsonText(ReservedBuffer text, Recycler recycle);
  explicit JsonText(std::string_view text);

  std::string_view view() const { return text_->view(); }
  const char* c_str() const { return text_->c_str(); }

 private:
  std::shared_ptr<const ReservedBuffer> text_;
};

// Whether `value` goes between its quotes as it is: all ASCII, nothing below 0x20, no quote and
// no backslash. Eight bytes at a time, with no branch on a byte.
inline bool is_plain_json_string(std::string_view value) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  // A byte's high bit in the result marks one above ASCII or one to escape. Borrows may mark
  // bytes above a marked one, never a word with none.
  constexpr auto marks = [](std::uint64_t v) {
    constexpr auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x; };
    return v | ((v - kOnes * 0x20) & ~v) | zero_byte(v ^ (kOnes * '"')) |
           zero_byte(v ^ (kOnes * '\\'));
  };
  const char* p = value.data();
  std::size_t n = value.size();
  std::uint64_t found = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    found |= marks(v);
  }
  if (n != 0) {
    // The last eight bytes again when there are eight, else the few there are.
    std::uint64_t v = kOnes * ' ';
    if (value.size() >= 8) {
      std::memcpy(&v, value.data() + value.size() - 8, 8);
    } else {
      std::memcpy(&v, p, n);
    }
    found |= marks(v);
  }
  return (found & kHighs) == 0;
}

// Appends `value` as a JSON string with its quotes: escapes as the dump writes them, and each
// invalid UTF-8 sequence replaced by U+FFFD as its replacing error handler does.
void append_json_string(ReservedBuffer& out, std::string_view value);
// `value` as a whole JSON text: a JSON string.
JsonText json_string_text(std::string_view value);

}  // namespace quelvarin
