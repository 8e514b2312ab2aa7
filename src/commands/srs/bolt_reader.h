// A read-only lookup in the core's cache store, a bbolt B+tree file held whole in memory. Every
// offset is checked against the file before it is read, and no walk can loop.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace quelvarin::srs {

struct BoltMeta {
  std::uint64_t page_size = 4096;
  std::uint64_t root = 0;
};

struct BoltValue {
  bool is_bucket = false;
  // A view into the file; empty when the stated value would run past its page.
  std::span<const std::uint8_t> value;
};

using BoltLookup = std::expected<std::optional<BoltValue>, std::string>;

// The page size of meta 0 and the root of the meta page with the newer transaction.
BoltMeta read_bolt_meta(std::span<const std::uint8_t> file);
BoltLookup bolt_lookup(std::span<const std::uint8_t> file, std::uint64_t page_size,
                       std::uint64_t page_id, std::span<const std::uint8_t> key);
// Binary search in one leaf page; also used on the leaf page inside an inline bucket.
std::optional<BoltValue> bolt_leaf_lookup(std::span<const std::uint8_t> page, std::uint16_t count,
                                          std::span<const std::uint8_t> key);

}  // namespace quelvarin::srs
