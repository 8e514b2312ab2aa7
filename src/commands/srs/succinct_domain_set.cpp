#include "commands/srs/succinct_domain_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/utf8.h"

namespace quelvarin::srs {
namespace {

constexpr int kMaxWildcardDepth = 100;

// Where the run of node n starts in the label bitmap.
std::uint64_t run_start(const SuccinctDomainSet& set, std::uint64_t n) {
  return n == 0 ? 0 : set.label_bitmap.select_one_bit(n - 1) + 1;
}

// The label at run position p of node n, or none when the run is over. A position before n
// only occurs in a malformed set; the pattern walk reads label 0 there, the other walks stop.
bool label_at(const SuccinctDomainSet& set, std::uint64_t n, std::uint64_t p, std::uint8_t& c,
              bool clamp = false) {
  if (set.label_bitmap.bit(p)) return false;
  if (p < n && !clamp) return false;
  const std::uint64_t index = p >= n ? p - n : 0;
  if (index >= set.labels.size()) return false;
  c = set.labels[static_cast<std::size_t>(index)];
  return true;
}

// Pattern walk. Answers per (node, input offset, depth) that came out false are remembered: the
// answer depends on nothing else, and without it a set with many wildcards makes the search
// exponential in the length of the domain.
class PatternSearch {
 public:
  PatternSearch(const SuccinctDomainSet& set, std::span<const std::uint8_t> input,
                MatchBudget& budget)
      : set_(set), input_(input), budget_(budget) {}

  bool run(std::size_t from, std::uint64_t n, std::uint64_t p, int depth) {
    if (depth > kMaxWildcardDepth) return false;
    for (std::size_t i = from; i < input_.size(); ++i) {
      const std::uint8_t b = input_[i];
      bool descended = false;
      while (!descended) {
        if (!budget_.spend()) return false;
        std::uint8_t c = 0;
        if (!label_at(set_, n, p, c, true)) return false;
        ++p;
        if (c == kSubdomainMarker && b == '.' &&
            set_.leaves.bit(set_.label_bitmap.count_zeros(p))) {
          return true;
        }
        if (c == kPrefixMarker) return true;
        if (c == b) {
          n = set_.label_bitmap.count_zeros(p);
          p = set_.label_bitmap.select_one_bit(n == 0 ? 0 : n - 1) + 1;
          descended = true;
        } else if (c == kOpenEndLabel || c == kWildcardLabel) {
          const std::uint64_t m = set_.label_bitmap.count_zeros(p);
          const std::uint64_t s = set_.label_bitmap.select_one_bit(m == 0 ? 0 : m - 1) + 1;
          // The wildcard takes every length in turn. Offsets already tried from this child at
          // this depth all failed, so each offset is tried once per child however many ways
          // lead here: linear in the domain per wildcard, not quadratic.
          auto [tried, added] = tried_from_.try_emplace(TriedKey{m, depth}, input_.size() + 1);
          const std::size_t until = tried->second;
          for (std::size_t j = i; j < until; ++j) {
            if (try_child(j, m, s, depth + 1)) return true;
            if (budget_.spent()) return false;
          }
          tried_from_[TriedKey{m, depth}] = std::min(until, i);
        }
      }
    }
    while (true) {
      if (set_.leaves.bit(n)) return true;
      while (true) {
        if (!budget_.spend()) return false;
        std::uint8_t c = 0;
        if (!label_at(set_, n, p, c, true)) return false;
        if (c == kOpenEndLabel || c == kSubdomainMarker || c == kPrefixMarker) return true;
        if (c == kWildcardLabel) {
          n = set_.label_bitmap.count_zeros(p + 1);
          p = run_start(set_, n);
          if (++depth > kMaxWildcardDepth) return false;
          break;
        }
        ++p;
      }
    }
  }

 private:
  struct Key {
    std::uint64_t node;
    std::size_t offset;
    int depth;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::uint64_t>()(k.node * 0x9E3779B97F4A7C15ULL ^ (k.offset << 8) ^
                                        static_cast<std::uint64_t>(k.depth));
    }
  };

