/*
 * Finds one tag's rule set in a cache file by two lookups, first the bucket from the meta root,
 * then the tag inside that bucket, and unwraps the value found. Nothing is copied: the result is a
 * view into the caller's file bytes, which must outlive it. Each failing step returns at once with
 * its own text, chosen by for_listing.
 */
#include "commands/srs/cached_rule_set.h"

#include <fmt/format.h>

#include "commands/srs/bolt_reader.h"

namespace quelvarin::srs {
namespace {

// Wants a byte after the three letters, so a bare "SRS" fails here though it passes
// starts_with_magic.
bool has_srs_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 4 && bytes[0] == 'S' && bytes[1] == 'R' && bytes[2] == 'S';
}

bool starts_with_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 'S' && bytes[1] == 'R' && bytes[2] == 'S';
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

SrsResult<std::span<const std::uint8_t>> read_field(std::span<const std::uint8_t> value,
                                                    std::size_t& pos) {
  auto length = read_uvarint(value, pos);
  if (!length) return std::unexpected(std::move(length.error()));
  // Compared with what is left, because pos + *length could wrap for a huge length.
  if (*length > value.size() - pos) return std::unexpected(std::string(kFillError));
  auto field = value.subspan(pos, static_cast<std::size_t>(*length));
  pos += field.size();
  return field;
}

}  // namespace

// Takes a version byte of 1, then length-prefixed fields. For 01 03 'S' 'R' 'S', pos goes from 1
// to 2 past the length and to 5 past the content, which is returned.
SrsResult<std::span<const std::uint8_t>> decode_saved_binary(std::span<const std::uint8_t> value) {
  if (value.empty()) return std::unexpected(std::string(kFillError));
  if (value[0] != 1)
    return std::unexpected(fmt::format("unexpected SavedBinary version: {}", value[0]));
  std::size_t pos = 1;
  auto first = read_field(value, pos);
  if (!first) return first;
  // The core writes the content first (then an 8-byte time and an etag). A first field that is a
  // rule set is therefore the content; the second field is kept for values laid out the other way.
  if (starts_with_magic(*first)) return first;
  return read_field(value, pos);
}

SrsResult<std::span<const std::uint8_t>> read_cached_rule_set(std::span<const std::uint8_t> file,
                                                              std::string_view tag,
                                                              bool for_listing) {
  const BoltMeta meta = read_bolt_meta(file);
  auto bucket = bolt_lookup(file, meta.page_size, meta.root, as_bytes("rule_set"));
  if (!bucket) return std::unexpected(fmt::format("lookup rule_set bucket: {}", bucket.error()));
  if (!*bucket) {
    return std::unexpected(for_listing ? "rule_set bucket not found"
                                       : "rule_set bucket not found in cache.db");
  }
  const BoltValue& header = **bucket;
  // The root page id takes the first 8 bytes. A value that ran past its page arrives empty and is
  // refused here too.
  if (!header.is_bucket || header.value.size() < 8) {
    return std::unexpected(for_listing ? "rule_set is not a valid bucket"
                                       : "rule_set is not a valid bucket entry");
  }
  std::uint64_t root = 0;
  // Little-endian, so the highest byte goes in first: 05 01 and six zeros give 0x105, page 261.
  for (int i = 7; i >= 0; --i) root = (root << 8) | header.value[static_cast<std::size_t>(i)];

  std::optional<BoltValue> found;
  if (root != 0) {
    auto lookup = bolt_lookup(file, meta.page_size, root, as_bytes(tag));
    if (!lookup) {
      return std::unexpected(for_listing ? fmt::format("lookup '{}': {}", tag, lookup.error())
                                         : fmt::format("lookup tag '{}': {}", tag, lookup.error()));
    }
    found = *lookup;
  } else {
    // Root 0 marks an inline bucket: a 16-byte bucket header, then a leaf page whose own header
    // takes 16 bytes more.
    if (header.value.size() < 32) {
      return std::unexpected(
          for_listing ? fmt::format("tag '{}' not found", tag)
                      : fmt::format("tag '{}' not found (inline bucket too small)", tag));
    }
    // The element count is at offset 10 of the page, so at 16 + 10 = 26 here, low byte first.
    const auto count = static_cast<std::uint16_t>(header.value[26] | (header.value[27] << 8));
    found = bolt_leaf_lookup(header.value.subspan(16), count, as_bytes(tag));
  }
  // Both branches leave found empty when the tag is absent.
  if (!found) {
    return std::unexpected(for_listing ? fmt::format("tag '{}' not found", tag)
                                       : fmt::format("tag '{}' not found in cache.db", tag));
  }
  auto rule_set = decode_saved_binary(found->value);
  if (!rule_set) {
    return std::unexpected(
        for_listing ? fmt::format("parse SavedBinary '{}': {}", tag, rule_set.error())
                    : fmt::format("parse SavedBinary for '{}': {}", tag, rule_set.error()));
  }
  if (for_listing && !has_srs_magic(*rule_set)) {
    return std::unexpected(fmt::format("cache.db '{}': invalid SRS content", tag));
  }
  return rule_set;
}

}  // namespace quelvarin::srs
