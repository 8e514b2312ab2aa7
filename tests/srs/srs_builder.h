// Builds rule-set bytes in tests: well-formed ones to pin the format down and hostile ones that
// no real writer would produce.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarin::srs::test {

using Bytes = std::vector<std::uint8_t>;

class Builder {
 public:
  Builder& byte(std::uint8_t b) {
    out_.push_back(b);
    return *this;
  }
  Builder& uvarint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Builder& u64_be(std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Builder& raw(std::string_view bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Builder& raw(const Bytes& bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Builder& str(std::string_view s) { return uvarint(s.size()).raw(s); }
  Builder& strings(std::initializer_list<std::string_view> list) {
    uvarint(list.size());
    for (auto s : list) str(s);
    return *this;
  }
  Builder& u16s(std::initializer_list<std::uint16_t> list) {
    uvarint(list.size());
    for (auto v : list) byte(static_cast<std::uint8_t>(v >> 8)).byte(static_cast<std::uint8_t>(v));
    return *this;
  }
  Builder& u64s(const std::vector<std::uint64_t>& list) {
    uvarint(list.size());
    for (auto v : list) u64_be(v);
    return *this;
  }
  // An IP range set; each range given as its two address byte strings.
  Builder& ip_set(const std::vector<std::pair<Bytes, Bytes>>& ranges) {
    byte(1).u64_be(ranges.size());
    for (auto& [from, to] : ranges) uvarint(from.size()).raw(from).uvarint(to.size()).raw(to);
    return *this;
  }
  // A domain set over the keys as stored (reversed domains, markers included).
  Builder& domain_set(const std::vector<std::string>& keys);
  const Bytes& bytes() const { return out_; }

 private:
  Bytes out_;
};

inline Bytes zlib_compress(const Bytes& body) {
  uLongf size = compressBound(body.size());
  Bytes out(size);
  compress2(out.data(), &size, body.data(), body.size(), 9);
  out.resize(size);
  return out;
}

// "SRS", version 1, and the body as one zlib stream.
inline Bytes srs_file(const Bytes& body) {
  Bytes file{'S', 'R', 'S', 1};
  Bytes z = zlib_compress(body);
  file.insert(file.end(), z.begin(), z.end());
  return file;
}

inline Bytes v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {a, b, c, d};
}

// The level-order trie the core's compiler writes: per node, one 0 bit per edge (labels in
// ascending order) and a closing 1 bit.
inline Builder& Builder::domain_set(const std::vector<std::string>& keys) {
  struct Node {
    std::map<std::uint8_t, std::unique_ptr<Node>> children;
    bool leaf = false;
  };
  Node root;
  for (const std::string& key : keys) {
    Node* n = &root;
    for (char c : key) {
      auto& child = n->children[static_cast<std::uint8_t>(c)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    n->leaf = true;
  }
  std::vector<std::uint64_t> leaves, bitmap;
  std::string labels;
  auto set_bit = [](std::vector<std::uint64_t>& words, std::uint64_t i) {
    if (words.size() <= i / 64) words.resize(i / 64 + 1);
    words[i / 64] |= std::uint64_t{1} << (i % 64);
  };
  std::deque<const Node*> queue{&root};
  std::uint64_t node = 0, position = 0;
  while (!queue.empty()) {
    const Node* n = queue.front();
    queue.pop_front();
    if (n->leaf) set_bit(leaves, node);
    for (auto& [label, child] : n->children) {
      labels.push_back(static_cast<char>(label));
      queue.push_back(child.get());
      ++position;
    }
    set_bit(bitmap, position++);
    ++node;
  }
  byte(1).u64s(leaves).u64s(bitmap).str(labels);
  return *this;
}

}  // namespace quelvarin::srs::test