  struct TriedKey {
    std::uint64_t node;
    int depth;
    bool operator==(const TriedKey&) const = default;
  };
  struct TriedKeyHash {
    std::size_t operator()(const TriedKey& k) const {
      return std::hash<std::uint64_t>()(k.node * 0x9E3779B97F4A7C15ULL ^
                                        static_cast<std::uint64_t>(k.depth));
    }
  };

  bool try_child(std::size_t from, std::uint64_t m, std::uint64_t s, int depth) {
    const Key key{m, from, depth};
    if (!budget_.spend()) return false;
    if (failed_.contains(key)) return false;
    if (run(from, m, s, depth)) return true;
    failed_.insert(key);
    return false;
  }

  const SuccinctDomainSet& set_;
  std::span<const std::uint8_t> input_;
  MatchBudget& budget_;
  std::unordered_set<Key, KeyHash> failed_;
  // Per wildcard child and depth: every offset from this one on has been tried and failed.
  std::unordered_map<TriedKey, std::size_t, TriedKeyHash> tried_from_;
};

}  // namespace

SrsResult<SuccinctDomainSet> read_succinct_set(SrsCursor& cursor) {
  if (auto version = cursor.read_u8(); !version) return std::unexpected(version.error());
  auto leaves = read_u64_list(cursor);
  if (!leaves) return std::unexpected(std::move(leaves.error()));
  auto bitmap = read_u64_list(cursor);
  if (!bitmap) return std::unexpected(std::move(bitmap.error()));
  auto labels = read_byte_string(cursor);
  if (!labels) return std::unexpected(std::move(labels.error()));
  return SuccinctDomainSet{BitVector(std::move(*leaves)), BitVector(std::move(*bitmap)),
                           std::vector<std::uint8_t>(labels->begin(), labels->end())};
}

namespace {

// The k-th 1 bit of x (k counted from 0, from the low end); x has more than k of them.
unsigned nth_one(std::uint64_t x, unsigned k) {
  for (; k > 0; --k) x &= x - 1;
  return static_cast<unsigned>(std::countr_zero(x));
}

// Finds 1 bits of the label bitmap by their count, from a 1 bit already known nearby: one
// sampled every kStep, or the one the caller found last for the same depth of its walk. The
// listing visits the nodes of each depth from the last to the first, so the run it looks for
// mostly lies right before the one it found last at that depth: one short step back, and no
// index as large as the bitmap.
class OnesFinder {
 public:
  static constexpr std::uint64_t kStep = 256;
  // Positions fit in 32 bits (the caller checks), and so do counts of 1 bits.
  struct Known {
    std::uint32_t index = ~std::uint32_t{0};  // the 1 bit with this many 1 bits before it
    std::uint32_t position = 0;
  };

  explicit OnesFinder(const BigEndianBits& bits) : bits_(bits) {
    for (std::size_t w = 0; w < bits.word_count(); ++w) {
      const std::uint64_t x = bits.word(w);
      const std::uint64_t count = count_ones(x);
      for (std::uint64_t k = samples_.size() * kStep; k < ones_ + count; k += kStep) {
        samples_.push_back(w * 64 + nth_one(x, static_cast<unsigned>(k - ones_)));
      }
      ones_ += count;
    }
  }

  std::uint64_t ones() const { return ones_; }

  // The position of the 1 bit with `index` 1 bits before it (index < ones()); `near` is the
  // caller's last find, and becomes this one.
  std::uint64_t find(std::uint64_t index, Known& near) const {
    const bool close = near.index != ~std::uint32_t{0} &&
                       (index > near.index ? index - near.index : near.index - index) < kStep;
    const Known from = close ? near
                             : Known{static_cast<std::uint32_t>(index / kStep * kStep),
                                     static_cast<std::uint32_t>(samples_[index / kStep])};
    near = {static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(step(from, index))};
    return near.position;
  }

  // The first 1 bit at or after position p; past the last word, none (the maximum).
  std::uint64_t next_one(std::uint64_t p) const {
    std::size_t w = static_cast<std::size_t>(p / 64);
    if (w >= bits_.word_count()) return ~std::uint64_t{0};
    std::uint64_t x = bits_.word(w) & (~std::uint64_t{0} << (p % 64));
    while (x == 0) {
      if (++w == bits_.word_count()) return ~std::uint64_t{0};
      x = bits_.word(w);
    }
    return w * 64 + static_cast<std::uint64_t>(std::countr_zero(x));
  }

