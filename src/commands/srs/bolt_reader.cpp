/*
 * Looks up a key in the bytes of a bolt database file, a B+ tree of fixed-size pages, without
 * copying keys or values. `read_bolt_meta` gives the page size and root page that a caller needs
 * for `bolt_lookup`, which walks from page to page through `choose_child` until a leaf, where
 * `bolt_leaf_lookup` finds the entry. Offsets and sizes come from the file itself, so they are
 * checked against the file or page before the bytes behind them are read. Returned values are
 * views into the file's bytes and must not outlive them.
 */
#include "commands/srs/bolt_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace quelvarin::srs {
namespace {

constexpr std::uint64_t kPageHeaderSize = 16;
constexpr std::uint64_t kElementSize = 16;
constexpr std::uint16_t kBranchPage = 0x01;
constexpr std::uint16_t kLeafPage = 0x02;

// Assembles the value byte by byte, so neither alignment nor the machine's byte order matters:
// bytes 34 12 (hex) give 0x1234. It checks no bounds; callers must have done so.
template <class T>
T read_le(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // The inner cast widens the byte before the shift; a 64-bit value needs shifts of up to 56,
    // too far for an int.
    value |= static_cast<T>(static_cast<T>(bytes[static_cast<std::size_t>(offset) + i]) << (8 * i));
  }
  return value;
}

// Whether [offset, offset + size) lies within a span of `limit` bytes, computed without wrapping.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  // The subtraction runs only once `offset <= limit` holds, so it cannot go below zero, whereas
  // `offset + size` could wrap to a small number and pass.
  return offset <= limit && size <= limit - offset;
}

