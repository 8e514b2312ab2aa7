#include "commands/srs/bit_vector.h"

#include <algorithm>
#include <bit>

namespace quelvarin::srs {
namespace {

// The running counts of 1 bits. The baseline x86-64 target has no popcount instruction, so
// std::popcount becomes a library call per word; a copy built for processors that have it is
// chosen once at run time.
void count_ones(const std::vector<std::uint64_t>& words, std::vector<std::uint64_t>& out) {
  for (std::uint64_t word : words) out.push_back(out.back() + std::popcount(word));
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("popcnt")]] void count_ones_popcnt(const std::vector<std::uint64_t>& words,
                                                 std::vector<std::uint64_t>& out) {
  for (std::uint64_t word : words) out.push_back(out.back() + std::popcount(word));
}
#endif

}  // namespace

BitVector::BitVector(std::vector<std::uint64_t> words) : words_(std::move(words)) {
  cumulative_.reserve(words_.size() + 1);
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("popcnt")) {
    count_ones_popcnt(words_, cumulative_);
    return;
  }
#endif
  count_ones(words_, cumulative_);
}

std::uint64_t BitVector::rank_one(std::uint64_t p) const {
  const std::uint64_t w = p / 64;
  if (w >= words_.size()) return ones();
  const std::uint64_t below = p % 64;
  const std::uint64_t mask = below == 0 ? 0 : (~std::uint64_t{0} >> (64 - below));
  return cumulative_[w] + std::popcount(words_[w] & mask);
}

std::uint64_t BitVector::select_one_bit(std::uint64_t i) const {
  if (i >= ones()) return static_cast<std::uint64_t>(words_.size()) * 64;
  // The word that holds it: the last one whose count of earlier 1 bits is <= i.
  auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), i);
  const std::size_t w = static_cast<std::size_t>(it - cumulative_.begin()) - 1;
  std::uint64_t word = words_[w];
  for (std::uint64_t skip = i - cumulative_[w]; skip > 0; --skip) word &= word - 1;
  return static_cast<std::uint64_t>(w) * 64 + std::countr_zero(word);
}

}  // namespace quelvarin::srs