 private:
  // One 1 bit at a time: the bit looked for is rarely more than a few away, and a sample is
  // never more than kStep.
  std::uint64_t step(const Known& from, std::uint64_t index) const {
    if (index == from.index) return from.position;
    std::size_t w = static_cast<std::size_t>(from.position / 64);
    const unsigned b = static_cast<unsigned>(from.position % 64);
    if (index > from.index) {
      std::uint64_t left = index - from.index;  // 1 bits after from.position
      std::uint64_t x = b == 63 ? 0 : bits_.word(w) & (~std::uint64_t{0} << (b + 1));
      while (true) {
        for (; x != 0; x &= x - 1) {
          if (--left == 0) return w * 64 + static_cast<std::uint64_t>(std::countr_zero(x));
        }
        x = bits_.word(++w);
      }
    }
    std::uint64_t left = from.index - index;  // 1 bits before from.position
    std::uint64_t x = bits_.word(w) & ((std::uint64_t{1} << b) - 1);
    while (true) {
      while (x != 0) {
        const auto top = static_cast<unsigned>(63 - std::countl_zero(x));
        if (--left == 0) return w * 64 + top;
        x ^= std::uint64_t{1} << top;
      }
      x = bits_.word(--w);
    }
  }

  const BigEndianBits& bits_;
  std::vector<std::uint64_t> samples_;
  std::uint64_t ones_ = 0;
};

// The last 1 bit before the word w, which the caller knows there is: the rare case of a run
// that starts in an earlier word than it ends.
[[gnu::noinline]] std::uint32_t previous_one_before(const BigEndianBits& bits, std::size_t w) {
  std::uint64_t x = 0;
  while (x == 0) x = bits.word(--w);
  return static_cast<std::uint32_t>(w * 64 + (63 ^ static_cast<unsigned>(std::countl_zero(x))));
}

// What the walk must look at in a label before it takes the quick way: the two markers, the
// bytes a JSON text escapes, and those above ASCII, which take two bytes of text.
enum LabelClass : std::uint8_t {
  kPlainLabel = 0,
  kMarkerLabel = 1,
  kEscapedLabel = 2,
  kWideLabel = 4
};

constexpr std::array<std::uint8_t, 256> kLabelClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 0x20; ++b) classes[b] = kEscapedLabel;
  classes['"'] = classes['\\'] = kEscapedLabel;
  for (int b = 0x80; b < 0x100; ++b) classes[b] = kWideLabel;
  classes[kSubdomainMarker] = classes[kPrefixMarker] = kMarkerLabel;
  return classes;
}();

// The room a key's text is written into, from the back, so that a label goes in front of its
// parent's key and every key is there to hand out without a copy. The walk keeps the key's
// first byte itself; the room only grows, with the depth, keeping the key's text at its end.
class KeyRoom {
 public:
  char* end() { return buffer_.data() + buffer_.size(); }
  // Room for `length` bytes of text; the key's first byte moves with it.
  char* reserve(std::size_t length, char* front) {
    if (buffer_.size() >= length) return front;
    const auto used = static_cast<std::size_t>(end() - front);
    std::string larger(std::max(length, 2 * buffer_.size()), '\0');
    std::copy(front, end(), larger.end() - static_cast<std::ptrdiff_t>(used));
    buffer_ = std::move(larger);
    return end() - used;
  }

 private:
  std::string buffer_ = std::string(256, '\0');
};

}  // namespace

SrsResult<SuccinctSetView> read_succinct_set_view(SrsCursor& cursor) {
  if (auto version = cursor.read_u8(); !version) return std::unexpected(version.error());
  auto words = [&cursor]() -> SrsResult<BigEndianBits> {
    auto count = read_list_count(cursor, 8);
    if (!count) return std::unexpected(std::move(count.error()));
    auto bytes = cursor.read_bytes(*count * 8);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return BigEndianBits(*bytes);
  };
  auto leaves = words();
  if (!leaves) return std::unexpected(std::move(leaves.error()));
  auto bitmap = words();
  if (!bitmap) return std::unexpected(std::move(bitmap.error()));
  auto labels = read_byte_string(cursor);
  if (!labels) return std::unexpected(std::move(labels.error()));
  return SuccinctSetView{*leaves, *bitmap, *labels};
}

