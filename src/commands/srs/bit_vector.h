// A word list read as a bit vector, with a rank index built once so that rank and select cost
// a lookup and a binary search instead of a scan from the first word. Large rule sets call them
// once for every label, so the scan would make listing quadratic.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace quelvarin::srs {

// The 1 bits of a word, inline everywhere. Baseline x86-64 has no popcount instruction, and
// std::popcount there is a library call per word; the few shifts and masks here cost less.
inline unsigned count_ones(std::uint64_t x) {
#if defined(__x86_64__) && !defined(__POPCNT__)
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
#else
  return static_cast<unsigned>(std::popcount(x));
#endif
}

class BitVector {
 public:
  BitVector() = default;
  explicit BitVector(std::vector<std::uint64_t> words);

  // Bit i is bit (i mod 64) of word (i div 64); bits past the last word are 0.
  bool bit(std::uint64_t i) const {
    const std::uint64_t w = i / 64;
    return w < words_.size() && ((words_[w] >> (i % 64)) & 1);
  }
  // The number of 0 bits among positions 0 to p - 1 (positions past the words count as 0).
  std::uint64_t count_zeros(std::uint64_t p) const { return p - rank_one(p); }
  // The position of the 1 bit with exactly i other 1 bits before it; the word count times 64
  // when there are not that many.
  std::uint64_t select_one_bit(std::uint64_t i) const;
  std::uint64_t ones() const { return cumulative_.back(); }
  // Calls f(position) for every 1 bit, in ascending order.
  template <class F>
  void for_each_one(F&& f) const {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      for (std::uint64_t word = words_[w]; word != 0; word &= word - 1) {
        f(static_cast<std::uint64_t>(w) * 64 + static_cast<std::uint64_t>(std::countr_zero(word)));
      }
    }
  }
  std::size_t word_count() const { return words_.size(); }

 private:
  // The number of 1 bits below position p.
  std::uint64_t rank_one(std::uint64_t p) const;

  std::vector<std::uint64_t> words_;
  // cumulative_[w]: the 1 bits in words 0 to w - 1.
  std::vector<std::uint64_t> cumulative_{0};
};

// Words stored big-endian, read in place from the bytes that hold them: a bit vector that
// costs no memory of its own.
class BigEndianBits {
 public:
  BigEndianBits() = default;
  // `bytes` holds whole words and outlives the view.
  explicit BigEndianBits(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t word_count() const { return bytes_.size() / 8; }
  std::uint64_t word(std::size_t w) const {
    std::uint64_t value;
    std::memcpy(&value, bytes_.data() + w * 8, 8);
    if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
    return value;
  }
  // Bit i is bit (i mod 64) of word (i div 64); bits past the last word are 0.
  bool bit(std::uint64_t i) const {
    const std::uint64_t w = i / 64;
    return w < word_count() && ((word(static_cast<std::size_t>(w)) >> (i % 64)) & 1);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace quelvarin::srs