// Three-way comparison of byte strings; a prefix sorts first.
int compare_keys(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The key of the element at `index`, when the element and its key lie within the page. Branch
// and leaf elements keep pos and ksize at different offsets.
std::optional<std::span<const std::uint8_t>> element_key(std::span<const std::uint8_t> page,
                                                         std::uint64_t index, bool leaf) {
  // `pos` counts from the element's own start, not the page's. Leaf element 2 starts at 16 + 32 =
  // 48, with pos at 52 and ksize at 56; a pos of 40 puts the key at 88.
  const std::uint64_t element = kPageHeaderSize + kElementSize * index;
  if (!fits(element, kElementSize, page.size())) return std::nullopt;
  const std::uint64_t pos = read_le<std::uint32_t>(page, element + (leaf ? 4 : 0));
  const std::uint64_t ksize = read_le<std::uint32_t>(page, element + (leaf ? 8 : 4));
  const std::uint64_t key_offset = element + pos;
  if (!fits(key_offset, ksize, page.size())) return std::nullopt;
  return page.subspan(static_cast<std::size_t>(key_offset), static_cast<std::size_t>(ksize));
}

// Picks the child whose key range holds `key`: the last element whose key is not greater, or
// element 0 when all are greater. With keys b, f, k, a search for g ends at lo = 2 and takes
// element 1 (f); a search for f stops at lo = 1 and takes it as an exact match.
std::uint64_t choose_child(std::span<const std::uint8_t> page, std::uint16_t count,
                           std::span<const std::uint8_t> key) {
  if (count == 0) return 0;
  std::uint64_t lo = 0, hi = count;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto element = element_key(page, mid, false);
    // An element that cannot be read counts as not smaller, so the search moves left, and
    // everything below `lo` has been read and compared.
    if (element && compare_keys(*element, key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  auto pgid_of = [&](std::uint64_t index) {
    // A branch element keeps its child's page id in its last 8 bytes, after pos and ksize.
    return read_le<std::uint64_t>(page, kPageHeaderSize + kElementSize * index + 8);
  };
  if (lo < count) {
    if (auto element = element_key(page, lo, false); element && compare_keys(*element, key) == 0) {
      return pgid_of(lo);
    }
  }
  // Element 0 lies within any page of 512 bytes or more; element lo - 1 was compared above.
  const std::uint64_t index = lo == 0 ? 0 : lo - 1;
  if (!fits(kPageHeaderSize + kElementSize * index, kElementSize, page.size())) return 0;
  return pgid_of(index);
}

}  // namespace

// Each of the first two pages holds a copy of the meta data. Fields the file is too short for read
// as 0, and a page size that fails the check leaves the default of `BoltMeta` in place.
BoltMeta read_bolt_meta(std::span<const std::uint8_t> file) {
  const std::uint64_t length = file.size();
  BoltMeta meta;
  if (length >= 28) {
    const std::uint32_t size = read_le<std::uint32_t>(file, 24);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 768 & 767 is
    // 512 and is refused.
    if (size >= 512 && (size & (size - 1)) == 0) meta.page_size = size;
  }
  const std::uint64_t p = meta.page_size;
  const std::uint64_t root0 = length >= 40 ? read_le<std::uint64_t>(file, 32) : 0;
  const std::uint64_t txid0 = length >= 72 ? read_le<std::uint64_t>(file, 64) : 0;
  const std::uint64_t root1 = length >= p + 40 ? read_le<std::uint64_t>(file, p + 32) : 0;
  const std::uint64_t txid1 = length >= p + 72 ? read_le<std::uint64_t>(file, p + 64) : 0;
  // The copy with the higher transaction id is the newer one; on a tie the second is taken.
  meta.root = txid1 < txid0 ? root0 : root1;
  return meta;
}

BoltLookup bolt_lookup(std::span<const std::uint8_t> file, std::uint64_t page_size,
                       std::uint64_t page_id, std::span<const std::uint8_t> key) {
  const std::uint64_t length = file.size();
  // A branch that points back at a page already on the way down would loop forever; a valid
  // descent never meets a page twice.
  std::unordered_set<std::uint64_t> visited;
  while (true) {
    std::uint64_t offset = 0;
    // A page id from the file can be large enough to overflow the product, so that is caught
    // before the range check.
    if (__builtin_mul_overflow(page_id, page_size, &offset) ||
        !fits(offset, kPageHeaderSize, length)) {
      return std::unexpected(fmt::format("page {} out of bounds (file size {})", page_id, length));
    }
    if (!visited.insert(page_id).second) {
      return std::unexpected(
          fmt::format("page {} is reached twice (the tree has a cycle)", page_id));
    }
    const std::uint16_t flags = read_le<std::uint16_t>(file, offset + 8);
    const std::uint16_t count = read_le<std::uint16_t>(file, offset + 10);
    const std::uint64_t overflow = read_le<std::uint32_t>(file, offset + 12);
    std::uint64_t span = 0;
    // A page with `overflow` n continues over the next n pages: 2 at a page size of 4096 gives a
    // span of 12288 bytes. `overflow` is held in 64 bits, so adding 1 cannot wrap.
    if (__builtin_mul_overflow(overflow + 1, page_size, &span) || !fits(offset, span, length)) {
      return std::unexpected("overflow page extends beyond file");
    }
    auto page = file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(span));
    if (flags & kBranchPage) {
      page_id = choose_child(page, count, key);
    } else if (flags & kLeafPage) {
      return bolt_leaf_lookup(page, count, key);
    } else {
      return std::unexpected(fmt::format("unexpected page flags {:#x} at pgid {}", flags, page_id));
    }
  }
}

// Binary search that relies on the keys being sorted. None means the key is absent or an element
// on the search path does not fit in the page.
std::optional<BoltValue> bolt_leaf_lookup(std::span<const std::uint8_t> page, std::uint16_t count,
                                          std::span<const std::uint8_t> key) {
  std::uint64_t lo = 0, hi = count;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto element = element_key(page, mid, true);
    if (!element) return std::nullopt;
    const int c = compare_keys(*element, key);
    if (c < 0) {
      lo = mid + 1;
    } else if (c > 0) {
      hi = mid;
    } else {
      const std::uint64_t at = kPageHeaderSize + kElementSize * mid;
      BoltValue found;
      // The lowest flag bit marks an entry that is a nested bucket instead of a plain value.
      found.is_bucket = read_le<std::uint32_t>(page, at) & 1;
      const std::uint64_t vsize = read_le<std::uint32_t>(page, at + 12);
      // The value's bytes follow directly after the key, so its start is the end of the key's
      // view.
      const std::uint64_t value_offset =
          static_cast<std::uint64_t>(element->data() - page.data()) + element->size();
      // When this fails, the entry is still returned as found, with `value` left at its default.
      if (vsize > 0 && fits(value_offset, vsize, page.size())) {
        found.value =
            page.subspan(static_cast<std::size_t>(value_offset), static_cast<std::size_t>(vsize));
      }
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace quelvarin::srs