SrsResult<void> list_succinct_set(const SuccinctSetView& set, DomainEntrySink& sink) {
  // Node n's run of labels starts right after the n-th 1 bit of the bitmap, and the label with
  // index i (the 0 bits before it) leads to node i + 1. So the children of a node are the
  // nodes after its labels, in order, and their runs lie side by side in the bitmap: going
  // through a node's labels from the last, each child's run ends at the 1 bit the previous one
  // began after, one backward step from it. Bodies are capped far below 4 GiB, so their bit
  // positions, and with them every node and label index below, fit in 32 bits.
  if (set.label_bitmap.word_count() >= (std::uint64_t{1} << 32) / 64) {
    return std::unexpected("domain set too large");
  }
  const OnesFinder ones(set.label_bitmap);
  const std::uint64_t node_count = ones.ones();
  // The root's key is empty and lists nothing; without a 1 bit it has no children either.
  if (node_count == 0) return {};
  const BigEndianBits bitmap = set.label_bitmap;
  const BigEndianBits leaves = set.leaves;
  const std::uint8_t* const labels = set.labels.data();
  const auto label_count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(set.labels.size(), std::uint32_t{0xFFFFFFFF}));
  // Labels below this lead to a node that exists, and are there to read.
  const auto child_labels =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(node_count - 1, label_count));

  // For each depth, the 1 bit after the run of the next node to visit there: the nodes of one
  // depth are visited from the last to the first, so the next node's run ends where the last
  // one's began, and finding it takes no step. One more depth than the walk has reached sits at
  // the end; its index matches no child, so the check that finds a child's run the long way
  // also grows the list. In a well-formed set every child comes after its parent: a label
  // leading to its own node or one before it is a cycle or a reference outside the trie, and
  // following it could walk forever, so it is left alone, as is one leading past the last node.
  std::vector<OnesFinder::Known> at(2);
  // The depths with labels still to follow, from `at.index - 1` down to `first`: only nodes
  // with more than one child leave one behind, so a chain of single children is walked without
  // a stop at each of its nodes.
  struct Open {
    std::uint32_t depth;
    std::uint32_t first;
    std::uint32_t key_length;
  };
  std::vector<Open> open;
  const auto root_end =
      static_cast<std::uint32_t>(std::min(ones.find(0, at[0]), std::uint64_t{child_labels}));
  if (root_end == 0) return {};
  ones.find(root_end, at[0]);
  if (root_end != 1) open.push_back({0, 0, 0});

  // The key's text runs from `front` to the room's end, each label in front of its parent's.
  // A node adds at most two bytes, so room for two bytes a depth is room for every key.
  KeyRoom room;
  char* front = room.reserve(2 * at.size(), room.end());
  // The length the key had when a byte that needs escaping entered it, or none.
  constexpr std::size_t kNoEscape = ~std::size_t{0};
  std::size_t escaped_from = kNoEscape;
  const auto add = [&](bool suffix) -> SrsResult<void> {
    const char* const key_end = room.end();
    if (front == key_end) return {};
    const std::string_view key(front, static_cast<std::size_t>(key_end - front));
    const bool plain = escaped_from > key.size();
    return suffix ? sink.add_domain_suffix(key, plain) : sink.add_domain(key, plain);
  };

  // The leaf bits in the machine's order, one word past the last node, for the quick way.
  std::vector<std::uint64_t> leaf_words(static_cast<std::size_t>(node_count / 64 + 1));
  for (std::size_t w = 0; w < std::min(leaf_words.size(), leaves.word_count()); ++w) {
    leaf_words[w] = leaves.word(w);
  }
  const std::uint64_t* const leaf_bits = leaf_words.data();
  // The bitmap again, as one stream of little-endian bytes after eight zero bytes: the 64 bits
  // that end at a position are then one load, wherever the bounds of the stored words fall.
  std::vector<std::uint8_t> bit_stream(8 + bitmap.word_count() * 8);
  for (std::size_t w = 0; w < bitmap.word_count(); ++w) {
    std::uint64_t word = bitmap.word(w);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    std::memcpy(bit_stream.data() + 8 + w * 8, &word, 8);
  }
  // The 64 bits that end at position p, p's bit the highest: 56 at least are the bitmap's, and
  // those before its start read as 0.
  const auto bits_to = [stream = bit_stream.data() + 1](std::uint32_t p) {
    std::uint64_t bits;
    std::memcpy(&bits, stream + p / 8, 8);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    return bits << (7 - p % 8);
  };

  OnesFinder::Known* cur = at.data();
  std::uint32_t i = root_end - 1;
  std::uint32_t end_bit = cur->position;
  std::uint8_t c = labels[i];
  while (true) {
    // The node m = i + 1 behind label c, at the depth of `cur`; its run ends at end_bit.
    if (kLabelClasses[c] == kPlainLabel) {
      // The quick way, for most nodes: one label, leading to a node there is, with a plain
      // label itself, that has no entry of its own and whose child's run is found where its
      // depth's last one began; or no label at all. Anything else leaves it to the whole step
      // below, for this node, but for the most common way a suffix entry is stored.
      while (true) {
        // The bitmap's bits from end_bit down, the highest first: 1 (the run's end), then 0
        // (its one label) and 1 (its start) for a node with one label, 1 and 1 for one with
        // none.
        const std::uint64_t top = bits_to(end_bit);
        const std::uint32_t m = i + 1;
        const bool leaf = (leaf_bits[m / 64] >> (m % 64)) & 1;
        if (top >> 61 != 0b101) {
          if (top >> 62 != 0b11) break;
          // No label: an entry if it is a leaf, and no children.
          *cur = {i, end_bit - 1};
          *--front = static_cast<char>(c);
          if (leaf) {
            if (auto added = add(false); !added) return added;
          }
          goto next_sibling;
        }
        const std::uint32_t start_bit = end_bit - 2;
        const std::uint32_t run_first = start_bit - i;
        if (run_first <= i || run_first >= child_labels) break;
        const std::uint8_t next = labels[run_first];
        OnesFinder::Known* const below = cur + 1;
        if (below->index != run_first + 1) break;
        if (kLabelClasses[next] != kPlainLabel || leaf) {
          // Or the one label is the subdomain marker, to a node with no label: this node's key
          // is a suffix entry, and the marker's node adds nothing.
          const std::uint32_t marker_end = below->position;
          if (next != kSubdomainMarker || (bits_to(marker_end) >> 62) != 0b11) {
            break;
          }
          *cur = {i, start_bit};
          *--front = static_cast<char>(c);
          *below = {run_first, marker_end - 1};
          if (auto added = add(true); !added) return added;
          goto next_sibling;
        }
        *cur = {i, start_bit};
        *--front = static_cast<char>(c);
        cur = below;
        i = run_first;
        end_bit = below->position;
        c = next;
      }
    }
    std::uint32_t start_bit;
    if (const std::uint64_t x =
            bitmap.word(end_bit / 64) & ((std::uint64_t{1} << (end_bit % 64)) - 1);
        x != 0) {
      start_bit =
          (end_bit & ~std::uint32_t{63}) | (63 ^ static_cast<std::uint32_t>(std::countl_zero(x)));
    } else {
      start_bit = previous_one_before(bitmap, end_bit / 64);
    }
    *cur = {i, start_bit};
    // Node m's labels: the 0 bits between the 1 bits at start_bit and end_bit.
    if (const std::uint8_t label_class = kLabelClasses[c]; label_class == kPlainLabel) {
      *--front = static_cast<char>(c);
    } else if (c == kPrefixMarker) {
      goto next_sibling;
    } else if (c != kSubdomainMarker) {
      if (label_class == kWideLabel) {
        *--front = static_cast<char>(0x80 | (c & 0x3F));
        *--front = static_cast<char>(0xC0 | (c >> 6));
      } else {
        *--front = static_cast<char>(c);
        if (escaped_from == kNoEscape) {
          escaped_from = static_cast<std::size_t>(room.end() - front);
        }
      }
    }
    {
      const std::uint32_t m = i + 1;
      const std::uint32_t run_first = start_bit - i;
      const std::uint32_t run_end = end_bit - m;
      bool has_marker = false;
      if (const std::uint32_t stop = std::min(run_end, label_count); run_first < stop) {
        const std::uint8_t* p = labels + run_first;
        const std::uint8_t* const last = labels + stop;
        do {
          if (*p == kSubdomainMarker || *p == kPrefixMarker) {
            has_marker = true;
            break;
          }
        } while (++p != last);
      }
      // The node's own entry comes before its children's.
      if (has_marker) {
        if (auto added = add(true); !added) return added;
      } else if (c != kSubdomainMarker && ((leaf_bits[m / 64] >> (m % 64)) & 1)) {
        if (auto added = add(false); !added) return added;
      }
      const std::uint32_t child_first = std::max(run_first, m);
      const std::uint32_t child_end = std::min(run_end, child_labels);
      if (child_end > child_first) {
        ++cur;
        if (cur->index != child_end) {
          if (cur == &at.back()) {
            const auto depth = static_cast<std::size_t>(cur - at.data());
            at.emplace_back();
            cur = at.data() + depth;
            front = room.reserve(2 * at.size(), front);
          }
          ones.find(child_end, *cur);
        }
        if (child_end - child_first != 1) {
          open.push_back({static_cast<std::uint32_t>(cur - at.data()), child_first,
                          static_cast<std::uint32_t>(room.end() - front)});
        }
        i = child_end - 1;
        end_bit = cur->position;
        c = labels[i];
        continue;
      }
    }
  next_sibling:
    if (open.empty()) return {};
    const Open top = open.back();
    cur = at.data() + top.depth;
    front = room.end() - top.key_length;
    if (escaped_from > top.key_length) escaped_from = kNoEscape;
    i = cur->index - 1;
    if (i == top.first) open.pop_back();
    end_bit = cur->position;
    c = labels[i];
  }
}

