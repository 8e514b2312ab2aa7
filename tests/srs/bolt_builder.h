// Hand-built cache-store files for the cases the bbolt library never writes: damaged headers,
// cycles, offsets past the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "srs_builder.h"

namespace quelvarin::srs::test {

inline void put_le(Bytes& out, std::size_t at, std::uint64_t v, int width) {
  if (out.size() < at + width) out.resize(at + width);
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct LeafElement {
  std::string key;
  Bytes value;
  bool bucket = false;
};

// One leaf page without padding: header, elements, then each key followed by its value.
inline Bytes leaf_page(const std::vector<LeafElement>& elements, std::uint16_t flags = 0x02) {
  Bytes page(16 + 16 * elements.size());
  put_le(page, 8, flags, 2);
  put_le(page, 10, elements.size(), 2);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::size_t element = 16 + 16 * i;
    put_le(page, element, elements[i].bucket ? 1 : 0, 4);
    put_le(page, element + 4, page.size() - element, 4);
    put_le(page, element + 8, elements[i].key.size(), 4);
    put_le(page, element + 12, elements[i].value.size(), 4);
    page.insert(page.end(), elements[i].key.begin(), elements[i].key.end());
    page.insert(page.end(), elements[i].value.begin(), elements[i].value.end());
  }
  return page;
}

inline Bytes branch_page(const std::vector<std::pair<std::string, std::uint64_t>>& elements) {
  Bytes page(16 + 16 * elements.size());
  put_le(page, 8, 0x01, 2);
  put_le(page, 10, elements.size(), 2);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::size_t element = 16 + 16 * i;
    put_le(page, element, page.size() - element, 4);
    put_le(page, element + 4, elements[i].first.size(), 4);
    put_le(page, element + 8, elements[i].second, 8);
    page.insert(page.end(), elements[i].first.begin(), elements[i].first.end());
  }
  return page;
}

// A bucket value: its root page id (0: inline, the leaf page follows) and sequence.
inline Bytes bucket_value(std::uint64_t root, const Bytes& inline_page = {}) {
  Bytes value(16);
  put_le(value, 0, root, 8);
  value.insert(value.end(), inline_page.begin(), inline_page.end());
  return value;
}

class BoltFile {
 public:
  explicit BoltFile(std::uint32_t page_size = 4096) : page_size_(page_size) {
    meta(0, 0, 0);
    meta(1, 0, 0);
  }
  BoltFile& meta(int which, std::uint64_t root, std::uint64_t txid) {
    const std::size_t at = which * page_size_;
    put_le(data_, at + 8, 0x04, 2);
    put_le(data_, at + 24, page_size_, 4);
    put_le(data_, at + 32, root, 8);
    put_le(data_, at + 64, txid, 8);
    grow(which + 1);
    return *this;
  }
  BoltFile& page(std::uint64_t id, const Bytes& bytes) {
    const std::size_t at = id * page_size_;
    grow(id + 1 + bytes.size() / page_size_);
    std::copy(bytes.begin(), bytes.end(), data_.begin() + at);
    return *this;
  }
  Bytes& data() { return data_; }

 private:
  void grow(std::size_t pages) {
    if (data_.size() < pages * page_size_) data_.resize(pages * page_size_);
  }
  std::uint32_t page_size_;
  Bytes data_;
};

// A SavedBinary value as the core writes it.
inline Bytes core_saved(const Bytes& content) {
  Builder b;
  b.byte(1).uvarint(content.size()).raw(content).u64_be(1700000000).str("etag");
  return b.bytes();
}

// A cache store whose "rule_set" bucket is inline and holds these tags.
inline Bytes cache_with(const std::vector<LeafElement>& tags) {
  BoltFile file;
  file.meta(1, 2, 1);
  file.page(2, leaf_page({{"rule_set", bucket_value(0, leaf_page(tags)), true}}));
  return file.data();
}

}  // namespace quelvarin::srs::test