bool match_domain_set(const SuccinctDomainSet& set, std::string_view domain) {
  std::uint64_t n = 0;
  std::uint64_t p = 0;
  for (auto it = domain.rbegin(); it != domain.rend(); ++it) {
    const auto b = static_cast<std::uint8_t>(*it);
    while (true) {
      std::uint8_t c = 0;
      if (!label_at(set, n, p, c)) return false;
      ++p;
      if (c == kSubdomainMarker && b == '.' && set.leaves.bit(set.label_bitmap.count_zeros(p))) {
        return true;
      }
      if (c == kPrefixMarker) return true;
      if (c == b) {
        n = set.label_bitmap.count_zeros(p);
        p = run_start(set, n);
        break;
      }
    }
  }
  if (set.leaves.bit(n)) return true;
  std::uint8_t c = 0;
  for (; label_at(set, n, p, c); ++p) {
    if (c == kSubdomainMarker || c == kPrefixMarker) return true;
  }
  return false;
}

std::string pattern_budget_error() {
  return fmt::format("wildcard patterns too costly to match (over {} steps)", kMaxPatternSteps);
}

SrsResult<bool> match_domain_pattern_set(const SuccinctDomainSet& set, std::string_view domain,
                                         MatchBudget& budget) {
  std::vector<std::uint8_t> reversed(domain.rbegin(), domain.rend());
  if (PatternSearch(set, reversed, budget).run(0, 0, 0, 0)) return true;
  if (budget.spent()) return std::unexpected(pattern_budget_error());
  // Then the open-end label before the reversed domain, and before it without its last label,
  // its last two labels, and so on.
  std::span<const std::uint8_t> rest(reversed);
  std::vector<std::uint8_t> input;
  while (true) {
    if (budget.spent()) return std::unexpected(pattern_budget_error());
    input.clear();
    input.push_back(kOpenEndLabel);
    input.insert(input.end(), rest.begin(), rest.end());
    if (PatternSearch(set, input, budget).run(0, 0, 0, 0)) return true;
    if (budget.spent()) return std::unexpected(pattern_budget_error());
    if (rest.empty()) return false;
    auto dot = std::find(rest.begin(), rest.end(), static_cast<std::uint8_t>('.'));
    if (dot == rest.end()) return false;
    rest = rest.subspan(static_cast<std::size_t>(dot - rest.begin()) + 1);
  }
}

bool match_domain_pattern_set(const SuccinctDomainSet& set, std::string_view domain) {
  MatchBudget budget;
  return match_domain_pattern_set(set, domain, budget).value_or(false);
}

}  // namespace quelvarin::srs
